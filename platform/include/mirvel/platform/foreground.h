// The window in front: the one that receives typed keys, and what it says about itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirvel::platform {

// A top-level window of the desktop; 0 is no window.
using WindowHandle = std::uint64_t;

struct WindowInfo {
  std::string window_class;  // the window's class name
  std::string title;
  // The process that owns the window, when the window tells and the process runs on this
  // computer.
  std::optional<std::int64_t> pid;
};

class Foreground {
 public:
  virtual ~Foreground() = default;
  // The foreground (active) window; 0 when there is none.
  virtual WindowHandle foreground_window() = 0;
  // Class, title and process of a window; empty texts for what cannot be read.
  virtual WindowInfo window_info(WindowHandle window) = 0;
  // Whether the window shows a system text caret (where the desktop keeps one).
  virtual bool has_caret(WindowHandle window) = 0;
};

}  // namespace mirvel::platform
