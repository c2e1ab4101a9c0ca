// The local speech server process: a free loopback port, the thread count, the command
// line, the wait until the server answers, the texts when it does not, and stopping it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "mirvel/platform/child_process.h"

namespace mirvel::local {

// The file name of the server program in an engine folder.
inline constexpr std::string_view kServerProgram = "whisper-server";
inline constexpr std::chrono::seconds kReadinessTimeout{60};

// What a server start depends on; tests replace the clock, the probe and the spawner.
struct ServerEnvironment {
  std::shared_ptr<platform::ProcessSpawner> spawner;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // A connection to 127.0.0.1:port within 200 ms.
  std::function<bool(std::uint16_t)> probe;
  // A port that was free a moment ago.
  std::function<Result<std::uint16_t>()> pick_port;
  unsigned threads = 1;

  // The real ones.
  static ServerEnvironment system();
};

// "http://127.0.0.1:{port}/inference"
std::string inference_url(std::uint16_t port);

// Half the logical processors (at least 1; 1 when unknown) unless the physical cores are
// known, capped at 8.
unsigned thread_count(std::optional<unsigned> physical_cores,
                      std::optional<unsigned> logical_processors);
unsigned physical_core_count();

// The last four non-empty, trimmed lines of the log joined with " | "; empty when unreadable.
std::string server_log_tail(const std::filesystem::path& log_file);

// "exit code: 1" ("0x" and hexadecimal when bit 31 is set), or "signal: 9".
std::string exit_status_text(const platform::ExitStatus& status);

// whisper.cpp's graphics-card build quietly runs on the processor when it finds no device
// it can use. What it wrote while loading the model tells: nothing when it took the card's
// backend, else why it did not (its "no GPU found" or failed start, or that the log cannot
// be read or names no backend).
std::optional<std::string> card_backend_refusal(const std::filesystem::path& log_file);

// The start failure of a graphics-card server that answered without the card.
bool is_card_refusal(const Error& error);

// One configured server; shared by the engine's slot and the transcribers handed it.
class LocalServer {
 public:
  // `variables` are set in the server's environment (the graphics-card build is told which
  // device to use). A server that `needs_card` counts as started only once its log shows
  // that it runs on the card.
  LocalServer(std::filesystem::path engine_dir, std::filesystem::path model_file,
              std::filesystem::path log_file, ServerEnvironment environment,
              std::vector<std::pair<std::string, std::string>> variables = {},
              bool needs_card = false);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Starts the process unless it runs, waits until it answers, and gives its address.
  // Blocks for up to the readiness time-out; only ever call it on a blocking worker.
  Result<std::string> start();
  // A process is present and has not ended. Waits for a start in progress.
  bool is_running();
  // The same without waiting: a server still coming up counts as not running. For displays
  // asked from the main thread.
  bool is_running_now();
  // Ends the process, if any, and a start still waiting for readiness (it gives up within
  // one probe interval and reports the stop). A later start starts afresh.
  void stop();
  // Makes a start still waiting for readiness give up (it reports the stop); a running
  // process and later starts are not affected.
  void cancel_start() { stops_.fetch_add(1); }
  // A stop came after the latest start began.
  bool was_stopped() const { return stops_.load() != start_stops_.load(); }

  const std::filesystem::path& engine_dir() const { return engine_dir_; }
  const std::filesystem::path& model_file() const { return model_file_; }
  const std::vector<std::pair<std::string, std::string>>& variables() const { return variables_; }
  // The port of the running process (tests).
  std::optional<std::uint16_t> port();

 private:
  struct Running {
    std::unique_ptr<platform::ChildProcess> child;
    std::uint16_t port = 0;
  };

  // A process is present and has not ended; the process lock is held.
  bool running_locked();

  const std::filesystem::path engine_dir_;
  const std::filesystem::path model_file_;
  const std::filesystem::path log_file_;
  ServerEnvironment env_;
  const std::vector<std::pair<std::string, std::string>> variables_;
  const bool needs_card_;
  std::mutex process_mutex_;
  std::optional<Running> running_;
  std::atomic<std::uint64_t> stops_{0};        // stops so far
  std::atomic<std::uint64_t> start_stops_{0};  // stops seen when the latest start began
};

}  // namespace mirvel::local
