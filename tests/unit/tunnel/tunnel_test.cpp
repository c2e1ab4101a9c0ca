// The tunnel's supervisor against the in-process ngrok service and a sleeper that only
// records the waits: what it reports, how long it waits, and that a release ends it at
// once wherever it is.
#include "core/tunnel/tunnel.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/tunnel/reasons.h"
#include "ngrok/fake_ngrok.h"

namespace mirvel {
namespace {

using namespace std::chrono_literals;
using platform::NgrokError;
using platform::NgrokForwardEnd;
using platform::fake::FakeNgrokAttempt;
using platform::fake::FakeNgrokService;

// Upper bound for every wait in these tests; it is reached only when something hangs.
constexpr auto kBound = 30s;
// A token that the checks later search for, to prove it never reaches the reported state.
constexpr const char* kToken = "2abcDEFghiJKLmnoPQRstu_vwxYZ";
// A connect error that is classified as offline, so the supervisor keeps retrying after it.
constexpr const char* kOffline = "failed to connect session: failed to establish tcp connection";

// Records the waits and returns at once, or from the given wait on, waits for the stop.
class RecordingSleeper final : public TunnelSleeper {
 public:
  // block_from is the 1-based number of the wait from which each wait blocks until the stop;
  // SIZE_MAX means it never blocks, so retries follow at once in real time.
  explicit RecordingSleeper(std::size_t block_from = SIZE_MAX) : block_from_(block_from) {}

  // Returns whether the stop is set. A wait that returns without blocking and without a release
  // therefore returns false, and the supervisor goes on.
  bool wait(std::chrono::seconds time, TunnelStop& stop) override {
    std::size_t count;
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(time);
      count = waits_.size();
    }
    // The notify happens after the lock is released, so woken waiters can take it at once.
    changed_.notify_all();
    if (count >= block_from_) stop.wait();
    return stop.is_set();
  }

  std::vector<std::chrono::seconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  bool wait_for_waits(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return waits_.size() >= count; });
  }

 private:
  std::size_t block_from_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::seconds> waits_;
};

// Collects the reported states.
class Changes {
 public:
  // The callback captures this, so the Changes object must outlive every tunnel that uses the
  // callback.
  TunnelChangeCallback callback() {
    return [this](const TunnelState& state) {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
      changed_.notify_all();
    };
  }
  std::vector<TunnelState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  bool wait_for_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return states_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TunnelState> states_;
};

class TunnelTest : public ::testing::Test {
 protected:
  // The default sleeper never blocks, so a scripted run of failures plays out as fast as the
  // supervisor loops.
  void start(std::shared_ptr<RecordingSleeper> with = std::make_shared<RecordingSleeper>()) {
    sleeper = with;
    tunnel.emplace(start_tunnel_thread(kToken, 4567, changes.callback(),
                                       TunnelDependencies{service.factory(), sleeper}));
  }

  // Releases the handle; it must come back without waiting for anything but the thread.
  void release() {
    // The reset runs on another thread so that its duration can be bounded by kBound.
    auto done = std::async(std::launch::async, [this] { tunnel.reset(); });
    ASSERT_EQ(done.wait_for(kBound), std::future_status::ready) << "the tunnel did not stop";
    // After the release, every session and forwarder that the fake service opened must be closed
    // again.
    EXPECT_EQ(service.open_sessions(), 0);
    EXPECT_EQ(service.open_forwarders(), 0);
  }

  bool wait_for_connects(int count) {
    return service.wait_until([count](const auto& s) { return s.connects() >= count; }, kBound);
  }

  // A scripted attempt whose connect fails with this text and no causes.
  static FakeNgrokAttempt failing(std::string text) {
    FakeNgrokAttempt attempt;
    attempt.connect_error = NgrokError{std::move(text), {}};
    return attempt;
  }
  // A scripted attempt that goes online at url. Without an end, the forwarding stays open until
  // the release.
  static FakeNgrokAttempt online(std::string url, std::optional<NgrokForwardEnd> end = {}) {
    FakeNgrokAttempt attempt;
    attempt.url = std::move(url);
    attempt.end = std::move(end);
    return attempt;
  }

