#include "mirvel/platform/folders.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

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

namespace {

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs: a double-quoted shell word that is
// either "$HOME/..." or an absolute path, with backslash escapes. Anything else is ignored,
// as xdg-user-dir does.
std::optional<std::filesystem::path> xdg_download_dir(const std::filesystem::path& dirs_file,
                                                      const std::string& home) {
  std::ifstream in(dirs_file);
  std::optional<std::filesystem::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    static constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (line.compare(i, kKey.size(), kKey) != 0) continue;
    i += kKey.size();
    if (i >= line.size() || line[i] != '"') continue;
    ++i;
    std::string value;
    bool closed = false;
    for (; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
      found = std::filesystem::path(home + value.substr(5));
    } else if (!value.empty() && value[0] == '/') {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

}  // namespace

std::optional<std::filesystem::path> downloads_dir() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  std::filesystem::path config = std::filesystem::path(home) / ".config";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') config = xdg;
  if (auto dir = xdg_download_dir(config / "user-dirs.dirs", home)) return dir;
  return std::filesystem::path(home) / "Downloads";
}

}  // namespace mirvel::platform
