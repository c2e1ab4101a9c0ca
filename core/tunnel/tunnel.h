// The ngrok tunnel that publishes the loopback AI-client server: one thread ("mcp-tunnel")
// per tunnel keeps one current state (connecting, online at its public address, failed),
// reports every change of it to a callback, reconnects after a failure with a growing
// wait, and gives up only when the service rejects the authtoken. Releasing the handle
// stops the tunnel at once, whatever it is doing, and waits for its thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "mirvel/platform/ngrok.h"

namespace mirvel {

// The tunnel's helper could not be started; no attempt is made.
struct TunnelStartFailed {
  std::string detail;
  bool retrying = false;  // always false
  bool operator==(const TunnelStartFailed&) const = default;
};
// The last attempt ended with `error`; the tunnel retries unless the authtoken was rejected.
struct TunnelFailed {
  std::string error;
  bool retrying = true;
  bool operator==(const TunnelFailed&) const = default;
};
// An attempt is under way, or the service stopped answering heartbeats.
struct TunnelConnecting {
  bool operator==(const TunnelConnecting&) const = default;
};
// The endpoint is published at `url` (never ending in "/").
struct TunnelOnline {
  std::string url;
  bool operator==(const TunnelOnline&) const = default;
};

using TunnelState = std::variant<TunnelStartFailed, TunnelFailed, TunnelConnecting, TunnelOnline>;

// Called with every new state, on the tunnel's thread, one call at a time. It must never
// wait for anything that a thread releasing the tunnel may hold.
using TunnelChangeCallback = std::function<void(const TunnelState&)>;

// The client information given to the service.
inline constexpr const char* kTunnelClientName = "tallowmere";
// The version the ngrok service is told is the program's own (core/version.h).

// The stop flag between a tunnel's handle and its thread: a boolean that can be set once
// and waited for, and that wakes the operation under way through a waker.
class TunnelStop {
 public:
  void set();
  bool is_set() const;
  // Waits until the flag is set or the time is over; true when it was set.
  bool wait_for(std::chrono::milliseconds time);
  void wait();
  // `waker` runs once when the flag is set (at once when it already is), under the flag's
  // lock; it must only wake, never block. Cleared before what it wakes goes away.
  void set_waker(std::function<void()> waker);
  void clear_waker();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
  std::function<void()> waker_;
};

// The wait between two attempts. True when the stop flag was set before the time was over.
class TunnelSleeper {
 public:
  virtual ~TunnelSleeper() = default;
  virtual bool wait(std::chrono::seconds time, TunnelStop& stop) = 0;
};

// Waits on the real clock.
std::shared_ptr<TunnelSleeper> real_tunnel_sleeper();

struct TunnelShared;

// The handle of a running tunnel. Releasing it stops the tunnel and waits for its thread;
// the state is left as it was and nothing is reported.
class Tunnel {
 public:
  Tunnel(std::shared_ptr<TunnelShared> shared, std::shared_ptr<TunnelStop> stop,
         std::optional<std::thread> thread);
  Tunnel(Tunnel&& other) noexcept = default;
  Tunnel& operator=(Tunnel&& other) noexcept;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  ~Tunnel();

  const std::shared_ptr<TunnelShared>& shared() const { return shared_; }

 private:
  void release();

  std::shared_ptr<TunnelShared> shared_;
  std::shared_ptr<TunnelStop> stop_;
  std::optional<std::thread> thread_;
};

// What the tunnel is made of beyond its settings; tests put fakes in.
struct TunnelDependencies {
  platform::NgrokClientFactory make_client;
  std::shared_ptr<TunnelSleeper> sleeper;  // none: the real clock
};

// Starts "mcp-tunnel", which connects to the service with `authtoken` and forwards the
// public endpoint to "http://127.0.0.1:<port>". Never fails: a thread that cannot be
// created leaves a handle without thread in the state `Connecting`.
Tunnel start_tunnel_thread(std::string authtoken, std::uint16_t port,
                           TunnelChangeCallback on_change, TunnelDependencies dependencies);

// A copy of the current state. Any thread.
TunnelState tunnel_state(const Tunnel& tunnel);
TunnelState tunnel_state(const TunnelShared& shared);

// Replaces the state and calls the change callback (outside the state's lock) when the new
// state differs from the current one.
void set_tunnel_state(TunnelShared& shared, const TunnelState& state);

// A shared record for tests of the state changes: state `Connecting`, the given callback.
std::shared_ptr<TunnelShared> make_tunnel_shared(TunnelChangeCallback on_change);

// The heartbeat of the service connection: a missed one while online makes the state
// `Connecting`, an answered one brings it back to `Online`; nothing before the endpoint
// of the current attempt is published.
void on_tunnel_heartbeat(TunnelShared& shared, std::optional<std::chrono::milliseconds> latency);
// Sets the public address of the current attempt (none at the start of an attempt).
void set_tunnel_last_url(TunnelShared& shared, std::optional<std::string> url);

}  // namespace mirvel