  // Members are destroyed in reverse order, so the tunnel goes first, while the service, the
  // callback target and the sleeper are still alive.
  FakeNgrokService service;
  Changes changes;
  std::shared_ptr<RecordingSleeper> sleeper;
  std::optional<Tunnel> tunnel;
};

TEST_F(TunnelTest, OnlineAtTheFirstAttemptReportsOnceAndReleasingClosesEverything) {
  // The address is reported without its trailing slashes.
  service.script({online("https://ab-12.ngrok-free.app//")});
  start();
  ASSERT_TRUE(changes.wait_for_count(1));
  ASSERT_TRUE(service.wait_until([](const auto& s) { return s.open_forwarders() == 1; }, kBound));
  EXPECT_EQ(tunnel_state(*tunnel), TunnelState(TunnelOnline{"https://ab-12.ngrok-free.app"}));

  EXPECT_EQ(service.authtokens(), std::vector<std::string>{kToken});
  ASSERT_EQ(service.infos().size(), 1u);
  EXPECT_EQ(service.infos()[0].name, "tallowmere");
  EXPECT_EQ(service.infos()[0].version, "0.1.7");
  EXPECT_EQ(service.targets(), std::vector<std::string>{"http://127.0.0.1:4567"});

  release();
  EXPECT_EQ(changes.states(),
            (std::vector<TunnelState>{TunnelOnline{"https://ab-12.ngrok-free.app"}}));
  EXPECT_EQ(service.connects(), 1);
  EXPECT_TRUE(sleeper->waits().empty());
}

// The wait doubles from 5 s on (5, 10, 20, 40). 80 is capped to 60, and every later wait stays at
// 60.
TEST_F(TunnelTest, WaitsDoubleFromFiveSecondsUpToSixty) {
  service.script(std::vector<FakeNgrokAttempt>(7, failing(kOffline)));
  start();
  ASSERT_TRUE(wait_for_connects(8));  // the eighth connection blocks
  EXPECT_EQ(sleeper->waits(),
            (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
  auto states = changes.states();
  // The 7 failures each report Failed and then Connecting, which makes 14 states. The first
  // Connecting is the starting state, so it is not reported.
  ASSERT_EQ(states.size(), 14u);
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(states[i], TunnelState(TunnelFailed{kOffline, true})) << i;
    } else {
      EXPECT_EQ(states[i], TunnelState(TunnelConnecting{})) << i;
    }
  }
  release();
}

// Five connects give the waits 5, 10, then 5 and 10 again, because the online attempt resets the
// doubling. The states run F, C, F, C, Online, Failed, so Online is at index 4.
TEST_F(TunnelTest, AnAttemptThatWentOnlineResetsTheWait) {
  service.script({failing(kOffline), failing(kOffline),
                  online("https://x.ngrok.app", NgrokForwardEnd{NgrokForwardEnd::Kind::Closed, ""}),
                  failing(kOffline)});
  start();
  ASSERT_TRUE(wait_for_connects(5));
  EXPECT_EQ(sleeper->waits(), (std::vector<std::chrono::seconds>{5s, 10s, 5s, 10s}));
  auto states = changes.states();
  // The closed forwarding counts as a failure and is retried.
  ASSERT_GE(states.size(), 6u);
  EXPECT_EQ(states[4], TunnelState(TunnelOnline{"https://x.ngrok.app"}));
  EXPECT_EQ(states[5], TunnelState(TunnelFailed{"the tunnel was closed by ngrok", true}));
  release();
}

