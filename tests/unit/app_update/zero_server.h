// A download server on 127.0.0.1 that answers every request with 200 and a body of zeros,
// announcing a length (which it need not keep to) or none (the body then ends when it
// closes). It sends until the client goes away, until `most` bytes are out or until it is
// stopped, one connection at a time, and counts what it sent. Used by the updater's tests
// and the download benchmark.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "unit/loopback_server.h"

namespace mirvel::update::test {

class ZeroServer {
 public:
  ZeroServer(std::optional<std::uint64_t> announced, std::uint64_t most)
      : server_([this, announced, most](platform::TcpStream& peer, const std::string&,
                                        const std::atomic<bool>& stopping) {
          using namespace std::chrono_literals;
          ++connections_;
          std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
          if (announced) head += "Content-Length: " + std::to_string(*announced) + "\r\n";
          head += "Connection: close\r\n\r\n";
          if (!peer.send_all(head, 10s)) return;
          const std::string zeros(std::size_t{1} << 16, '\0');
          for (std::uint64_t body = 0; !stopping && body < most && peer.send_all(zeros, 10s);
               body += zeros.size()) {
            sent_ += zeros.size();
          }
        }) {}

  bool listening() const { return server_.port() != 0; }
  std::string url() const { return server_.address() + "mirvel.run"; }
  // Body bytes handed to the system so far (what the client read, and at most a socket
  // buffer more).
  std::uint64_t sent() const { return sent_; }
  int connections() const { return connections_; }

 private:
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> connections_{0};
  // Last: its thread starts answering once the counters exist, and ends before they go.
  mirvel::test::LoopbackServer server_;
};

}  // namespace mirvel::update::test
