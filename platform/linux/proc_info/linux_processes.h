// Processes through /proc. A process runs "elevated" when its effective user is not
// Mirvel's: another user, or root while Mirvel is not (Mirvel cannot type into it
// safely, and on Windows could not either). A process in another PID namespace (a
// sandbox) is not judged and counts as not elevated. Mirvel itself is elevated when it
// runs as root.
#pragma once

#include <filesystem>

#include "mirvel/platform/processes.h"

namespace mirvel::platform {

class LinuxProcesses : public Processes {
 public:
  explicit LinuxProcesses(std::filesystem::path proc = "/proc");

  ProcessInfo inspect(std::int64_t pid) override;
  bool current_process_elevated() override;

 private:
  std::filesystem::path proc_;
};

}  // namespace mirvel::platform
