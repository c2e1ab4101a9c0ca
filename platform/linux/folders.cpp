#include "mirvel/platform/folders.h"

#include <cstdlib>

namespace mirvel::platform {

std::optional<std::filesystem::path> data_dir() {
  // The XDG rule: a relative XDG_DATA_HOME is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / kAppIdentifier;
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
  }
  return std::nullopt;
}

}  // namespace mirvel::platform
