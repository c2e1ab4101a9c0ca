/*
 * Starts and supervises the helper programs of the live tests. spawn forks a child into its own
 * process group with a chosen environment and log file, and Child reaps it or stops it with TERM,
 * then KILL. XServer, SessionBus and PulseServer each start one or two such children and learn
 * they are ready in one of two ways: from a line the program writes to an inherited pipe, or by
 * polling with wait_until until the server answers. Each server reports failure through ok(), and
 * its Child members stop the programs when it is destroyed.
 */
#include "live_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "mirvel/platform/audio_input.h"
#include "platform/linux/pulse/pulse_audio_input.h"
#include "platform/linux/x11/x11_common.h"

namespace mirvel::test {

using namespace std::chrono_literals;

namespace {

// The argument array, the environment array and the log descriptor are all built before fork, so
// the child only makes system calls. Variables named in env replace inherited ones: with env
// {DISPLAY: ":5"}, the inherited DISPLAY line is dropped and DISPLAY=:5 is appended.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& log, int keep_fd) {
  std::vector<std::string> env_lines;
  for (char** e = environ; *e; ++e) {
    const std::string line = *e;
    const auto eq = line.find('=');
    if (eq != std::string::npos && env.count(line.substr(0, eq))) continue;
    env_lines.push_back(line);
  }
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_lines) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // O_CLOEXEC keeps the original descriptor out of the exec'd program, which gets the log only
  // through the dup2 copies as stdout and stderr.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();

  // A failed fork yields -1, which Child treats as already ended.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The child dies with the test process.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test process died before prctl took effect, the parent has changed and the death
    // signal would never come, so the child exits at once.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    // Standard input comes from /dev/null, and output goes to the log when it could be opened.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    if (log_fd >= 0) {
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
    }
    // Clearing FD_CLOEXEC lets this one descriptor survive exec. In the callers here it is a
    // pipe's write end, where the program writes its ready line.
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // The parent needs no copy of the log descriptor once the child holds its own.
  if (log_fd >= 0) ::close(log_fd);
  return pid;
}

// The first line a started server writes to the pipe `fd` (waiting at most 10 s); closes it.
std::string read_line_and_close(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls in 100 ms slices so the deadline is checked even when nothing arrives. One byte is read
  // at a time, so nothing past the newline is consumed. End of file or a read error ends the line
  // early, and an empty result means the server never reported.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    const auto n = ::read(fd, &c, 1);
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  ::close(fd);
  return line;
}

}  // namespace

Child::Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& log, int keep_fd)
    : pid_(spawn(argv, env, log, keep_fd)) {}

Child::Child(Child&& other) noexcept : pid_(other.pid_) {
  // The moved-from object no longer owns the process, so its destructor stops nothing.
  other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is stopped before the other one is taken over.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  stop();
}

bool Child::ended(int* status) {
  // A child that never started or was already reaped counts as ended.
  if (pid_ <= 0) return true;
  int s = 0;
  if (::waitpid(pid_, &s, WNOHANG) == pid_) {
    // Reaped now, so this pid must not be waited on or signalled again.
    pid_ = -1;
    if (status) *status = s;
    return true;
  }
  return false;
}

