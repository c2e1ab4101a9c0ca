/*
 * Runs one ngrok tunnel on its own thread. start_tunnel_thread builds a TunnelShared record and a
 * TunnelStop, and hands copies of both to the thread. The thread creates the client, starts it and
 * then loops over connection attempts in tunnel_supervisor. Every state change goes through
 * set_tunnel_state into the shared record, which the handle and the change callback read. The stop
 * flag links the two sides: setting it cancels the client through the waker and wakes any sleep,
 * and the thread returns; the handle's release sets the flag and then joins the thread.
 */
#include "core/tunnel/tunnel.h"

#include "core/version.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/tunnel/reasons.h"
#include "mirvel/platform/tcp.h"

namespace mirvel {

// Shared by the handle, the thread and the heartbeat callback. The state and the last address have
// separate mutexes, and state_mutex is mutable so that the const reader can lock it.
struct TunnelShared {
  mutable std::mutex state_mutex;
  // Starts as Connecting; a thread that never runs leaves it there.
  TunnelState state = TunnelConnecting{};
  TunnelChangeCallback on_change;
  std::mutex last_url_mutex;
  // The published address of the current attempt, or none before publishing; heartbeats read it to
  // know whether there is anything to report.
  std::optional<std::string> last_url;
};

namespace {

using namespace std::chrono_literals;

// Retry waits double from 5 s up to 60 s: 5, 10, 20, 40, 60, 60, and so on.
constexpr std::chrono::seconds kFirstWait = 5s;
constexpr std::chrono::seconds kLongestWait = 60s;

class RealSleeper final : public TunnelSleeper {
 public:
  // True when the stop flag was set during the wait, which ends the supervisor loop.
  bool wait(std::chrono::seconds time, TunnelStop& stop) override { return stop.wait_for(time); }
};

// The message followed by each cause, each after ": "; a message "connect" with causes "dial" and
// "timeout" gives "connect: dial: timeout".
std::string joined_text(const platform::NgrokError& error) {
  std::string text = error.message;
  for (const auto& cause : error.causes) text += ": " + cause;
  return text;
}

// The service may quote the authtoken back in its error texts; they reach the state, the
// pages and the log, so the token never stays in them.
std::string without_authtoken(std::string text, const std::string& authtoken) {
  if (authtoken.empty()) return text;
  // The search resumes just past the inserted "***", so the replacement itself is never searched
  // again.
  for (auto at = text.find(authtoken); at != std::string::npos; at = text.find(authtoken, at + 3)) {
    text.replace(at, authtoken.size(), "***");
  }
  return text;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> last_url_of(TunnelShared& shared) {
  std::lock_guard lock(shared.last_url_mutex);
  return shared.last_url;
}

// One attempt: connect, publish, forward until the forwarding ends. It only ever ends with
// the text of what ended it (a cancelled attempt ends the same way; the caller looks at
// the stop flag).
std::string tunnel_connect(platform::NgrokClient& client,
                           const std::shared_ptr<TunnelShared>& shared,
                           const std::string& authtoken, std::uint16_t port) {
  // The heartbeat callback holds only a weak reference, so a heartbeat that arrives after the
  // shared record is gone does nothing.
  std::weak_ptr<TunnelShared> weak = shared;
  auto session = client.connect(
      authtoken, platform::NgrokClientInfo{kTunnelClientName, std::string(program_version())},
      [weak](std::optional<std::chrono::milliseconds> latency) {
        if (auto alive = weak.lock()) on_tunnel_heartbeat(*alive, latency);
      });
  if (!session) return joined_text(session.error());

  // Requests that reach the public endpoint are forwarded to the local server on this loopback
  // port.
  const std::string target = "http://127.0.0.1:" + std::to_string(port);
  auto forwarder = (*session)->forward_http(target);
  if (!forwarder) return joined_text(forwarder.error());

  // Trailing slashes are dropped so that the address has the form TunnelOnline promises.
  std::string url = without_trailing_slashes((*forwarder)->url());
  // The address is recorded before the state turns Online; from then on, heartbeats of this
  // attempt can switch the state between Online and Connecting.
  set_tunnel_last_url(*shared, url);
  set_tunnel_state(*shared, TunnelOnline{url});

  // Blocks until forwarding ends, whether through the service, the network or a cancel of the
  // client.
  platform::NgrokForwardEnd end = (*forwarder)->wait();
  std::string error = end.kind == platform::NgrokForwardEnd::Kind::Closed
                          ? std::string("the tunnel was closed by ngrok")
                          : end.message;
  // The forwarder and then the session are released before returning, so the next attempt starts
  // without them.
  forwarder->reset();
  session->reset();
  return error;
}

void tunnel_supervisor(platform::NgrokClient& client, const std::shared_ptr<TunnelShared>& shared,
                       const std::string& authtoken, std::uint16_t port, TunnelStop& stop,
                       TunnelSleeper& sleeper) {
  std::chrono::seconds wait = kFirstWait;
  for (;;) {
    // Each attempt starts as Connecting with no address, so heartbeats cannot bring back the
    // previous attempt's Online state.
    set_tunnel_state(*shared, TunnelConnecting{});
    set_tunnel_last_url(*shared, std::nullopt);
    // The token is removed from the text before it is tested or stored.
    std::string text =
        without_authtoken(tunnel_connect(client, shared, authtoken, port), authtoken);
    // A stop ends the attempt through the client; such an attempt sets no state.
    if (stop.is_set()) return;

    const bool auth = is_tunnel_auth_error(text);
    // An attempt that got online resets the wait to 5 s, so only failures in a row lengthen it.
    if (last_url_of(*shared)) wait = kFirstWait;
    // retrying is false only for a rejected authtoken.
    set_tunnel_state(*shared, TunnelFailed{text, !auth});
    if (auth) {
      // With a rejected token, the thread stays on Failed and blocks until the handle is released.
      stop.wait();
      return;
    }
    if (sleeper.wait(wait, stop)) return;
    // The doubling is capped at 60 s: 40 s becomes 60 s, not 80 s.
    wait = std::min(wait * 2, kLongestWait);
  }
}

void run_tunnel(const std::shared_ptr<TunnelShared>& shared, const std::string& authtoken,
                std::uint16_t port, TunnelStop& stop, TunnelDependencies& dependencies) {
  // Without a factory, the start fails with the text "no ngrok client" instead of calling an empty
  // function.
  auto client = dependencies.make_client
                    ? dependencies.make_client()
                    : platform::IoResult<std::unique_ptr<platform::NgrokClient>>(
                          platform::io_error("no ngrok client"));
  if (!client) {
    set_tunnel_state(*shared, TunnelStartFailed{client.error(), false});
    return;
  }
  platform::NgrokClient* raw = client->get();
  // The waker lets a stop cancel the client from another thread. If the flag is already set, it
  // runs at once.
  stop.set_waker([raw] { raw->cancel(); });
  // The waker must be gone before the client, also when the attempt ends by an exception.
  struct ClearWaker {
    TunnelStop& stop;
    // ClearWaker is declared after client, so its destructor runs first. No stop can then reach a
    // destroyed client, whether the function returns or throws.
    ~ClearWaker() { stop.clear_waker(); }
  } clear_waker{stop};
  if (auto started = raw->start(); !started) {
    // A start that failed because of a stop is not reported.
    if (!stop.is_set()) set_tunnel_state(*shared, TunnelStartFailed{started.error(), false});
    return;
  }
  // A sleeper given in the dependencies replaces the real clock, so tests need not wait.
  auto sleeper = dependencies.sleeper ? dependencies.sleeper : real_tunnel_sleeper();
  tunnel_supervisor(*raw, shared, authtoken, port, stop, *sleeper);
}

// The arguments are taken by value, so the thread owns its copies of the token, the dependencies
// and the shared pointers.
void tunnel_thread_main(std::shared_ptr<TunnelShared> shared, std::string authtoken,
                        std::uint16_t port, std::shared_ptr<TunnelStop> stop,
                        TunnelDependencies dependencies) {
  platform::set_current_thread_name("mcp-tunnel");
  try {
    run_tunnel(shared, authtoken, port, *stop, dependencies);
  } catch (...) {
    // A failure that escaped (out of memory, a callback that threw) ends only the tunnel;
    // its state stays as it was, and releasing the handle still works.
  }
}

}  // namespace

// Sets the flag once; later calls return at once. The waker runs under the lock, and then every
// waiter is woken.
void TunnelStop::set() {
  std::lock_guard lock(mutex_);
  if (set_) return;
  set_ = true;
  if (waker_) waker_();
  changed_.notify_all();
}

bool TunnelStop::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool TunnelStop::wait_for(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, time, [this] { return set_; });
}

void TunnelStop::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return set_; });
}

