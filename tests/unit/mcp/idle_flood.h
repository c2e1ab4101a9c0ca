// Peers that open connections to the AI-client server and send nothing, holding each for as
// long as the server lets them and opening a new one the moment one is dropped: what anyone
// who can reach the port may do to keep it shut. Used by the server's tests and benchmark.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace mirvel::test {

class IdleFlood {
 public:
  // Starts holding `count` connections to 127.0.0.1:port on a thread of its own.
  IdleFlood(std::uint16_t port, std::size_t count);
  // Stops and closes every connection.
  ~IdleFlood();
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;

  // Connections opened so far, the first `count` among them.
  std::size_t opened() const { return opened_.load(); }
  // Connections that the server ended (closed, answered or refused) so far.
  std::size_t dropped() const { return dropped_.load(); }

 private:
  void run();

  std::uint16_t port_;
  std::size_t count_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> dropped_{0};
  std::thread thread_;
};

}  // namespace mirvel::test
