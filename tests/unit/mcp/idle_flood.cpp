#include "idle_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace mirvel::test {

namespace {

// A connection that is on its way: the connect goes on in the background, so that a full
// listen queue never holds up the others.
int open_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has ended the connection: it closed it, reset it, or answered (and
// closes it next).
bool ended_by_server(const pollfd& entry) {
  if ((entry.revents & (POLLERR | POLLHUP)) != 0) return true;
  if ((entry.revents & POLLIN) == 0) return false;
  char sink[512];
  const ssize_t n = ::recv(entry.fd, sink, sizeof sink, MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

IdleFlood::IdleFlood(std::uint16_t port, std::size_t count)
    : port_(port), count_(count), thread_([this] { run(); }) {}

IdleFlood::~IdleFlood() {
  stop_ = true;
  thread_.join();
}

void IdleFlood::run() {
  std::vector<pollfd> held(count_, pollfd{-1, 0, 0});
  auto reopen = [&](pollfd& entry) {
    if (entry.fd >= 0) ::close(entry.fd);
    entry.fd = open_connection(port_);
    // Writable once connected; from then on only the server's end is waited for.
    entry.events = POLLOUT | POLLIN;
    entry.revents = 0;
    if (entry.fd >= 0) ++opened_;
  };
  for (pollfd& entry : held) reopen(entry);
  while (!stop_.load()) {
    if (::poll(held.data(), held.size(), 20) < 0 && errno != EINTR) break;
    for (pollfd& entry : held) {
      if (entry.fd < 0) {
        reopen(entry);
        continue;
      }
      if (ended_by_server(entry)) {
        ++dropped_;
        reopen(entry);
      } else if ((entry.revents & POLLOUT) != 0) {
        entry.events = POLLIN;  // connected: nothing is ever sent
      }
    }
  }
  for (pollfd& entry : held) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
}

}  // namespace mirvel::test
