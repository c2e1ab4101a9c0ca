// A private X server for the tests of the desktop shell: Xvfb on a display number it picks
// itself, stopped again when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace mirvel::test {

class Xvfb {
 public:
  Xvfb() = default;
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Starts the server and points DISPLAY at it; false (with `error`) when it does not start.
  bool start(std::string& error);
  // Stops the server; also done when the object goes, or when the test process dies.
  void stop();
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Sends the window what a window manager sends when the user presses its close button
// (WM_DELETE_WINDOW); false when the display cannot be opened.
bool press_close_button(std::uint64_t xid);

}  // namespace mirvel::test