// Runs the new waker at once when the flag was set before the waker was installed, so an early
// stop still cancels the client.
void TunnelStop::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
  if (set_ && waker_) waker_();
}

void TunnelStop::clear_waker() {
  std::lock_guard lock(mutex_);
  waker_ = nullptr;
}

std::shared_ptr<TunnelSleeper> real_tunnel_sleeper() {
  return std::make_shared<RealSleeper>();
}

Tunnel::Tunnel(std::shared_ptr<TunnelShared> shared, std::shared_ptr<TunnelStop> stop,
               std::optional<std::thread> thread)
    : shared_(std::move(shared)), stop_(std::move(stop)), thread_(std::move(thread)) {}

// Stops and joins this handle's own tunnel before taking over the other's.
Tunnel& Tunnel::operator=(Tunnel&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Tunnel::~Tunnel() {
  release();
}

// The flag is set first so that the thread leaves whatever it is waiting for; it is joined next,
// and only then are the shared records dropped.
void Tunnel::release() {
  if (stop_) stop_->set();
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
  stop_.reset();
  shared_.reset();
}

Tunnel start_tunnel_thread(std::string authtoken, std::uint16_t port,
                           TunnelChangeCallback on_change, TunnelDependencies dependencies) {
  auto shared = make_tunnel_shared(std::move(on_change));
  auto stop = std::make_shared<TunnelStop>();
  std::optional<std::thread> thread;
  // Creating the thread can throw; the handle then has no thread.
  try {
    thread.emplace(tunnel_thread_main, shared, std::move(authtoken), port, stop,
                   std::move(dependencies));
  } catch (const std::exception&) {
    // No thread: the handle stays in `Connecting` and releasing it only drops it.
  }
  return Tunnel(std::move(shared), std::move(stop), std::move(thread));
}

TunnelState tunnel_state(const TunnelShared& shared) {
  std::lock_guard lock(shared.state_mutex);
  return shared.state;
}

TunnelState tunnel_state(const Tunnel& tunnel) {
  return tunnel_state(*tunnel.shared());
}

// Compares and replaces under the lock. The callback runs outside the lock, so it may read the
// state itself. An equal state reports nothing, as with repeated answered heartbeats while Online.
void set_tunnel_state(TunnelShared& shared, const TunnelState& state) {
  {
    std::lock_guard lock(shared.state_mutex);
    if (shared.state == state) return;
    shared.state = state;
  }
  if (shared.on_change) shared.on_change(state);
}

std::shared_ptr<TunnelShared> make_tunnel_shared(TunnelChangeCallback on_change) {
  auto shared = std::make_shared<TunnelShared>();
  shared->on_change = std::move(on_change);
  return shared;
}

// Does nothing until the current attempt has published its address. An answered heartbeat restores
// Online with that address; a missed one shows Connecting.
void on_tunnel_heartbeat(TunnelShared& shared, std::optional<std::chrono::milliseconds> latency) {
  auto url = last_url_of(shared);
  if (!url) return;
  if (latency) {
    set_tunnel_state(shared, TunnelOnline{*url});
  } else {
    set_tunnel_state(shared, TunnelConnecting{});
  }
}

void set_tunnel_last_url(TunnelShared& shared, std::optional<std::string> url) {
  std::lock_guard lock(shared.last_url_mutex);
  shared.last_url = std::move(url);
}

}  // namespace mirvel
