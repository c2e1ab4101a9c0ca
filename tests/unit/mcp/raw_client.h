// A plain TCP client for driving the AI-client server byte by byte: it sends exactly what
// a test writes and reads back exactly what the server sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvel::test {

class RawClient {
 public:
  // Connects to 127.0.0.1:port; fails the calling test when it cannot.
  explicit RawClient(std::uint16_t port);
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&&) = delete;
  ~RawClient();

  bool connected() const { return fd_ >= 0; }
  // Sends every byte; false when the connection refused them.
  bool send(std::string_view bytes);
  // Half-closes: the server sees the end of the stream.
  void shutdown_write();
  // Everything the server sends until it closes, or until `timeout` passes.
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // At most `n` bytes, waiting at most `timeout` for them.
  std::string read_some(std::size_t n, std::chrono::milliseconds timeout);
  // Whether the server closes the connection within `timeout` (data before it is read
  // and dropped).
  bool closed_within(std::chrono::milliseconds timeout);
  // Closes with a reset instead of an orderly close.
  void reset();

 private:
  int fd_ = -1;
};

// Connects, sends the request, and reads the whole answer.
std::string round_trip(std::uint16_t port, std::string_view request);

struct ParsedResponse {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  const std::string* header(std::string_view name) const;
};

// Splits an answer at its first blank line; status 0 when there is none.
ParsedResponse parse_response(std::string_view text);

}  // namespace mirvel::test
