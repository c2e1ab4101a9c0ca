/*
 * Runs Xvfb as a child process for the shell tests, learns the display number the server picked
 * through a pipe, and exports DISPLAY so later X clients in the test process use it. stop and the
 * destructor end and reap the child; stop resets the pid, so a second call does nothing.
 * press_close_button connects to that DISPLAY to ask a window to close.
 */
#include "xvfb.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace mirvel::test {

bool Xvfb::start(std::string& error) {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of other programs; the dup2 in the child makes descriptor 3 a
  // copy without that flag, so Xvfb still inherits it.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    // A test that crashes takes its server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Xvfb writes the display number it chose to this descriptor once it accepts clients.
    ::dup2(fds[1], 3);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Stops at a full line, at the 20-second deadline, or when the pipe closes, which happens if
  // Xvfb exits or its exec fails; each poll waits only for the time that is left.
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd pfd{fds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    error = "Xvfb did not start (is the package xvfb installed?)";
    return false;
  }
  // A reply of "99\n" is trimmed to "99" and gives ":99".
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  return true;
}

void Xvfb::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the child is reaped and not left a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Xvfb::~Xvfb() {
  stop();
}

// True only means the message was sent and flushed, not that the window closed; the connection
// follows DISPLAY, which start set.
bool press_close_button(std::uint64_t xid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<::Window>(xid);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, static_cast<::Window>(xid), False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return true;
}

}  // namespace mirvel::test
