#include "mirvel/platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace mirvel::platform {

namespace {

std::string system_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

int poll_millis(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX));
}

// Waits for `events` on the socket. True when ready, false when the time ran out.
IoResult<bool> wait_for(int handle, short events, std::chrono::milliseconds timeout) {
  // The wait restarts after a signal with the whole time-out; callers bound the total
  // with their own deadline.
  for (;;) {
    pollfd fd{handle, events, 0};
    const int n = ::poll(&fd, 1, poll_millis(timeout));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return io_error(system_text(errno));
  }
}

void close_handle(int& handle) {
  if (handle >= 0) {
    ::close(handle);
    handle = -1;
  }
}

}  // namespace

// --- TcpStream -----------------------------------------------------------------------------

TcpStream::TcpStream(TcpStream&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

TcpStream::~TcpStream() {
  close();
}

IoResult<std::size_t> TcpStream::receive(std::span<char> buffer,
                                         std::chrono::milliseconds timeout) {
  if (handle_ < 0) return io_error("the connection is closed");
  for (;;) {
    auto ready = wait_for(handle_, POLLIN, timeout);
    if (!ready) return io_error(ready.error());
    if (!*ready) return io_error("timed out");
    const ssize_t n = ::recv(handle_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return io_error(system_text(errno));
  }
}

IoResult<void> TcpStream::send_all(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (handle_ < 0) return io_error("the connection is closed");
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE here instead of killing the process.
    const ssize_t n = ::send(handle_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = wait_for(handle_, POLLOUT, timeout);
      if (!ready) return io_error(ready.error());
      if (!*ready) return io_error("timed out");
      continue;
    }
    return io_error(n < 0 ? system_text(errno) : std::string("nothing could be sent"));
  }
  return {};
}

void TcpStream::stop_receiving() const {
  // On Linux this wakes a poll or recv waiting on the socket, which then sees its end.
  if (handle_ >= 0) ::shutdown(handle_, SHUT_RD);
}

void TcpStream::close() {
  if (handle_ < 0) return;
  ::shutdown(handle_, SHUT_WR);
  // Closing with unread bytes makes the kernel answer with a reset, which can destroy the
  // answer before the peer reads it. Take what has already arrived (never waiting, and
  // only a bounded amount) so the close is orderly in the usual case.
  char sink[4096];
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::recv(handle_, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close_handle(handle_);
}

// --- TcpListener ---------------------------------------------------------------------------

TcpListener::TcpListener(TcpListener&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), port_(other.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    port_ = other.port_;
  }
  return *this;
}

TcpListener::~TcpListener() {
  close();
}

tl::expected<TcpListener, ListenError> TcpListener::bind_loopback(std::uint16_t port, int backlog) {
  auto failed = [](bool bind_failed, int error) {
    return tl::unexpected(ListenError{bind_failed, system_text(error)});
  };
  TcpListener listener;
  listener.handle_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.handle_ < 0) return failed(true, errno);
  // Without this a quick restart on the same port fails while connections of the old
  // listener sit in TIME_WAIT. On Linux it never lets two live listeners share a port.
  const int on = 1;
  if (::setsockopt(listener.handle_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return failed(true, errno);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failed(true, errno);
  }
  if (::listen(listener.handle_, backlog) != 0) return failed(true, errno);

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener.handle_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return failed(false, errno);
  }
  listener.port_ = ntohs(bound.sin_port);

  const int flags = ::fcntl(listener.handle_, F_GETFL);
  if (flags < 0 || ::fcntl(listener.handle_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return failed(false, errno);
  }
  return listener;
}

IoResult<std::optional<TcpStream>> TcpListener::accept(std::chrono::milliseconds wait) {
  if (handle_ < 0) return io_error("the listener is closed");
  auto ready = wait_for(handle_, POLLIN, wait);
  if (!ready) return io_error(ready.error());
  if (!*ready) return std::optional<TcpStream>();
  // The accepted socket does not inherit O_NONBLOCK on Linux: it is in blocking mode.
  const int handle = ::accept4(handle_, nullptr, nullptr, SOCK_CLOEXEC);
  if (handle >= 0) return std::optional<TcpStream>(TcpStream(handle));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
    // Someone else took it, or the peer gave up before we got to it.
    return std::optional<TcpStream>();
  }
  return io_error(system_text(errno));
}

void TcpListener::close() {
  close_handle(handle_);
}

void set_current_thread_name(std::string_view name) {
  char buffer[16] = {};
  const std::size_t n = std::min<std::size_t>(name.size(), sizeof buffer - 1);
  std::memcpy(buffer, name.data(), n);
  ::pthread_setname_np(::pthread_self(), buffer);
}

}  // namespace mirvel::platform
