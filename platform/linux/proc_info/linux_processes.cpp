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

  // A process in another PID namespace than Mirvel (a Flatpak or container sandbox) has its
  // rights from the sandbox, which /proc here does not tell: it is not taken for elevated.
  std::error_code theirs_error, ours_error;
  const auto theirs = std::filesystem::read_symlink(dir / "ns" / "pid", theirs_error);
  const auto ours = std::filesystem::read_symlink(proc_ / "self" / "ns" / "pid", ours_error);
  if (!theirs_error && !ours_error && theirs != ours) {
    info.elevation = Elevation::No;
    return info;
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
