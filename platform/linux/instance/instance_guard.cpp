#include "instance/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

namespace mirvel::platform {

namespace {

// First field of every hand-over, so that a stray connection is not taken for a launch.
constexpr std::string_view kTag = "mirvel-launch-1";
// A launch is a few short texts; anything larger is not ours.
constexpr std::size_t kMaxMessage = 1 << 20;
// A running instance takes its socket a moment after its lock: a later launch retries the
// connection for this long before it gives up.
constexpr int kConnectTries = 100;
constexpr auto kConnectPause = std::chrono::milliseconds(20);
constexpr int kIoTimeoutSeconds = 5;

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool valid_identifier(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

tl::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) {
    return tl::unexpected("the socket path is too long: " + text);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

void set_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kIoTimeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all_file(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, at most `limit` bytes; none on error or overflow.
std::optional<std::string> read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// tag NUL cwd NUL arg NUL arg NUL ...: arguments and paths never hold a NUL byte.
std::string encode(const InstanceLaunch& launch) {
  std::string out(kTag);
  out.push_back('\0');
  out += launch.cwd;
  out.push_back('\0');
  for (const std::string& arg : launch.args) {
    out += arg;
    out.push_back('\0');
  }
  return out;
}

std::optional<InstanceLaunch> decode(std::string_view bytes) {
  std::vector<std::string> fields;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    fields.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
  }
  if (fields.size() < 2 || fields[0] != kTag) return std::nullopt;
  InstanceLaunch launch;
  launch.cwd = std::move(fields[1]);
  launch.args.assign(std::make_move_iterator(fields.begin() + 2),
                     std::make_move_iterator(fields.end()));
  return launch;
}

bool private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

tl::expected<InstanceGuard::Outcome, std::string> hand_over(const std::filesystem::path& socket,
                                                            const InstanceLaunch& launch) {
  auto addr = socket_address(socket);
  if (!addr) return tl::unexpected(addr.error());
  for (int attempt = 0; attempt < kConnectTries; ++attempt) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return tl::unexpected(errno_text("socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR) {
        std::this_thread::sleep_for(kConnectPause);
        continue;
      }
      return tl::unexpected(errno_text("connect to the running instance"));
    }
    set_timeouts(fd.get());
    if (!write_all(fd.get(), encode(launch)) || ::shutdown(fd.get(), SHUT_WR) != 0) {
      return tl::unexpected(errno_text("hand over to the running instance"));
    }
    auto answer = read_to_end(fd.get(), 16);
    if (!answer || *answer != "ok") {
      return tl::unexpected(std::string("the running instance did not take the launch"));
    }
    return InstanceGuard::Forwarded{};
  }
  return tl::unexpected(std::string("the running instance does not answer"));
}

// The file in the data folder that the running instance locks; it holds the path of that
// instance's socket.
constexpr std::string_view kDataLockName = "instance.lock";

// Takes the lock of `path` without waiting: the open file, or an empty one (with `taken`
// set) when another instance holds it.
tl::expected<Fd, std::string> lock_file(const std::filesystem::path& path, bool& taken) {
  taken = false;
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return tl::unexpected(errno_text("open " + path.native()));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return tl::unexpected(errno_text("lock " + path.native()));
    taken = true;
    return Fd();
  }
  return fd;
}

// The socket of the instance that holds the data folder's lock, as it wrote it there. It
// writes it a moment after taking the lock: read again for a while until it is there.
tl::expected<std::filesystem::path, std::string> socket_of_holder(
    const std::filesystem::path& lock_path) {
  for (int attempt = 0; attempt < kConnectTries; ++attempt) {
    Fd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return tl::unexpected(errno_text("open " + lock_path.native()));
    char buf[sizeof(sockaddr_un::sun_path) + 1];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    if (n > 1 && static_cast<std::size_t>(n) < sizeof buf && buf[n - 1] == '\n' && buf[0] == '/') {
      return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n) - 1));
    }
    std::this_thread::sleep_for(kConnectPause);
  }
  return tl::unexpected("another Mirvel uses " + lock_path.parent_path().native() +
                        " and does not say where it listens");
}

}  // namespace

struct InstanceGuard::Impl {
  Fd lock;
  Fd data_lock;
  Fd listener;
  Fd wake_read;
  Fd wake_write;
  std::filesystem::path socket_path;
  OnLaunch on_launch;
  std::thread thread;

