// What the settings page shows about the microphone, and the lock-guarded cell that holds
// the latest status.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "core/error.h"
#include "core/i18n.h"

namespace mirvel::audio {

struct MicOpening {
  bool operator==(const MicOpening&) const = default;
};
// The device asked for by name is open.
struct MicDevice {
  std::string name;
  bool operator==(const MicDevice&) const = default;
};
// No device was asked for; the default input device is open.
struct MicSystemDefault {
  std::string name;
  bool operator==(const MicSystemDefault&) const = default;
};
// The device asked for was not found; the default input device is open.
struct MicFallback {
  std::string name;
  std::string wanted;
  bool operator==(const MicFallback&) const = default;
};
// No microphone could be opened; `detail` is the error's own text.
struct MicUnavailable {
  std::string detail;
  bool operator==(const MicUnavailable&) const = default;
};

using MicStatus =
    std::variant<MicOpening, MicDevice, MicSystemDefault, MicFallback, MicUnavailable>;

// The status as a text key with its arguments; none for MicDevice, whose text is the
// device name itself.
std::optional<LocalizedKey> mic_status_key(const MicStatus& status);

// The status in `language`: "mic.opening", the device name, "mic.system_default" {name},
// "mic.fallback" {name, wanted} or "mic.unavailable" {detail}.
std::string mic_status_text(const MicStatus& status, Language language);

// The latest status, replaced by every open of the microphone and read by the settings
// page; starts as MicOpening.
class MicStatusCell {
 public:
  MicStatus get() const;
  void set(MicStatus status);

 private:
  mutable std::shared_mutex mutex_;
  MicStatus status_ = MicOpening{};
};

}  // namespace mirvel::audio
