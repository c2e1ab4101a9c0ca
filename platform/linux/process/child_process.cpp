// The child is forked from one thread that lives as long as the program: the parent-death
// signal fires when the forking thread ends, so a child forked from a short-lived worker
// would be killed with that worker. Every live child is also killed when the program exits
// in order, and one that could not be tied to Mirvel's life ends itself before exec.
#include "mirvel/platform/child_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

namespace mirvel::platform {
namespace {

std::string errno_text(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Pids of the children still alive, killed at exit.
std::mutex& live_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<pid_t>& live_children() {
  static std::set<pid_t> children;
  return children;
}
void kill_live_children() {
  std::lock_guard lock(live_mutex());
  for (pid_t pid : live_children()) ::kill(pid, SIGKILL);
}

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int stdio) : pid_(pid), stdio_(stdio) {}
  ~LinuxChild() override {
    kill_and_wait();
    if (stdio_ >= 0) ::close(stdio_);
  }

  int take_stdio() override {
    std::lock_guard lock(mutex_);
    return std::exchange(stdio_, -1);
  }

  std::int64_t pid() const override { return pid_; }

  IoResult<std::optional<ExitStatus>> try_wait() override {
    std::lock_guard lock(mutex_);
    if (status_) return status_;
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == 0) return std::optional<ExitStatus>{};
    if (got < 0) return io_error(errno_text("waitpid", errno));
    record(raw);
    return status_;
  }

  void kill_and_wait() override {
    std::lock_guard lock(mutex_);
    if (status_) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      record(raw);
    } else {
      status_ = ExitStatus{true, SIGKILL};
      forget();
    }
  }

 private:
  void record(int raw) {
    if (WIFSIGNALED(raw)) {
      status_ = ExitStatus{true, WTERMSIG(raw)};
    } else {
      status_ = ExitStatus{false, WEXITSTATUS(raw)};
    }
    forget();
  }
  void forget() {
    std::lock_guard lock(live_mutex());
    live_children().erase(pid_);
  }

  pid_t pid_;
  int stdio_;
  std::mutex mutex_;
  std::optional<ExitStatus> status_;
};

// A started child and Mirvel's end of its standard input and output (-1: none).
struct Forked {
  pid_t pid;
  int stdio;
};

