// TCP on the loopback address, as the AI-client server needs it: a listener on 127.0.0.1
// that hands out accepted connections, and a connection that receives and sends with a
// time limit on every wait. Every socket is closed when the program starts another one
// (close-on-exec), and a peer that has gone never raises a signal in the sender.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mirvel/platform/io_result.h"

namespace mirvel::platform {

// One accepted connection. Move-only; closing it (or dropping it) ends the connection.
class TcpStream {
 public:
  TcpStream() = default;
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  bool is_open() const { return handle_ >= 0; }

  // Receives at most buffer.size() bytes, waiting at most `timeout` for the first of them.
  // 0 means the peer has closed its side. Errors: "timed out", or the system's text.
  IoResult<std::size_t> receive(std::span<char> buffer, std::chrono::milliseconds timeout);

  // Sends every byte, waiting at most `timeout` each time the send buffer is full.
  IoResult<void> send_all(std::string_view bytes, std::chrono::milliseconds timeout);

  // Ends the receiving side: a receive waiting now, and every later one, returns 0 as if the
  // peer had closed; sending still works. May be called from another thread while this one
  // waits in `receive`, as long as the stream is not closed or moved meanwhile.
  void stop_receiving() const;

  // Says that nothing more will be sent, discards what the peer already sent (so that the
  // answer is not cut off by a reset) and closes. Idempotent.
  void close();

 private:
  friend class TcpListener;
  explicit TcpStream(int handle) : handle_(handle) {}
  int handle_ = -1;
};

// Why a listener could not be made.
struct ListenError {
  // True when making, binding or listening on the socket failed (the port is taken, for
  // instance); false for the later steps (reading its address, switching its mode).
  bool bind_failed = false;
  std::string text;  // the system's description
};

// A listening socket on 127.0.0.1 (IPv4 only). Move-only.
class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // Binds 127.0.0.1 and `port` (0: the system chooses) and listens with the backlog. The
  // address may be bound again at once after an earlier listener closed, while its old
  // connections linger; a second live listener on the port is still refused.
  static tl::expected<TcpListener, ListenError> bind_loopback(std::uint16_t port, int backlog);

  // The port actually bound.
  std::uint16_t port() const { return port_; }

  // Waits at most `wait` for a connection. None when none came in that time. An accepted
  // connection is in blocking mode.
  IoResult<std::optional<TcpStream>> accept(std::chrono::milliseconds wait);

  void close();

 private:
  int handle_ = -1;
  std::uint16_t port_ = 0;
};

// Names the calling thread as debuggers and `ps -L` show it (at most 15 bytes are kept).
void set_current_thread_name(std::string_view name);

}  // namespace mirvel::platform
