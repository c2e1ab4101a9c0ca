// A test server on 127.0.0.1 that takes one connection at a time on a thread of its own,
// reads the request's head (up to the blank line) and hands the connection and the head to
// its answer, then closes the connection. It stops when dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "mirvel/platform/tcp.h"

namespace mirvel::test {

class LoopbackServer {
 public:
  // Answers one request: the connection, the request's head, and whether the server is
  // stopping (for answers that take long).
  using Answer = std::function<void(platform::TcpStream& peer, const std::string& head,
                                    const std::atomic<bool>& stopping)>;

  explicit LoopbackServer(Answer answer) : answer_(std::move(answer)) {
    auto listener = platform::TcpListener::bind_loopback(0, 16);
    if (!listener) return;
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // 0 when the server could not listen.
  int port() const { return listener_.port(); }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

 private:
  void serve() {
    using namespace std::chrono_literals;
    while (!stopping_) {
      auto peer = listener_.accept(100ms);
      if (!peer || !*peer) continue;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = (*peer)->receive(buffer, 10s);
        if (!n || *n == 0) break;
        head.append(buffer, *n);
      }
      answer_(**peer, head, stopping_);
      (*peer)->close();
    }
  }

  Answer answer_;
  platform::TcpListener listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace mirvel::test
