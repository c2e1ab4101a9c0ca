// WAV encoding of a 16 kHz mono recording (16-bit PCM), as stored under recordings/ and
// sent to the speech-to-text services.
#pragma once

#include <span>
#include <string>

#include "core/error.h"

namespace mirvel::audio {

inline constexpr std::size_t kWavHeaderBytes = 44;

// The bytes of a RIFF/WAVE file: a 44-byte header and the samples as signed 16-bit
// integers, each clamp(x, -1, 1) * 32767 truncated toward zero (NaN gives 0). Fails only
// when the data does not fit the format's 32-bit sizes.
Result<std::string> encode_wav(std::span<const float> samples);

}  // namespace mirvel::audio
