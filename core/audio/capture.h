// The microphone: one stream open for as long as the engine runs. While nobody dictates
// the newest 300 ms are kept in a ring, so every recording starts 300 ms before the
// hotkey press; during a recording every sample is appended to the recording buffer.
// Samples are kept mono f32 at the device's own rate.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio/mic_status.h"
#include "core/audio/vad.h"
#include "core/error.h"
#include "mirvel/platform/audio_input.h"

namespace mirvel::audio {

// A finished recording: mono samples at the device rate.
struct Recording {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// The texts of the two ways a running stream fails.
inline constexpr std::string_view kDeviceNotAvailableText =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kBackendSpecificPrefix =
    "A backend-specific error has occurred: ";
std::string stream_failure_text(const platform::StreamFailure& failure);

// The state shared by the capture thread's callbacks and the engine thread; every
// operation takes the one mutex for its whole length and nothing else.
class CaptureShared {
 public:
  explicit CaptureShared(std::uint32_t sample_rate);

  // One buffer of interleaved frames (capture thread). No allocation in the steady state.
  void on_input_data(const void* data, std::size_t frames, std::uint16_t channels,
                     platform::SampleFormat format);
  // The stream failed (capture thread): a line to standard error and the text kept.
  void on_stream_error(const platform::StreamFailure& failure);

  void begin_recording();
  void begin_hands_free_recording(VadSettings settings);
  Recording finish_recording();
  float current_level() const;
  std::optional<std::string> stream_error() const;
  std::optional<VadStatus> vad_status() const;

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::size_t pre_roll_limit() const { return limit_; }
  // Samples waiting in the ring (for tests and diagnostics).
  std::size_t pre_roll_size() const;

 private:
  void push_pre_roll(float sample);
  void take_pre_roll(std::vector<float>& into);
  void begin(std::optional<VadSettings> vad);

  const std::uint32_t sample_rate_;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::vector<float> ring_;  // capacity limit + 1, circular
  std::size_t ring_head_ = 0;
  std::size_t ring_count_ = 0;
  bool recording_ = false;
  std::vector<float> buffer_;
  std::optional<VoiceActivityDetector> detector_;
  float level_ = 0.0f;
  std::optional<std::string> stream_error_;
};

// An open microphone, owned by the engine thread. Dropping it stops the stream.
class MicCapture {
 public:
  MicCapture(std::unique_ptr<platform::InputStream> stream, std::string device_name,
             std::shared_ptr<CaptureShared> shared, bool fell_back);
  MicCapture(MicCapture&&) noexcept = default;
  MicCapture& operator=(MicCapture&&) noexcept = default;
  ~MicCapture();

  const std::string& device_name() const { return device_name_; }
  std::uint32_t sample_rate() const { return shared_->sample_rate(); }
  // A device was asked for by name, none had it, and the default device was opened.
  bool fell_back() const { return fell_back_; }

  // Starts a recording with the pre-roll; a recording already running starts over.
  void begin_recording() { shared_->begin_recording(); }
  // The same, with a voice-activity detector fed from the first pre-roll sample on.
  void begin_hands_free_recording(VadSettings settings) {
    shared_->begin_hands_free_recording(settings);
  }
  // Ends the recording; the stream stays open and the ring refills.
  Recording finish_recording() { return shared_->finish_recording(); }
  // Peak absolute mono sample of the latest buffer.
  float current_level() const { return shared_->current_level(); }
  // The stream's failure text, kept for as long as this capture lives.
  std::optional<std::string> stream_error() const { return shared_->stream_error(); }
  // None when no detector runs.
  std::optional<VadStatus> vad_status() const { return shared_->vad_status(); }

  CaptureShared& shared() { return *shared_; }

 private:
  // Declared first so it is destroyed last: the stream goes before the state it feeds.
  std::shared_ptr<CaptureShared> shared_;
  std::unique_ptr<platform::InputStream> stream_;
  std::string device_name_;
  bool fell_back_ = false;
};

// Opens the device named `wanted` (exact, case-sensitive), or the default input device
// when the name is empty or no device has it.
Result<MicCapture> open_input_stream(platform::AudioInput& input, std::string_view wanted);

// open_input_stream, then the status and the log line: "microphone: " + the status text in
// English, or "could not open microphone: " + the error chain. None when it failed.
std::optional<MicCapture> open_microphone(platform::AudioInput& input, std::string_view wanted,
                                          MicStatusCell& status);

// The names of the input devices in the service's order, without unreadable ones.
Result<std::vector<std::string>> input_device_names(platform::AudioInput& input);

}  // namespace mirvel::audio
