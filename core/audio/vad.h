// Voice activity detection for hands-free listening: decides, frame by frame, when speech
// has started and when it has been followed by enough quiet to end the dictation.
#pragma once

#include <cstdint>
#include <optional>

namespace mirvel::audio {

struct VadSettings {
  std::uint32_t silence_ms = 1500;    // quiet after speech that ends it
  std::uint32_t speech_ms = 150;      // loud run that starts speech
  std::uint32_t no_speech_ms = 5000;  // audio after which a detector that heard nothing gives up
};

enum class VadState : std::uint8_t {
  Waiting = 0,  // no speech yet
  Speech = 1,
  Ended = 2,     // speech followed by silence_ms of quiet (final)
  NoSpeech = 3,  // nothing heard within no_speech_ms (final)
};

// What the engine reads of a running detector.
struct VadStatus {
  VadState state = VadState::Waiting;
  // The sample index just after the last loud frame of the speech; none before speech.
  std::optional<std::uint64_t> last_speech_end;

  bool operator==(const VadStatus&) const = default;
};

// A detector for one hands-free recording. Sample indexes count from the first sample
// fed, so they are positions in the recording buffer.
class VoiceActivityDetector {
 public:
  VoiceActivityDetector(std::uint32_t sample_rate, VadSettings settings);

  VadStatus status() const { return {state_, last_speech_end_}; }
  std::uint64_t frame_length() const { return frame_length_; }
  std::optional<float> floor() const { return floor_; }

 private:
  friend void voice_activity_step(VoiceActivityDetector& detector, float sample);
  void finish_frame(double sum, std::uint64_t n);

  VadSettings settings_;
  std::uint64_t frame_length_;
  double sum_of_squares_ = 0.0;
  std::uint64_t filled_ = 0;
  std::uint64_t frames_ = 0;
  std::optional<float> floor_;
  bool speaking_ = false;
  VadState state_ = VadState::Waiting;
  std::uint32_t loud_run_ = 0;
  std::uint32_t quiet_run_ = 0;
  std::optional<std::uint64_t> last_speech_end_;
};

// Feeds one mono sample. No allocation: safe on the capture thread.
void voice_activity_step(VoiceActivityDetector& detector, float sample);

}  // namespace mirvel::audio