TEST_F(TunnelTest, ARejectedAuthtokenStopsRetryingAndStaysOutOfTheState) {
  // The error text holds the token itself, so the test can check that it is masked before it is
  // stored.
  const std::string text = std::string("failed to connect session: The authtoken you specified ") +
                           "is not valid.\n\nYour authtoken: " + kToken + "\n\nerr_NGROK_107";
  service.script({failing(text)});
  start();
  ASSERT_TRUE(changes.wait_for_count(1));
  auto state = tunnel_state(*tunnel);
  ASSERT_TRUE(std::holds_alternative<TunnelFailed>(state));
  const auto& failed = std::get<TunnelFailed>(state);
  EXPECT_FALSE(failed.retrying);
  EXPECT_EQ(failed.error.find(kToken), std::string::npos) << failed.error;
  // The token is replaced by "***" in the stored error.
  EXPECT_NE(failed.error.find("Your authtoken: ***"), std::string::npos) << failed.error;
  EXPECT_EQ(tunnel_status_view(state, Language::English).reason,
            "ngrok did not accept the authtoken. Copy it again from your ngrok dashboard and "
            "save it here.");

  // A rejected token is not retried: there is one connect, no wait and a single state.
  release();
  EXPECT_EQ(service.connects(), 1);
  EXPECT_TRUE(sleeper->waits().empty());
  EXPECT_EQ(changes.states().size(), 1u);
}

// The starting state is already Connecting, so releasing during the connect reports nothing. The
// release must cancel the blocked connect exactly once.
TEST_F(TunnelTest, ReleasingWhileConnectingEndsAtOnceWithoutAState) {
  FakeNgrokAttempt blocking;
  blocking.connect_blocks = true;
  service.script({blocking});
  start();
  ASSERT_TRUE(wait_for_connects(1));
  release();
  EXPECT_EQ(service.cancels(), 1);
  EXPECT_TRUE(changes.states().empty());
  EXPECT_EQ(service.connects(), 1);
}

TEST_F(TunnelTest, ReleasingDuringTheWaitEndsWithoutAnotherAttempt) {
  service.script({failing(kOffline)});
  // With block_from 1, the first wait after the failure lasts until the release, so the release
  // always lands inside the wait.
  start(std::make_shared<RecordingSleeper>(1));
  ASSERT_TRUE(sleeper->wait_for_waits(1));
  release();
  EXPECT_EQ(service.connects(), 1);
  EXPECT_EQ(changes.states(), (std::vector<TunnelState>{TunnelFailed{kOffline, true}}));
}

TEST_F(TunnelTest, ReleasingDuringTheRealWaitEndsAtOnce) {
  service.script({failing(kOffline)});
  // Passing nullptr as the sleeper gives the supervisor's own timed wait. Its first wait is 5 s,
  // and the release must cut it short.
  sleeper = nullptr;
  tunnel.emplace(start_tunnel_thread(kToken, 4567, changes.callback(),
                                     TunnelDependencies{service.factory(), nullptr}));
  ASSERT_TRUE(changes.wait_for_count(1));
  release();  // well before the first 5 seconds are over on a quiet machine, never after 30
  EXPECT_EQ(service.connects(), 1);
}

// Heartbeats during the connect (nullopt, 20ms) change nothing, because nothing is online yet.
// Once online, 30ms keeps Online, the first nullopt reports Connecting, the second repeats it and
// is dropped, 25ms reports Online again and 26ms changes nothing. That makes three states.
TEST_F(TunnelTest, HeartbeatsMoveBetweenOnlineAndConnectingOnlyOnceOnline) {
  FakeNgrokAttempt attempt = online("https://hb.ngrok.app");
  attempt.heartbeats_while_connecting = {std::nullopt, 20ms};
  attempt.heartbeats = {30ms, std::nullopt, std::nullopt, 25ms, 26ms};
  service.script({attempt});
  start();
  ASSERT_TRUE(changes.wait_for_count(3));
  ASSERT_TRUE(service.wait_until([](const auto& s) { return s.open_forwarders() == 1; }, kBound));
  release();
  EXPECT_EQ(changes.states(),
            (std::vector<TunnelState>{TunnelOnline{"https://hb.ngrok.app"}, TunnelConnecting{},
                                      TunnelOnline{"https://hb.ngrok.app"}}));
}

