#include "ngrok/fake_ngrok.h"

#include <memory>
#include <utility>

namespace mirvel::platform::fake {

namespace {
NgrokError cancelled_error() {
  return NgrokError{"cancelled", {}};
}
}  // namespace

// What one client shares with its connections and endpoints.
struct FakeClientState {
  FakeNgrokService* service = nullptr;
  bool cancelled = false;  // under the service's mutex
};

class FakeNgrokForwarder final : public NgrokForwarder {
 public:
  FakeNgrokForwarder(std::shared_ptr<FakeClientState> client, FakeNgrokAttempt attempt,
                     NgrokHeartbeat heartbeat)
      : client_(std::move(client)),
        attempt_(std::move(attempt)),
        heartbeat_(std::move(heartbeat)) {}
  ~FakeNgrokForwarder() override {
    FakeNgrokService& service = *client_->service;
    std::lock_guard lock(service.mutex_);
    --service.open_forwarders_;
    service.changed_.notify_all();
  }

  std::string url() const override { return attempt_.url; }

  NgrokForwardEnd wait() override {
    for (const auto& beat : attempt_.heartbeats) heartbeat_(beat);
    if (attempt_.end) return *attempt_.end;
    FakeNgrokService& service = *client_->service;
    std::unique_lock lock(service.mutex_);
    service.changed_.wait(lock, [this] { return client_->cancelled; });
    return NgrokForwardEnd{NgrokForwardEnd::Kind::Error, "cancelled"};
  }

 private:
  std::shared_ptr<FakeClientState> client_;
  FakeNgrokAttempt attempt_;
  NgrokHeartbeat heartbeat_;
};

class FakeNgrokSession final : public NgrokSession {
 public:
  FakeNgrokSession(std::shared_ptr<FakeClientState> client, FakeNgrokAttempt attempt,
                   NgrokHeartbeat heartbeat)
      : client_(std::move(client)),
        attempt_(std::move(attempt)),
        heartbeat_(std::move(heartbeat)) {}
  ~FakeNgrokSession() override {
    FakeNgrokService& service = *client_->service;
    std::lock_guard lock(service.mutex_);
    --service.open_sessions_;
    service.changed_.notify_all();
  }

  NgrokResult<std::unique_ptr<NgrokForwarder>> forward_http(const std::string& target) override {
    FakeNgrokService& service = *client_->service;
    {
      std::lock_guard lock(service.mutex_);
      service.targets_.push_back(target);
      if (client_->cancelled) return tl::unexpected(cancelled_error());
      if (attempt_.forward_error) return tl::unexpected(*attempt_.forward_error);
      ++service.open_forwarders_;
      service.changed_.notify_all();
    }
    return std::make_unique<FakeNgrokForwarder>(client_, attempt_, heartbeat_);
  }

 private:
  std::shared_ptr<FakeClientState> client_;
  FakeNgrokAttempt attempt_;
  NgrokHeartbeat heartbeat_;
};

class FakeNgrokClient final : public NgrokClient {
 public:
  explicit FakeNgrokClient(FakeNgrokService& service)
      : state_(std::make_shared<FakeClientState>()) {
    state_->service = &service;
  }

  IoResult<void> start() override {
    FakeNgrokService& service = *state_->service;
    std::lock_guard lock(service.mutex_);
    if (service.fail_start_) {
      std::string text = std::move(*service.fail_start_);
      service.fail_start_.reset();
      return io_error(std::move(text));
    }
    return {};
  }

  NgrokResult<std::unique_ptr<NgrokSession>> connect(const std::string& authtoken,
                                                     const NgrokClientInfo& info,
                                                     NgrokHeartbeat on_heartbeat) override {
    FakeNgrokService& service = *state_->service;
    FakeNgrokAttempt attempt;
    {
      std::unique_lock lock(service.mutex_);
      ++service.connects_;
      service.authtokens_.push_back(authtoken);
      service.infos_.push_back(info);
      service.changed_.notify_all();
      if (service.script_.empty()) {
        attempt.connect_blocks = true;
      } else {
        attempt = std::move(service.script_.front());
        service.script_.pop_front();
      }
    }
    for (const auto& beat : attempt.heartbeats_while_connecting) on_heartbeat(beat);
    std::unique_lock lock(service.mutex_);
    if (attempt.connect_blocks) service.changed_.wait(lock, [this] { return state_->cancelled; });
    if (state_->cancelled) return tl::unexpected(cancelled_error());
    if (attempt.connect_error) return tl::unexpected(*attempt.connect_error);
    ++service.open_sessions_;
    service.changed_.notify_all();
    return std::make_unique<FakeNgrokSession>(state_, std::move(attempt), std::move(on_heartbeat));
  }

  void cancel() override {
    FakeNgrokService& service = *state_->service;
    std::lock_guard lock(service.mutex_);
    state_->cancelled = true;
    ++service.cancels_;
    service.changed_.notify_all();
  }

 private:
  std::shared_ptr<FakeClientState> state_;
};

void FakeNgrokService::script(std::vector<FakeNgrokAttempt> attempts) {
  std::lock_guard lock(mutex_);
  for (auto& attempt : attempts) script_.push_back(std::move(attempt));
}

void FakeNgrokService::fail_make(std::string text) {
  std::lock_guard lock(mutex_);
  fail_make_ = std::move(text);
}

void FakeNgrokService::fail_start(std::string text) {
  std::lock_guard lock(mutex_);
  fail_start_ = std::move(text);
}

NgrokClientFactory FakeNgrokService::factory() {
  return [this]() -> IoResult<std::unique_ptr<NgrokClient>> {
    std::lock_guard lock(mutex_);
    if (fail_make_) {
      std::string text = std::move(*fail_make_);
      fail_make_.reset();
      return io_error(std::move(text));
    }
    ++clients_made_;
    changed_.notify_all();
    return std::unique_ptr<NgrokClient>(std::make_unique<FakeNgrokClient>(*this));
  };
}

#define MIRVEL_FAKE_NGROK_GETTER(type, name) \
  type FakeNgrokService::name() const {      \
    std::lock_guard lock(mutex_);            \
    return name##_;                          \
  }
MIRVEL_FAKE_NGROK_GETTER(int, clients_made)
MIRVEL_FAKE_NGROK_GETTER(int, connects)
MIRVEL_FAKE_NGROK_GETTER(int, open_sessions)
MIRVEL_FAKE_NGROK_GETTER(int, open_forwarders)
MIRVEL_FAKE_NGROK_GETTER(int, cancels)
MIRVEL_FAKE_NGROK_GETTER(std::vector<std::string>, authtokens)
MIRVEL_FAKE_NGROK_GETTER(std::vector<NgrokClientInfo>, infos)
MIRVEL_FAKE_NGROK_GETTER(std::vector<std::string>, targets)
#undef MIRVEL_FAKE_NGROK_GETTER

bool FakeNgrokService::wait_until(const std::function<bool(const FakeNgrokService&)>& condition,
                                  std::chrono::milliseconds bound) {
  // The condition reads through the getters, which take the lock themselves.
  // A change between the check and the wait is caught by the next short wait.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace mirvel::platform::fake
