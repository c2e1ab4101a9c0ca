// An in-process audio input for tests: devices, default device and configurations are
// set by the test, which then pushes buffers and failures into the open stream.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirvel/platform/audio_input.h"

namespace mirvel::platform {

class FakeAudioInput : public AudioInput {
 public:
  // Scripted answers.
  std::vector<InputDevice> devices;
  std::optional<std::string> list_error;         // input_devices fails with it
  std::optional<std::string> default_device_id;  // none: no default device
  std::map<std::string, InputConfig> configs;    // by device id
  std::optional<std::string> open_error;         // open_input_stream fails with it

  // What was asked.
  std::vector<std::string> opened_ids;
  std::vector<InputConfig> opened_configs;

  IoResult<std::vector<InputDevice>> input_devices() override;
  IoResult<std::optional<InputDevice>> default_input_device() override;
  IoResult<InputConfig> default_input_config(const InputDevice& device) override;
  IoResult<std::unique_ptr<InputStream>> open_input_stream(const InputDevice& device,
                                                           const InputConfig& config,
                                                           StreamCallbacks callbacks) override;

  // Delivers a buffer or a failure to the stream opened last, as the capture thread
  // would. False when no stream is open.
  bool push(const void* data, std::size_t frames);
  bool push_failure(const StreamFailure& failure);
  // Whether the stream opened last is still open.
  bool stream_open() const;

 private:
  struct Slot;
  class Stream;
  std::shared_ptr<Slot> current_;
};

}  // namespace mirvel::platform
