/*
 * Test double for audio input that answers from the public scripted fields and hands out streams
 * sharing a Slot with the fake. Delivery to a stream and its close both take the Slot's mutex, so
 * they never overlap.
 */
#include "fake_audio_input.h"

namespace mirvel::platform {

// Shared by the fake and the stream it opened; open turns false once that stream is destroyed.
struct FakeAudioInput::Slot {
  std::mutex mutex;
  bool open = true;
  StreamCallbacks callbacks;
};

class FakeAudioInput::Stream : public InputStream {
 public:
  explicit Stream(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  ~Stream() override {
    std::lock_guard lock(slot_->mutex);
    slot_->open = false;
  }

 private:
  std::shared_ptr<Slot> slot_;
};

IoResult<std::vector<InputDevice>> FakeAudioInput::input_devices() {
  if (list_error) return io_error(*list_error);
  return devices;
}

IoResult<std::optional<InputDevice>> FakeAudioInput::default_input_device() {
  if (!default_device_id) return std::optional<InputDevice>{};
  for (const auto& d : devices) {
    if (d.id == *default_device_id) return std::optional<InputDevice>{d};
  }
  return std::optional<InputDevice>{};
}

IoResult<InputConfig> FakeAudioInput::default_input_config(const InputDevice& device) {
  auto it = configs.find(device.id);
  if (it == configs.end()) return io_error("no configuration for " + device.id);
  return it->second;
}

IoResult<std::unique_ptr<InputStream>> FakeAudioInput::open_input_stream(
    const InputDevice& device, const InputConfig& config, StreamCallbacks callbacks) {
  if (open_error) return io_error(*open_error);
  // Recorded only when opening succeeds.
  opened_ids.push_back(device.id);
  opened_configs.push_back(config);
  // A new Slot replaces the previous one, so pushes reach only the stream opened last; an older
  // stream keeps its own Slot until destroyed.
  current_ = std::make_shared<Slot>();
  current_->callbacks = std::move(callbacks);
  return std::unique_ptr<InputStream>(std::make_unique<Stream>(current_));
}

bool FakeAudioInput::push(const void* data, std::size_t frames) {
  if (!current_) return false;
  std::lock_guard lock(current_->mutex);
  if (!current_->open) return false;
  // The callback runs with the mutex held, so a stream being destroyed waits until it returns.
  current_->callbacks.on_data(data, frames);
  return true;
}

bool FakeAudioInput::push_failure(const StreamFailure& failure) {
  if (!current_) return false;
  std::lock_guard lock(current_->mutex);
  if (!current_->open) return false;
  current_->callbacks.on_error(failure);
  return true;
}

bool FakeAudioInput::stream_open() const {
  if (!current_) return false;
  std::lock_guard lock(current_->mutex);
  return current_->open;
}

}  // namespace mirvel::platform
