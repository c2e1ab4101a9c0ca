#include "core/runtime/runtime.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace mirvel::runtime {

namespace {

// Tasks here block where they wait (the HTTP client is synchronous, a download runs for
// minutes), so even a small machine gets enough task threads that a few waiting tasks never
// hold up the next dictation or command. Idle threads cost next to nothing.
std::size_t task_threads(std::size_t asked) {
  if (asked > 0) return asked;
  return std::max<std::size_t>(16, std::thread::hardware_concurrency());
}

}  // namespace

std::string JoinError::text() const {
  if (kind == Kind::Cancelled) return "task was cancelled";
  return detail.empty() ? "task panicked" : "task panicked: " + detail;
}

struct Runtime::Pools {
  Pools(std::size_t tasks_threads, std::size_t blocking_threads)
      : tasks(tasks_threads), blocking(blocking_threads) {}
  asio::thread_pool tasks;
  asio::thread_pool blocking;
};

Runtime::Runtime(Options options)
    : pools_(std::make_unique<Pools>(task_threads(options.workers),
                                     std::max<std::size_t>(1, options.blocking))) {}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::post(Pool pool, std::function<void()> job) {
  asio::post(pool == Pool::Tasks ? pools_->tasks : pools_->blocking, std::move(job));
}

void Runtime::run_after(std::chrono::steady_clock::duration delay, std::function<void()> work) {
  auto timer = std::make_shared<asio::steady_timer>(pools_->tasks.get_executor(), delay);
  timer->async_wait([timer, work = std::move(work)](const std::error_code& error) {
    if (!error) work();
  });
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  pools_->tasks.stop();
  pools_->blocking.stop();
  pools_->tasks.join();
  pools_->blocking.join();
}

}  // namespace mirvel::runtime