void Child::stop() {
  if (pid_ <= 0) return;
  // The whole process group: xterm's shell and its children go too.
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  // Both the group and the child itself get TERM; ended() reaps the child if it exits within 2 s.
  const bool gone = wait_until([&] { return ended(); }, 2s);
  // Otherwise both get KILL, and waitpid blocks until the child is reaped.
  if (!gone) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

int run_program(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                const std::filesystem::path& log, std::chrono::milliseconds limit) {
  Child child(std::move(argv), env, log);
  int status = 0;
  // On timeout -1 is returned and child's destructor kills the program. A program ended by a
  // signal also gives -1.
  if (!wait_until([&] { return child.ended(&status); }, limit)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done is checked before the deadline each round, so a condition that is already true returns
  // true even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool program_exists(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Without PATH, the search covers /usr/bin and /bin.
  std::string rest = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // Splits on ':' and checks each non-empty directory for an executable of that name. For example,
  // "/a::/b" tries /a and /b and skips the empty middle entry.
  while (start <= rest.size()) {
    const auto end = rest.find(':', start);
    const std::string dir =
        rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// --- X server -----------------------------------------------------------------------------

XServer::XServer(bool window_manager) {
  int fds[2];
  // Without the pipe nothing starts and ok() stays false.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // -displayfd has Xvfb choose a free display and write its number to the pipe's write end, which
  // spawn keeps open across exec. The parent closes its own copy, so the read sees end of file if
  // Xvfb dies before writing.
  xvfb_ = Child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                 "1280x800x24"},
                {}, dir_ / "xvfb.log", fds[1]);
  ::close(fds[1]);
  // Xvfb writes the display number it chose once it accepts clients.
  const std::string number = read_line_and_close(fds[0]);
  // An empty line means Xvfb never reported a display; ok() stays false.
  if (number.empty()) return;
  display_ = ":" + number;
  if (window_manager) {
    // openbox is pointed at the new display through env().
    wm_ = Child({"openbox", "--sm-disable"}, env(), dir_ / "openbox.log");
    // The window manager announces itself on the root window.
    auto connection = platform::x11::Connection::open(display_);
    if (!connection) return;
    const xcb_atom_t check = connection->atom("_NET_SUPPORTING_WM_CHECK");
    // Polls the root window property for up to 60 s. ok_ is set only after it appears.
    const bool up = wait_until(
        [&] {
          return platform::x11::get_property(*connection, connection->root(), check).has_value();
        },
        60s);
    if (!up) return;
  }
  ok_ = true;
}

std::map<std::string, std::string> XServer::env() const {
  // HOME points at the temporary folder, and XAUTHORITY is set empty in place of any inherited
  // value.
  return {{"DISPLAY", display_}, {"HOME", dir_.path().string()}, {"XAUTHORITY", ""}};
}

// --- Session bus -----------------------------------------------------------------------------

SessionBus::SessionBus(const std::filesystem::path& folder, std::map<std::string, std::string> env)
    : env_(std::move(env)) {
  const auto runtime = folder / "runtime";
  std::filesystem::create_directories(runtime);
  // Set to owner-only after creation, whatever the umask gave.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  env_["XDG_RUNTIME_DIR"] = runtime.string();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // dbus-daemon writes its address to the inherited descriptor once it listens.
  daemon_ =
      Child({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1])},
            env_, folder / "dbus.log", fds[1]);
  ::close(fds[1]);
  const std::string address = read_line_and_close(fds[0]);
  if (address.empty()) return;
  address_ = address;
  // Programs started later get the address through env_. This process gets it through its own
  // environment, which the destructor clears.
  env_["DBUS_SESSION_BUS_ADDRESS"] = address_;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

SessionBus::~SessionBus() {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// --- PulseAudio -----------------------------------------------------------------------------

PulseServer::PulseServer() {
  const auto runtime = dir_ / "runtime";
  std::filesystem::create_directories(runtime);
  // The native protocol socket lives in the temporary folder, and clients reach the daemon by this
  // address.
  server_ = "unix:" + (dir_ / "native").string();
  // The null sink testmic discards what plays on it, and its monitor is remapped into the source
  // testmic_in, so anything played on testmic is heard on testmic_in. Anonymous authentication
  // lets clients connect without a cookie.
  daemon_ = Child(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=false",
       "--realtime=false", "--high-priority=false", "--log-target=stderr", "-L",
       "module-null-sink sink_name=testmic rate=48000 channels=2 format=s16le "
       "sink_properties=device.description=TestOutput",
       "-L",
       "module-remap-source source_name=testmic_in master=testmic.monitor "
       "source_properties=device.description=TestMic",
       "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string()},
      env(), dir_ / "pulseaudio.log");
  // The daemon counts as ready once a client can list its input devices, polled for up to 60 s.
  platform::PulseAudioInput probe(server_);
  ok_ = wait_until([&] { return probe.input_devices().has_value(); }, 60s);
}

std::map<std::string, std::string> PulseServer::env() const {
  // DISPLAY is set empty, replacing the inherited one for pulseaudio and the tools run against it.
  return {{"HOME", dir_.path().string()},
          {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
          {"PULSE_RUNTIME_PATH", (dir_ / "runtime" / "pulse").string()},
          {"PULSE_STATE_PATH", (dir_ / "state").string()},
          {"PULSE_SERVER", server_},
          {"DISPLAY", ""}};
}

int PulseServer::pactl(std::vector<std::string> args) const {
  // The server address goes ahead of the caller's arguments: {"unload-module", "x"} runs pactl
  // --server=<address> unload-module x, with up to 60 s to finish.
  args.insert(args.begin(), {"pactl", "--server=" + server_});
  return run_program(std::move(args), env(), dir_ / "pactl.log", 60s);
}

}  // namespace mirvel::test
