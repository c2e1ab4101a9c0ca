// Private servers for the live tests: child processes that die with the test, an X server
// on a display of its own, a window manager, a PulseAudio daemon. Every wait is bounded
// and everything is stopped when the objects go, also when a test fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "unit/test_support.h"

namespace mirvel::test {

// A started program; stopped (TERM, then KILL) when the object goes.
class Child {
 public:
  Child() = default;
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& log, int keep_fd = -1);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();
  void stop();
  pid_t pid() const { return pid_; }
  // Whether it has ended; its exit status then.
  bool ended(int* status = nullptr);

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end; its exit status, or -1 when it did not end in time (it is
// killed then).
int run_program(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                const std::filesystem::path& log,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// Polls `done` every 10 ms until it is true or `limit` passes.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

bool program_exists(const std::string& name);

class XServer {
 public:
  // Starts Xvfb on a free display; with a window manager when asked.
  explicit XServer(bool window_manager);
  const std::string& display() const { return display_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::map<std::string, std::string> env() const;
  bool ok() const { return ok_; }

 private:
  TempDir dir_;
  std::string display_;
  Child xvfb_;
  Child wm_;
  bool ok_ = false;
};

// A private session bus (the accessibility bus is started on it when first asked for),
// with `env` for the programs it starts. This process is pointed at it.
class SessionBus {
 public:
  SessionBus(const std::filesystem::path& folder, std::map<std::string, std::string> env);
  ~SessionBus();
  bool ok() const { return !address_.empty(); }
  // `env` with the bus address.
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  std::map<std::string, std::string> env_;
  std::string address_;
  Child daemon_;
};

// A private PulseAudio daemon with the output "testmic" (a null sink) and the microphone
// "TestMic" (source "testmic_in"), which hears what plays on that output.
class PulseServer {
 public:
  PulseServer();
  // "unix:<folder>/native".
  const std::string& server() const { return server_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::map<std::string, std::string> env() const;
  bool ok() const { return ok_; }
  // pactl with the given arguments against this server; its exit status.
  int pactl(std::vector<std::string> args) const;

 private:
  TempDir dir_;
  std::string server_;
  Child daemon_;
  bool ok_ = false;
};

}  // namespace mirvel::test
