#include "core/audio/vad.h"

#include <algorithm>
#include <cmath>

namespace mirvel::audio {

namespace {

// Every frame counts as 20 ms whatever its exact length, so the durations of the settings
// turn into frame counts the same way at every sample rate.
constexpr std::uint64_t kFrameMs = 20;
constexpr float kMinFloor = 0.00001f;

}  // namespace

VoiceActivityDetector::VoiceActivityDetector(std::uint32_t sample_rate, VadSettings settings)
    : settings_(settings), frame_length_(std::max<std::uint64_t>(1, sample_rate / 50)) {}

void voice_activity_step(VoiceActivityDetector& d, float sample) {
  d.sum_of_squares_ += static_cast<double>(sample) * static_cast<double>(sample);
  d.filled_ += 1;
  if (d.filled_ < d.frame_length_) return;
  const double sum = d.sum_of_squares_;
  const std::uint64_t n = d.filled_;
  d.sum_of_squares_ = 0.0;
  d.filled_ = 0;
  d.frames_ += 1;
  d.finish_frame(sum, n);
}

void VoiceActivityDetector::finish_frame(double sum, std::uint64_t n) {
  if (state_ == VadState::Ended || state_ == VadState::NoSpeech) return;

  float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
  if (!std::isfinite(rms)) rms = 0.0f;

  // The floor follows the quiet level quickly downwards and slowly upwards, so a loud
  // stretch cannot raise it to the point where speech no longer counts as loud.
  const float f = floor_ ? std::max(*floor_, kMinFloor) : std::max(rms, kMinFloor);
  const float threshold = speaking_ ? std::max(2.0f * f, 0.002f) : std::max(3.5f * f, 0.003f);
  const bool loud = rms > threshold;
  speaking_ = loud;

  float new_floor;
  if (rms < f) {
    new_floor = f + 0.3f * (rms - f);
  } else if (loud) {
    new_floor = f * 1.003f;
  } else {
    new_floor = f + 0.05f * (rms - f);
  }
  floor_ = std::max(new_floor, kMinFloor);

  const std::uint64_t end = frames_ * frame_length_;
  if (state_ == VadState::Waiting) {
    if (loud) {
      loud_run_ += 1;
      if (static_cast<std::uint64_t>(loud_run_) * kFrameMs >= settings_.speech_ms) {
        state_ = VadState::Speech;
        last_speech_end_ = end;
        quiet_run_ = 0;
      }
    } else {
      loud_run_ = 0;
      if (frames_ * kFrameMs >= settings_.no_speech_ms) state_ = VadState::NoSpeech;
    }
  } else if (state_ == VadState::Speech) {
    if (loud) {
      quiet_run_ = 0;
      last_speech_end_ = end;
    } else {
      quiet_run_ += 1;
      if (static_cast<std::uint64_t>(quiet_run_) * kFrameMs >= settings_.silence_ms) {
        state_ = VadState::Ended;
      }
    }
  }
}

}  // namespace mirvel::audio
