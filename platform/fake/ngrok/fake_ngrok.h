// An ngrok service for tests, in-process: every service connection follows the next
// scripted attempt (a connection or endpoint failure, heartbeats, how the forwarding ends,
// or an operation that blocks until the client is cancelled), and the service records what
// it was asked and how many connections and endpoints are still open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirvel/platform/ngrok.h"

namespace mirvel::platform::fake {

using FakeHeartbeat = std::optional<std::chrono::milliseconds>;  // none: missed

struct FakeNgrokAttempt {
  std::optional<NgrokError> connect_error;  // the connection fails
  bool connect_blocks = false;              // connecting waits until the client is cancelled
  std::vector<FakeHeartbeat> heartbeats_while_connecting;  // delivered before connect returns
  std::optional<NgrokError> forward_error;                 // the endpoint cannot be created
  std::string url = "https://fake.ngrok.app";
  std::vector<FakeHeartbeat> heartbeats;  // delivered while forwarding, before it ends
  std::optional<NgrokForwardEnd> end;     // none: forwarding lasts until the client is cancelled
};

class FakeNgrokService {
 public:
  // The attempts of the next connections, in order; a connection beyond the script blocks
  // until its client is cancelled.
  void script(std::vector<FakeNgrokAttempt> attempts);
  // The next client fails to be made, or to start, with the text.
  void fail_make(std::string text);
  void fail_start(std::string text);

  // Makes clients of this service; the service must outlive them.
  NgrokClientFactory factory();

  int clients_made() const;
  int connects() const;
  int open_sessions() const;
  int open_forwarders() const;
  int cancels() const;
  std::vector<std::string> authtokens() const;
  std::vector<NgrokClientInfo> infos() const;
  std::vector<std::string> targets() const;

  // Waits (at most `bound`) until the condition over the service holds; true when it does.
  bool wait_until(const std::function<bool(const FakeNgrokService&)>& condition,
                  std::chrono::milliseconds bound);

 private:
  friend class FakeNgrokClient;
  friend class FakeNgrokSession;
  friend class FakeNgrokForwarder;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FakeNgrokAttempt> script_;
  std::optional<std::string> fail_make_;
  std::optional<std::string> fail_start_;
  int clients_made_ = 0;
  int connects_ = 0;
  int open_sessions_ = 0;
  int open_forwarders_ = 0;
  int cancels_ = 0;
  std::vector<std::string> authtokens_;
  std::vector<NgrokClientInfo> infos_;
  std::vector<std::string> targets_;
};

}  // namespace mirvel::platform::fake
