// Conversion of a finished mono recording from the microphone's rate to 16000 Hz.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mirvel::audio {

inline constexpr std::uint32_t kTargetRate = 16000;
inline constexpr std::size_t kLowpassTaps = 63;

// Mono samples at `rate` Hz as mono samples at 16000 Hz: low-passed first when the rate is
// higher (so nothing above the new Nyquist frequency folds back), then interpolated
// linearly. Empty in, empty out; 16000 Hz in, a copy out.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

// A 63-tap windowed-sinc (Blackman) low-pass filter for `cutoff` in cycles per input
// sample, normalised to unit gain at 0 Hz.
std::array<float, kLowpassTaps> lowpass_taps(double cutoff);

// Linear interpolation: out[i] is the input at position i * step.
std::vector<float> linear_resample(std::span<const float> samples, double step,
                                   std::size_t output_length);

}  // namespace mirvel::audio
