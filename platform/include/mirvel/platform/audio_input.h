// Audio input devices and capture streams (the microphone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirvel/platform/io_result.h"

namespace mirvel::platform {

// Sample formats a device may deliver. Interleaved, native byte order.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;

  bool operator==(const InputConfig&) const = default;
};

struct InputDevice {
  std::string id;                   // how the audio service knows the device
  std::optional<std::string> name;  // the name shown to people; none when unreadable
};

// Why a running stream failed.
struct StreamFailure {
  enum class Kind : std::uint8_t {
    DeviceNotAvailable,  // the device went away (unplugged, removed)
    BackendSpecific,     // anything else the audio service reports
  };
  Kind kind = Kind::BackendSpecific;
  std::string description;  // the service's own words (for BackendSpecific)
};

struct StreamCallbacks {
  // One buffer of `frames` interleaved frames in the stream's configuration. Called on
  // the service's capture thread; must not block for long.
  std::function<void(const void* data, std::size_t frames)> on_data;
  // The stream failed; no more data follows. Called on the capture thread.
  std::function<void(const StreamFailure& failure)> on_error;
};

// A running capture stream. Destroying it stops the stream; once the destructor has
// returned no callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;

  // The input devices in the service's order.
  virtual IoResult<std::vector<InputDevice>> input_devices() = 0;
  // The system's default input device; none when there is none.
  virtual IoResult<std::optional<InputDevice>> default_input_device() = 0;
  // The configuration the device captures in by default.
  virtual IoResult<InputConfig> default_input_config(const InputDevice& device) = 0;
  // Builds and starts a capture stream. The stream never moves to another device on its
  // own: when the device goes away, on_error reports DeviceNotAvailable.
  virtual IoResult<std::unique_ptr<InputStream>> open_input_stream(const InputDevice& device,
                                                                   const InputConfig& config,
                                                                   StreamCallbacks callbacks) = 0;
};

}  // namespace mirvel::platform