  void serve() {
    ::pthread_setname_np(::pthread_self(), "instance-guard");
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      set_timeouts(conn.get());
      // The folder is private already; the peer's user is checked all the same.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          cred.uid != ::getuid()) {
        continue;
      }
      auto bytes = read_to_end(conn.get(), kMaxMessage);
      if (!bytes) continue;
      auto launch = decode(*bytes);
      if (!launch) continue;
      write_all(conn.get(), "ok");
      conn.reset();
      if (on_launch) on_launch(std::move(*launch));
    }
  }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceGuard::~InstanceGuard() {
  if (impl_->thread.joinable()) {
    char byte = 1;
    while (::write(impl_->wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    impl_->thread.join();
  }
  // The socket goes while the lock is still held, so no later launch sees it half gone.
  impl_->listener.reset();
  ::unlink(impl_->socket_path.c_str());
}

tl::expected<std::filesystem::path, std::string> InstanceGuard::runtime_folder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    struct stat st {};
    if (::stat(xdg, &st) == 0 && private_folder(st)) return std::filesystem::path(xdg);
  }
  std::filesystem::path folder = "/tmp/mirvel-" + std::to_string(::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::unexpected(errno_text("create " + folder.native()));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return tl::unexpected(errno_text("inspect " + folder.native()));
  if (!private_folder(st)) {
    return tl::unexpected(folder.native() + " is not a private folder of this user");
  }
  return folder;
}

tl::expected<InstanceGuard::Outcome, std::string> InstanceGuard::acquire(
    const std::filesystem::path& folder, std::string_view identifier, const InstanceLaunch& launch,
    OnLaunch on_launch, const std::filesystem::path& data_folder) {
  if (!valid_identifier(identifier)) {
    return tl::unexpected("not a usable identifier: " + std::string(identifier));
  }
  std::filesystem::path lock_path = folder / (std::string(identifier) + ".lock");
  std::filesystem::path socket_path = folder / (std::string(identifier) + ".sock");

  bool taken = false;
  auto lock = lock_file(lock_path, taken);
  if (!lock) return tl::unexpected(lock.error());
  if (taken) return hand_over(socket_path, launch);

  auto addr = socket_address(socket_path);
  if (!addr) return tl::unexpected(addr.error());

  // The data folder is the instance's too: a running instance that uses it with another
  // runtime folder takes this launch over the socket it names in the folder's lock file.
  Fd data_lock;
  if (!data_folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(data_folder, ec);
    if (ec) return tl::unexpected("create " + data_folder.native() + ": " + ec.message());
    const std::filesystem::path data_lock_path = data_folder / kDataLockName;
    // A data folder where the lock file cannot be made or written (a full disk, a
    // read-only folder) does not stop the launch here: the start then fails on that folder
    // with its own reason, which the user is shown.
    auto held = lock_file(data_lock_path, taken);
    if (held && taken) {
      lock->reset();
      auto holder = socket_of_holder(data_lock_path);
      if (!holder) return tl::unexpected(holder.error());
      return hand_over(*holder, launch);
    }
    if (held) {
      // Held even when the socket's path cannot be written: another launch is then refused
      // with the reason instead of being handed over.
      const std::string content = socket_path.native() + "\n";
      if (::ftruncate(held->get(), 0) == 0) (void)write_all_file(held->get(), content);
      data_lock = std::move(*held);
    }
  }

  auto impl = std::make_unique<Impl>();
  impl->lock = std::move(*lock);
  impl->data_lock = std::move(data_lock);
  impl->socket_path = socket_path;
  impl->on_launch = std::move(on_launch);
  // A socket left by an instance that died is stale: the lock says nobody serves it.
  ::unlink(socket_path.c_str());
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener) return tl::unexpected(errno_text("socket"));
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return tl::unexpected(errno_text("bind " + socket_path.native()));
  }
  if (::listen(impl->listener.get(), 8) != 0) return tl::unexpected(errno_text("listen"));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return tl::unexpected(errno_text("pipe"));
  impl->wake_read = Fd(pipe_fds[0]);
  impl->wake_write = Fd(pipe_fds[1]);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->serve(); });
  return Primary{std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(impl)))};
}

}  // namespace mirvel::platform