TEST_F(TunnelTest, EveryWayAnAttemptEndsGivesItsText) {
  struct Case {
    FakeNgrokAttempt attempt;
    std::string text;
  };
  FakeNgrokAttempt with_causes;
  with_causes.connect_error = NgrokError{"failed to connect session", {"dns error", "no route"}};
  FakeNgrokAttempt no_endpoint;
  no_endpoint.forward_error = NgrokError{"ERR_NGROK_334 is already online", {}};
  // A connect error's causes are joined after its text with ": ". A forward error and the
  // TaskFailed and Error ends give their own text. A Closed end gives the fixed "the tunnel was
  // closed by ngrok".
  const std::vector<Case> cases = {
      {with_causes, "failed to connect session: dns error: no route"},
      {no_endpoint, "ERR_NGROK_334 is already online"},
      {online("https://a.ngrok.app", NgrokForwardEnd{NgrokForwardEnd::Kind::TaskFailed, "task"}),
       "task"},
      {online("https://a.ngrok.app", NgrokForwardEnd{NgrokForwardEnd::Kind::Error, "reset"}),
       "reset"},
      {online("https://a.ngrok.app", NgrokForwardEnd{NgrokForwardEnd::Kind::Closed, ""}),
       "the tunnel was closed by ngrok"},
  };
  for (const auto& c : cases) {
    // Each case gets its own service, so the scripts and counters of earlier cases cannot leak
    // into it. Port 1 is never connected to by the fake service.
    FakeNgrokService own;
    own.script({c.attempt});
    Changes seen;
    auto waits = std::make_shared<RecordingSleeper>(1);
    std::optional<Tunnel> running =
        start_tunnel_thread(kToken, 1, seen.callback(), TunnelDependencies{own.factory(), waits});
    // The failed attempt is followed by the first wait, which lasts until the release.
    ASSERT_TRUE(waits->wait_for_waits(1)) << c.text;
    EXPECT_EQ(tunnel_state(*running), TunnelState(TunnelFailed{c.text, true}));
    // Resetting ends the blocked first wait through the stop.
    running.reset();
  }
}

TEST_F(TunnelTest, AHelperThatCannotStartIsAStartFailure) {
  // Failing when the client is made and failing when it starts must look the same: one
  // non-retrying start failure and no connect at all.
  for (bool at_make : {true, false}) {
    FakeNgrokService own;
    if (at_make) {
      own.fail_make("Node.js was not found");
    } else {
      own.fail_start("Node.js was not found");
    }
    Changes seen;
    std::optional<Tunnel> running =
        start_tunnel_thread(kToken, 1, seen.callback(), TunnelDependencies{own.factory(), {}});
    ASSERT_TRUE(seen.wait_for_count(1));
    running.reset();
    EXPECT_EQ(seen.states(),
              (std::vector<TunnelState>{TunnelStartFailed{"Node.js was not found", false}}));
    EXPECT_EQ(own.connects(), 0);
    EXPECT_EQ(tunnel_status_view(seen.states()[0], Language::English).reason,
              "Could not start the tunnel: Node.js was not found");
  }
}

// Only a different state is reported. Setting the starting Connecting, a repeated Failed, and a
// heartbeat while nothing is online report nothing. Changing retrying or the error text counts as
// a change. set_tunnel_last_url reports nothing by itself, but the next heartbeat with a time
// reports Online with that address, and the one after it changes nothing.
TEST(TunnelState, OnlyChangesAreReported) {
  std::vector<TunnelState> seen;
  auto shared = make_tunnel_shared([&](const TunnelState& state) { seen.push_back(state); });
  set_tunnel_state(*shared, TunnelConnecting{});  // the state it starts in
  set_tunnel_state(*shared, TunnelFailed{"x", true});
  set_tunnel_state(*shared, TunnelFailed{"x", true});
  set_tunnel_state(*shared, TunnelFailed{"x", false});
  set_tunnel_state(*shared, TunnelFailed{"y", false});
  on_tunnel_heartbeat(*shared, std::nullopt);  // nothing is online: no change
  set_tunnel_last_url(*shared, "https://u.ngrok.app");
  on_tunnel_heartbeat(*shared, 10ms);
  on_tunnel_heartbeat(*shared, 12ms);
  EXPECT_EQ(seen, (std::vector<TunnelState>{TunnelFailed{"x", true}, TunnelFailed{"x", false},
                                            TunnelFailed{"y", false},
                                            TunnelOnline{"https://u.ngrok.app"}}));
}

}  // namespace
}  // namespace mirvel
