// The audio input of a PulseAudio server: its sources that are microphones (the monitors of
// outputs, which record what plays, are left out), the default one, and capture streams
// that never move to another source on their own.
#pragma once

#include <string>

#include "mirvel/platform/audio_input.h"

namespace mirvel::platform {

class PulseAudioInput : public AudioInput {
 public:
  // `server` as PulseAudio writes server addresses ("unix:/run/.../native"); empty for the
  // session's default server.
  explicit PulseAudioInput(std::string server = {});

  // Devices are sources: the id is the source name, the shown name its description.
  IoResult<std::vector<InputDevice>> input_devices() override;
  // The server's default source; when that is a monitor, the first microphone.
  IoResult<std::optional<InputDevice>> default_input_device() override;
  // The source's rate and channels; its sample format when that is 16-bit, 32-bit or
  // float in the machine's byte order, else 32-bit float (the server converts).
  IoResult<InputConfig> default_input_config(const InputDevice& device) override;
  // Each stream has its own connection and thread. When the source goes away the server
  // ends the stream, which reports DeviceNotAvailable.
  IoResult<std::unique_ptr<InputStream>> open_input_stream(const InputDevice& device,
                                                           const InputConfig& config,
                                                           StreamCallbacks callbacks) override;

 private:
  std::string server_;
};

}  // namespace mirvel::platform
