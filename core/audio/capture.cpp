#include "core/audio/capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/audio/sample_format.h"
#include "core/log.h"

namespace mirvel::audio {

std::string stream_failure_text(const platform::StreamFailure& failure) {
  if (failure.kind == platform::StreamFailure::Kind::DeviceNotAvailable) {
    return std::string(kDeviceNotAvailableText);
  }
  return std::string(kBackendSpecificPrefix) + failure.description;
}

// --- CaptureShared ------------------------------------------------------------------------

CaptureShared::CaptureShared(std::uint32_t sample_rate)
    : sample_rate_(sample_rate),
      limit_(static_cast<std::size_t>(std::uint64_t{sample_rate} * 300 / 1000)),
      ring_(limit_ + 1) {}

void CaptureShared::push_pre_roll(float sample) {
  if (limit_ == 0) return;
  const std::size_t capacity = ring_.size();
  if (ring_count_ == limit_) {
    ring_head_ = (ring_head_ + 1) % capacity;
    ring_count_ -= 1;
  }
  ring_[(ring_head_ + ring_count_) % capacity] = sample;
  ring_count_ += 1;
}

void CaptureShared::take_pre_roll(std::vector<float>& into) {
  const std::size_t capacity = ring_.size();
  for (std::size_t i = 0; i < ring_count_; ++i) into.push_back(ring_[(ring_head_ + i) % capacity]);
  ring_head_ = 0;
  ring_count_ = 0;
}

std::size_t CaptureShared::pre_roll_size() const {
  std::lock_guard lock(mutex_);
  return ring_count_;
}

void CaptureShared::on_input_data(const void* data, std::size_t frames, std::uint16_t channels,
                                  platform::SampleFormat format) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t frame_bytes = sample_bytes(format) * channels;
  std::lock_guard lock(mutex_);
  float peak = 0.0f;
  for (std::size_t i = 0; i < frames; ++i) {
    const float mono = frame_to_mono(bytes + i * frame_bytes, channels, format);
    if (recording_) {
      buffer_.push_back(mono);
      if (detector_) voice_activity_step(*detector_, mono);
    } else {
      push_pre_roll(mono);
    }
    // NaN never compares greater, so it is skipped.
    const float magnitude = std::fabs(mono);
    if (magnitude > peak) peak = magnitude;
  }
  level_ = peak;
}

void CaptureShared::on_stream_error(const platform::StreamFailure& failure) {
  std::string text = stream_failure_text(failure);
  // Standard error only: this runs on the capture thread, and the engine logs what it
  // does about the failure when it polls it.
  std::fprintf(stderr, "audio stream error: %s\n", text.c_str());
  std::lock_guard lock(mutex_);
  stream_error_ = std::move(text);
}

void CaptureShared::begin(std::optional<VadSettings> vad) {
  // Reserved outside the capture thread's path so its appends do not allocate for the
  // first 30 s.
  std::vector<float> fresh;
  fresh.reserve(static_cast<std::size_t>(sample_rate_) * 30 + limit_);
  std::lock_guard lock(mutex_);
  take_pre_roll(fresh);
  detector_.reset();
  if (vad) {
    detector_.emplace(sample_rate_, *vad);
    for (float s : fresh) voice_activity_step(*detector_, s);
  }
  buffer_ = std::move(fresh);
  recording_ = true;
}

void CaptureShared::begin_recording() {
  begin(std::nullopt);
}

void CaptureShared::begin_hands_free_recording(VadSettings settings) {
  begin(settings);
}

Recording CaptureShared::finish_recording() {
  std::lock_guard lock(mutex_);
  recording_ = false;
  detector_.reset();
  Recording out{std::move(buffer_), sample_rate_};
  buffer_ = {};
  return out;
}

float CaptureShared::current_level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

std::optional<std::string> CaptureShared::stream_error() const {
  std::lock_guard lock(mutex_);
  return stream_error_;
}

std::optional<VadStatus> CaptureShared::vad_status() const {
  std::lock_guard lock(mutex_);
  if (!detector_) return std::nullopt;
  return detector_->status();
}

// --- MicCapture ---------------------------------------------------------------------------

MicCapture::MicCapture(std::unique_ptr<platform::InputStream> stream, std::string device_name,
                       std::shared_ptr<CaptureShared> shared, bool fell_back)
    : shared_(std::move(shared)),
      stream_(std::move(stream)),
      device_name_(std::move(device_name)),
      fell_back_(fell_back) {}

MicCapture::~MicCapture() = default;

// --- Opening --------------------------------------------------------------------------------

Result<MicCapture> open_input_stream(platform::AudioInput& input, std::string_view wanted) {
  std::optional<platform::InputDevice> device;
  if (!wanted.empty()) {
    // A listing that fails counts as empty: the default device is still worth a try.
    if (auto devices = input.input_devices()) {
      for (auto& d : *devices) {
        if (d.name && *d.name == wanted) {
          device = std::move(d);
          break;
        }
      }
    }
  }
  bool fell_back = false;
  if (!device) {
    auto fallback = input.default_input_device();
    if (!fallback || !*fallback) return fail_message("no default input (microphone) device");
    device = std::move(**fallback);
    fell_back = !wanted.empty();
  }
  std::string name = device->name.value_or("<unknown>");

  auto config = input.default_input_config(*device);
  if (!config) {
    return fail(Error::context("could not read the microphone's input configuration",
                               Error::message(config.error())));
  }
  if (!is_supported_sample_format(config->format)) {
    return fail_message("unsupported sample format " +
                        std::string(sample_format_name(config->format)));
  }

  auto shared = std::make_shared<CaptureShared>(config->sample_rate);
  const std::uint16_t channels = config->channels;
  const platform::SampleFormat format = config->format;
  platform::StreamCallbacks callbacks;
  callbacks.on_data = [shared, channels, format](const void* data, std::size_t frames) {
    shared->on_input_data(data, frames, channels, format);
  };
  callbacks.on_error = [shared](const platform::StreamFailure& failure) {
    shared->on_stream_error(failure);
  };
  auto stream = input.open_input_stream(*device, *config, std::move(callbacks));
  if (!stream) {
    return fail(
        Error::context("could not start the microphone stream", Error::message(stream.error())));
  }
  return MicCapture(std::move(*stream), std::move(name), std::move(shared), fell_back);
}

std::optional<MicCapture> open_microphone(platform::AudioInput& input, std::string_view wanted,
                                          MicStatusCell& status) {
  auto capture = open_input_stream(input, wanted);
  if (!capture) {
    write_log_line("could not open microphone: " + capture.error().chain_text());
    status.set(MicUnavailable{capture.error().text()});
    return std::nullopt;
  }
  MicStatus now;
  if (capture->fell_back()) {
    now = MicFallback{capture->device_name(), std::string(wanted)};
  } else if (!wanted.empty()) {
    now = MicDevice{capture->device_name()};
  } else {
    now = MicSystemDefault{capture->device_name()};
  }
  write_log_line("microphone: " + mic_status_text(now, Language::English));
  status.set(std::move(now));
  return std::move(*capture);
}

Result<std::vector<std::string>> input_device_names(platform::AudioInput& input) {
  auto devices = input.input_devices();
  if (!devices) {
    return fail(Error::context("could not list input devices", Error::message(devices.error())));
  }
  std::vector<std::string> names;
  for (auto& d : *devices) {
    if (d.name) names.push_back(std::move(*d.name));
  }
  return names;
}

}  // namespace mirvel::audio
