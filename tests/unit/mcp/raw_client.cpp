/*
 * Drives a server over a loopback TCP connection with blocking calls and reports problems as
 * googletest failures, not exceptions. A RawClient owns one socket descriptor from construction
 * until destruction or reset. Each read method works out a single deadline when it starts, so
 * retrying after EINTR does not add to the total wait. round_trip chains connect, send and
 * read_all for one-shot requests, and parse_response splits the returned bytes into status,
 * headers and body.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace mirvel::test {

namespace {

using Clock = std::chrono::steady_clock;

int wait_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// On any failure the test is marked failed but construction still completes with fd_ at -1, so
// callers must check connected() before using the client.
RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << errno;
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect is blocking, and errno is printed as a bare number.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << errno;
    ::close(fd_);
    // Resetting to -1 stops the destructor from closing the descriptor a second time.
    fd_ = -1;
  }
}

// The source is left at -1 so that only one object ever closes the descriptor.
RawClient::RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL stops a send to a peer that has closed from raising SIGPIPE and ending the test
    // process; the error comes back as a return value instead.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero return or any error other than EINTR gives false. Partial sends move the view
    // forward, so 10 bytes accepted as 6 and then 4 take two passes.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

// Running out of time marks the test failed but still returns what arrived, so assertions on the
// partial data can still run.
std::string RawClient::read_all(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms(deadline));
    if (ready == 0) {
      ADD_FAILURE() << "the server did not close the connection in time; got " << out.size()
                    << " bytes";
      return out;
    }
    if (ready < 0 && errno == EINTR) continue;
    // Any recv error other than EINTR is treated like end of stream and ends the read.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Unlike read_all, a timeout here is not a failure; the caller checks the size. Each recv asks
// only for the bytes still missing, so with n = 10 and 6 already read it asks for at most 4.
std::string RawClient::read_some(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms(deadline));
    if (ready == 0) break;
    if (ready < 0 && errno == EINTR) continue;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Reads and throws away data until recv reports end of stream or an error, which gives true. Only
// the deadline passing gives false.
bool RawClient::closed_within(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms(deadline));
    if (ready == 0) return false;
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

// Turning linger on with a zero timeout makes close drop unsent data and abort the connection with
// a reset, not a FIN. Setting fd_ to -1 afterwards means the destructor does nothing.
void RawClient::reset() {
  linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(fd_);
  fd_ = -1;
}

// Connect failures give an empty string, and the test is already marked failed. The result of send
// is ignored, so a refused request shows up only through what read_all collects.
std::string round_trip(std::uint16_t port, std::string_view request) {
  RawClient client(port);
  if (!client.connected()) return {};
  client.send(request);
  return client.read_all();
}

// Names match exactly, including case, and the first of repeated headers wins. The pointer stays
// valid only as long as the ParsedResponse does.
const std::string* ParsedResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

ParsedResponse parse_response(std::string_view text) {
  ParsedResponse response;
  // Without a blank line the response stays at its defaults: status 0 and empty status line,
  // headers and body.
  const std::size_t blank = text.find("\r\n\r\n");
  if (blank == std::string_view::npos) return response;
  const std::string_view head = text.substr(0, blank);
  response.body = std::string(text.substr(blank + 4));
  std::size_t start = 0;
  bool first = true;
  // The <= lets the last line, which has no CRLF inside head, still be visited. After it, start is
  // head.size() + 2 and the loop ends; an empty head yields one empty status line.
  while (start <= head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    if (first) {
      response.status_line = std::string(line);
      // The status digits sit at offsets 9 to 11 of a line such as "HTTP/1.1 200 OK". A shorter
      // line leaves status at 0.
      if (line.size() >= 12) response.status = std::stoi(std::string(line.substr(9, 3)));
      first = false;
    } else {
      // Only lines with a colon followed by a space become headers. Names keep their case and
      // values are kept untrimmed.
      const std::size_t colon = line.find(": ");
      if (colon != std::string_view::npos) {
        response.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(line.substr(colon + 2)));
      }
    }
    start = end + 2;
  }
  return response;
}

}  // namespace mirvel::test
