// The AI-client server's transport: HTTP/1.1 on 127.0.0.1, an accept thread ("mcp-http"),
// one thread per connection ("mcp-http-conn"), exactly one request per connection read
// within fixed limits, one response written, then the connection closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/mcp/http_message.h"
#include "core/mcp/mcp_handler.h"
#include "core/mcp/oauth_state.h"

namespace mirvel {

// Limits of one request.
inline constexpr std::size_t kMaxHeadBytes = 16384;             // without its blank line: 431
inline constexpr std::size_t kHeadReceiveBytes = 4096;          // one receive of the head
inline constexpr std::size_t kMaxBodyBytes = 1048576;           // kept; more: too large
inline constexpr std::size_t kMaxDiscardedBodyBytes = 8388608;  // read and thrown away
inline constexpr std::size_t kBodyBufferBytes = 8192;
inline constexpr std::size_t kMaxChunkLineBytes = 4096;  // a chunk-size or trailer line
inline constexpr std::size_t kMaxTrailerBytes = 16384;   // all trailer lines together

struct McpServerOptions {
  // Served on the loopback address only (not through the tunnel): the Host header must
  // name the loopback address with the port.
  bool loopback_mode = true;
  // Connections served at once. When all are taken, a new one takes the place of the one
  // that has waited longest without delivering its whole request (that one is closed
  // unanswered); only when every one has delivered its request is the new one closed at
  // once. Idle or trickling peers can so never keep a well-behaved client out.
  std::size_t max_connections = 64;
  // The longest wait for the peer in one receive or send.
  std::chrono::milliseconds io_timeout{10000};
  // The longest time for the whole head of a request, from the moment it is accepted.
  std::chrono::milliseconds head_deadline{5000};
  // The longest time for reading a whole request, and again for writing its response.
  std::chrono::milliseconds request_deadline{30000};
};

// A running listener. Dropping it stops it: the accept thread ends and the listening
// socket is closed when the destructor returns; connections already accepted run to
// their end with the state and handler they hold.
class McpHttpServer {
 public:
  McpHttpServer(McpHttpServer&&) noexcept;
  McpHttpServer& operator=(McpHttpServer&&) noexcept;
  ~McpHttpServer();

  // The port actually bound (the system's choice when 0 was asked).
  std::uint16_t port() const;
  // "127.0.0.1:" + the port.
  std::string local_address() const;
  // Connections accepted and not yet finished (of this listener).
  std::size_t open_connections() const;

  struct Impl;

 private:
  friend Result<McpHttpServer> start_mcp_http(std::uint16_t, std::shared_ptr<OAuthState>,
                                              std::shared_ptr<const McpHandler>, McpServerOptions);
  explicit McpHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Binds 127.0.0.1:port (backlog 1024) and starts serving. Errors: a bind that fails gives
// "port N is not available on this PC" with the system's error as its cause; the later
// steps (reading the address, non-blocking mode, the thread) give the system's error.
Result<McpHttpServer> start_mcp_http(std::uint16_t port, std::shared_ptr<OAuthState> oauth,
                                     std::shared_ptr<const McpHandler> handler,
                                     McpServerOptions options = {});

// Reads one request from `bytes` as from a connection that sends them and then closes its
// side: the request, or the status it is refused with (400, 431). The same reader and
// limits as a connection of the server.
std::variant<HttpRequest, std::uint16_t> read_request_from_bytes(std::string_view bytes);

// "port " + the port + " is not available on this PC".
std::string port_unavailable_message(std::uint16_t port);

}  // namespace mirvel
