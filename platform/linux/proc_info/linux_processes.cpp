#include "linux_processes.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace mirvel::platform {

LinuxProcesses::LinuxProcesses(std::filesystem::path proc) : proc_(std::move(proc)) {}

ProcessInfo LinuxProcesses::inspect(std::int64_t pid) {
  ProcessInfo info;
  if (pid <= 0) return info;
  const auto dir = proc_ / std::to_string(pid);
  std::ifstream status(dir / "status");
  if (!status) return info;  // gone, or hidden from Mirvel
  info.opened = true;

  std::error_code ec;
  auto target = std::filesystem::read_symlink(dir / "exe", ec);
  if (!ec) {
    std::string path = target.string();
    // A program file replaced while it runs (an update) is shown with this mark.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
      path.resize(path.size() - kDeleted.size());
    }
    info.image_path = path;
  }

  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long long real = -1, effective = -1;
    if (fields >> real >> effective && effective >= 0) {
      info.elevation =
          static_cast<uid_t>(effective) == ::geteuid() ? Elevation::No : Elevation::Yes;
    }
    break;
  }
  return info;
}

bool LinuxProcesses::current_process_elevated() {
  return ::geteuid() == 0;
}

}  // namespace mirvel::platform