// Marks every descriptor from `first` on close-on-exec; system calls only, for the time
// between fork and exec.
void mark_close_on_exec_from(int first, long open_max) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  const int last = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
  for (int fd = first; fd < last; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Forks in the calling thread (the spawner thread). Everything the child needs is prepared
// before the fork; between fork and exec it only makes system calls.
IoResult<Forked> fork_child(const SpawnOptions& options) {
  std::string program = options.program.string();
  std::vector<std::string> arg_texts;
  arg_texts.push_back(program);
  for (const auto& arg : options.args) arg_texts.push_back(arg);
  std::vector<char*> argv;
  for (auto& arg : arg_texts) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string dir = options.working_dir.string();
  // The child's environment, when it differs from Mirvel's: made here, before the fork.
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (!options.environment.empty()) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      std::string_view name = text.substr(0, text.find('='));
      bool replaced = std::any_of(options.environment.begin(), options.environment.end(),
                                  [name](const auto& variable) { return variable.first == name; });
      if (!replaced) env_texts.emplace_back(text);
    }
    for (const auto& [name, value] : options.environment) env_texts.push_back(name + "=" + value);
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
  }

  int log = ::open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) return io_error(errno_text(options.log_file.c_str(), errno));
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_in < 0) {
    int error = errno;
    ::close(log);
    return io_error(errno_text("/dev/null", error));
  }
  // A socket rather than pipes: Mirvel writes to it with MSG_NOSIGNAL, so a child that has
  // gone never raises SIGPIPE in Mirvel.
  int stdio[2] = {-1, -1};
  if (options.connect_stdio && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stdio) != 0) {
    int error = errno;
    ::close(log);
    ::close(null_in);
    return io_error(errno_text("socketpair", error));
  }
  const int child_in = options.connect_stdio ? stdio[1] : null_in;
  const int child_out = options.connect_stdio ? stdio[1] : log;
  auto close_stdio = [&] {
    if (stdio[0] >= 0) ::close(stdio[0]);
    if (stdio[1] >= 0) ::close(stdio[1]);
  };
  // The child reports a failure before exec (its errno) through this pipe; exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(log);
    ::close(null_in);
    close_stdio();
    return io_error(errno_text("pipe", error));
  }
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    int error = 0;
    // A child that cannot be tied to Mirvel's life must not run at all.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    if (error == 0 && ::getppid() != parent) error = ESRCH;
    if (error == 0 && (::dup2(child_in, 0) < 0 || ::dup2(child_out, 1) < 0 || ::dup2(log, 2) < 0)) {
      error = errno;
    }
    if (error == 0 && !dir.empty() && ::chdir(dir.c_str()) != 0) error = errno;
    // Whatever Mirvel has open (its listening sockets, connections, the store) stays with
    // Mirvel, also what a library opened without close-on-exec.
    if (error == 0) mark_close_on_exec_from(3, open_max);
    if (error == 0) {
      if (envp.empty()) {
        ::execv(argv[0], argv.data());
      } else {
        ::execve(argv[0], argv.data(), envp.data());
      }
      error = errno;
    }
    ssize_t ignored = ::write(report[1], &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  int fork_error = errno;
  ::close(report[1]);
  ::close(log);
  ::close(null_in);
  if (stdio[1] >= 0) ::close(stdio[1]);
  stdio[1] = -1;
  if (pid < 0) {
    ::close(report[0]);
    close_stdio();
    return io_error(errno_text("fork", fork_error));
  }
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    close_stdio();
    return io_error(errno_text(program.c_str(), child_error));
  }
  {
    std::lock_guard lock(live_mutex());
    live_children().insert(pid);
  }
  return Forked{pid, stdio[0]};
}

class SystemSpawner final : public ProcessSpawner {
 public:
  SystemSpawner() {
    thread_ = std::thread([this] { run(); });
    thread_.detach();  // lives until the process ends, like the children it forked
    std::atexit(kill_live_children);
  }

  IoResult<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options) override {
    auto job = std::make_shared<std::packaged_task<IoResult<Forked>()>>(
        [options] { return fork_child(options); });
    auto result = job->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([job] { (*job)(); });
    }
    wake_.notify_one();
    IoResult<Forked> forked = result.get();
    if (!forked) return io_error(std::move(forked).error());
    return std::unique_ptr<ChildProcess>(std::make_unique<LinuxChild>(forked->pid, forked->stdio));
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

std::optional<std::string> read_small(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::shared_ptr<ProcessSpawner> system_process_spawner() {
  // Never destroyed: its thread and children belong to the whole run.
  static auto* spawner = new std::shared_ptr<ProcessSpawner>(std::make_shared<SystemSpawner>());
  return *spawner;
}

std::optional<unsigned> physical_core_count_of_system() {
  // Distinct (package, core) pairs of the processors the system lists.
  std::set<std::pair<std::string, std::string>> cores;
  for (unsigned cpu = 0; cpu < 4096; ++cpu) {
    std::filesystem::path topology =
        "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology";
    auto core = read_small(topology / "core_id");
    if (!core) break;
    auto package = read_small(topology / "physical_package_id").value_or("0");
    cores.emplace(package, *core);
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<unsigned>(cores.size());
}

std::optional<unsigned> logical_processor_count_of_system() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (count <= 0) return std::nullopt;
  return static_cast<unsigned>(count);
}

std::optional<std::uint64_t> free_disk_space_of(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

bool try_connect_loopback(std::uint16_t port, std::uint32_t timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd wait{fd, POLLOUT, 0};
    if (::poll(&wait, 1, static_cast<int>(timeout_ms)) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace mirvel::platform
