// A spawner for tests: it records what it was asked to start and hands out children that
// run until the test ends them, or that have ended from the start.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirvel/platform/child_process.h"

namespace mirvel::platform::fake {

struct FakeChildState {
  std::mutex mutex;
  std::optional<ExitStatus> status;
  bool killed = false;
};

class FakeSpawner final : public ProcessSpawner {
 public:
  IoResult<std::unique_ptr<ChildProcess>> spawn(const SpawnOptions& options) override;

  // What the next spawns do: fail with a text, or give a child that has already ended.
  void fail_next(std::string text);
  void exit_next(ExitStatus status, std::string log_text);
  // What every later child that keeps running writes to its log (a started server's lines).
  void set_running_log(std::string log_text);

  std::vector<SpawnOptions> spawned() const;
  // The children started so far, in order.
  std::vector<std::shared_ptr<FakeChildState>> children() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> fail_;
  std::optional<std::pair<ExitStatus, std::string>> exit_;
  std::string running_log_;
  std::vector<SpawnOptions> spawned_;
  std::vector<std::shared_ptr<FakeChildState>> children_;
};

}  // namespace mirvel::platform::fake
