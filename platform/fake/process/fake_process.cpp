#include "process/fake_process.h"

#include <fstream>

namespace mirvel::platform::fake {
namespace {

class FakeChild final : public ChildProcess {
 public:
  explicit FakeChild(std::shared_ptr<FakeChildState> state) : state_(std::move(state)) {}
  ~FakeChild() override { kill_and_wait(); }
  std::int64_t pid() const override { return 4242; }
  IoResult<std::optional<ExitStatus>> try_wait() override {
    std::lock_guard lock(state_->mutex);
    return state_->status;
  }
  void kill_and_wait() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->status) {
      state_->killed = true;
      state_->status = ExitStatus{true, 9};
    }
  }

 private:
  std::shared_ptr<FakeChildState> state_;
};

}  // namespace

IoResult<std::unique_ptr<ChildProcess>> FakeSpawner::spawn(const SpawnOptions& options) {
  std::lock_guard lock(mutex_);
  spawned_.push_back(options);
  if (fail_) {
    auto text = std::move(*fail_);
    fail_.reset();
    return io_error(std::move(text));
  }
  std::ofstream log(options.log_file, std::ios::binary | std::ios::trunc);
  auto state = std::make_shared<FakeChildState>();
  if (exit_) {
    log << exit_->second;
    state->status = exit_->first;
    exit_.reset();
  } else {
    log << running_log_;
  }
  children_.push_back(state);
  return std::unique_ptr<ChildProcess>(new FakeChild(state));
}

void FakeSpawner::fail_next(std::string text) {
  std::lock_guard lock(mutex_);
  fail_ = std::move(text);
}

void FakeSpawner::exit_next(ExitStatus status, std::string log_text) {
  std::lock_guard lock(mutex_);
  exit_ = std::make_pair(status, std::move(log_text));
}

void FakeSpawner::set_running_log(std::string log_text) {
  std::lock_guard lock(mutex_);
  running_log_ = std::move(log_text);
}

std::vector<SpawnOptions> FakeSpawner::spawned() const {
  std::lock_guard lock(mutex_);
  return spawned_;
}

std::vector<std::shared_ptr<FakeChildState>> FakeSpawner::children() const {
  std::lock_guard lock(mutex_);
  return children_;
}

}  // namespace mirvel::platform::fake
