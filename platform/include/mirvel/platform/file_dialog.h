// Asking the user for a file to open, in the desktop's own file chooser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirvel/platform/io_result.h"

namespace mirvel::platform {

// One entry of the chooser's file-type list: its label and the name patterns it shows
// ("*.zip"); letters in the patterns match either case.
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
  bool operator==(const FileFilter&) const = default;
};

struct OpenFileRequest {
  std::string title;
  std::vector<FileFilter> filters;  // the first is selected
  std::uint64_t owner = 0;          // native handle of the window it is modal to; 0: none
  // The folder the chooser opens in; none: the chooser's own choice (its recent files).
  std::optional<std::filesystem::path> folder;
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Shows the chooser and waits until the user is done: the chosen file (an existing local
  // file), none when the user cancelled, or the failure's description. Blocks the calling
  // thread; never call it on the main thread.
  virtual IoResult<std::optional<std::filesystem::path>> pick_open_file(
      const OpenFileRequest& request) = 0;
};

}  // namespace mirvel::platform
