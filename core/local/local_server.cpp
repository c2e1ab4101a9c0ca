// A start holds the process lock through the readiness wait, so a second start of the same
// server waits and then finds it running instead of launching another process. A stop does
// not wait for that: it raises a flag the wait looks at, so turning local transcription off
// never hangs on a server that is still coming up.
#include "core/local/local_server.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "core/i18n.h"
#include "core/unicode.h"
#include "mirvel/platform/tcp.h"

namespace mirvel::local {
namespace fs = std::filesystem;

namespace {

// Invalid UTF-8 sequences become U+FFFD, byte by byte.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four. A continuation byte or 0xF8 and up gives 0, so it is replaced. For example, a
    // lone 0x80 gives (0x80 >> 5) == 4, which matches no pattern.
    std::size_t length = byte < 0x80         ? 1
                         : (byte >> 5) == 6  ? 2
                         : (byte >> 4) == 14 ? 3
                         : (byte >> 3) == 30 ? 4
                                             : 0;
    // The whole sequence must fit and pass is_valid_utf8. Otherwise only the lead byte is replaced
    // and the scan resumes at the next byte, so a cut-off "E2 82" at the end becomes two U+FFFD.
    if (length > 0 && i + length <= bytes.size() &&
        unicode::is_valid_utf8(bytes.substr(i, length))) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// is_card_refusal recognises a card refusal by this exact prefix on the error's source text, so
// start and that check must keep using this one constant.
constexpr std::string_view kCardRefusal = "it did not confirm that it uses the graphics card: ";
// The lines whisper.cpp writes about the graphics backend it picks for the model.
constexpr std::string_view kGpuBackendLine = "whisper_backend_init_gpu: ";

// The whole file, or why it cannot be read.
Result<std::string> read_whole_file(const fs::path& path) {
  // Binary mode keeps the log's bytes unchanged; valid_utf8 does any cleaning afterwards.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return fail_message("its log " + path_display_text(path) +
                        " cannot be read: " + std::generic_category().message(errno));
  }
  std::string bytes;
  char buffer[8192];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  // A zero-byte read ends the loop both at end of file and on error; ferror tells the two apart,
  // and errno is taken before fclose can change it.
  int error = std::ferror(file) != 0 ? errno : 0;
  std::fclose(file);
  if (error != 0) {
    return fail_message("its log " + path_display_text(path) +
                        " cannot be read: " + std::generic_category().message(error));
  }
  return bytes;
}

// The failure start reports when the stop count changed during its readiness wait.
Error stopped_error() {
  return localized_with_source(Error::localized("err.local.did_not_start"),
                               Error::message("it was stopped while starting"));
}

}  // namespace

ServerEnvironment ServerEnvironment::system() {
  ServerEnvironment env;
  env.spawner = platform::system_process_spawner();
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  env.probe = [](std::uint16_t port) { return platform::try_connect_loopback(port, 200); };
  env.pick_port = []() -> Result<std::uint16_t> {
    auto listener = platform::TcpListener::bind_loopback(0, 1);
    if (!listener) return fail_message(listener.error().text);
    return listener->port();  // closed on return; the server binds it next
  };
  // Computed once here; start passes it as the server's "-t" argument.
  env.threads = physical_core_count();
  return env;
}

std::string inference_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/inference";
}

unsigned thread_count(std::optional<unsigned> physical_cores,
                      std::optional<unsigned> logical_processors) {
  // With only logical processors known, 12 gives 6 and 1 gives max(1, 0) = 1. A physical count
  // overrides it, except 0, which counts as unknown. Either way the result is capped: 16 physical
  // cores give 8.
  unsigned count = logical_processors ? std::max(1u, *logical_processors / 2) : 1u;
  if (physical_cores && *physical_cores > 0) count = *physical_cores;
  return std::min(count, 8u);
}

unsigned physical_core_count() {
  return thread_count(platform::physical_core_count_of_system(),
                      platform::logical_processor_count_of_system());
}

std::string server_log_tail(const fs::path& log_file) {
  // A log that cannot be read has no tail to show.
  auto bytes = read_whole_file(log_file);
  std::string text = bytes ? valid_utf8(*bytes) : std::string();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "<=" also takes a last line that has no newline. Empty text yields one empty line, which is
  // then dropped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto line = unicode::trim_white_space(std::string_view(text).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  std::string tail;
  // Keeps at most the last four lines: "a\n\n b \nc" gives "a | b | c".
  std::size_t first = lines.size() > 4 ? lines.size() - 4 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!tail.empty()) tail += " | ";
    tail += lines[i];
  }
  return tail;
}

std::string exit_status_text(const platform::ExitStatus& status) {
  if (status.signalled) return "signal: " + std::to_string(status.value);
  auto code = static_cast<std::uint32_t>(status.value);
  // Codes with bit 31 set print in hexadecimal, e.g. a value of -1 gives "exit code: 0xffffffff".
  if (code & 0x80000000u) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", code);
    return std::string("exit code: ") + buffer;
  }
  return "exit code: " + std::to_string(code);
}

std::optional<std::string> card_backend_refusal(const fs::path& log_file) {
  auto bytes = read_whole_file(log_file);
  // An unreadable log counts as a refusal and carries the read error's text.
  if (!bytes) return bytes.error().text();
  std::string text = valid_utf8(*bytes);
  bool used = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line =
        unicode::trim_white_space(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.substr(0, kGpuBackendLine.size()) != kGpuBackendLine) continue;
    std::string_view said = line.substr(kGpuBackendLine.size());
    // "no GPU found", or a backend named but not started: the model is on the processor.
    if (said == "no GPU found" || said.substr(0, 21) == "failed to initialize ") {
      return std::string(line);
    }
    // Needs "using " (6 characters), a name, and " backend" (8 characters). The size must exceed
    // 14, so "using CUDA backend" counts but "using  backend" does not.
    if (said.substr(0, 6) == "using " && said.size() > 14 &&
        said.substr(said.size() - 8) == " backend") {
      used = true;
    }
  }
  if (used) return std::nullopt;
  return "its log names no graphics backend";
}

bool is_card_refusal(const Error& error) {
  const Error* source = error.source();
  // Only a plain message source (no localized key) starting with kCardRefusal matches, which is
  // the form start builds after its card check.
  return source != nullptr && source->localized_key() == nullptr &&
         source->text().rfind(kCardRefusal, 0) == 0;
}

LocalServer::LocalServer(fs::path engine_dir, fs::path model_file, fs::path log_file,
                         ServerEnvironment environment,
                         std::vector<std::pair<std::string, std::string>> variables,
                         bool needs_card)
    : engine_dir_(std::move(engine_dir)),
      model_file_(std::move(model_file)),
      log_file_(std::move(log_file)),
      env_(std::move(environment)),
      variables_(std::move(variables)),
      needs_card_(needs_card) {}

LocalServer::~LocalServer() {
  // Stopping here keeps the child process from outliving its owner.
  stop();
}

Result<std::string> LocalServer::start() {
  // The stop count is taken before the lock. A stop that arrives while this start is queued behind
  // another start still makes this start give up in its wait loop, unless it finds a running
  // server first.
  const std::uint64_t stops = stops_.load();
  start_stops_.store(stops);
  std::lock_guard lock(process_mutex_);
  // A live process is reused: its URL comes back without a second spawn.
  if (running_locked()) return inference_url(running_->port);
  // A process that has ended, or whose state cannot be read, is reaped and dropped before a fresh
  // start.
  if (running_) {
    running_->child->kill_and_wait();
    running_.reset();
  }

  ASSIGN_OR_RETURN(std::uint16_t port, env_.pick_port());

  std::error_code error;
  fs::path exe = engine_dir_ / std::string(kServerProgram);
  // Checked before spawning so a missing program or model gives its own localized error. The
  // error_code overload turns a failed query into "not a file" instead of an exception.
  if (!fs::is_regular_file(exe, error)) {
    return fail(localized_arg_path(Error::localized("err.local.no_engine"), exe));
  }
  if (!fs::is_regular_file(model_file_, error)) {
    return fail(localized_arg_path(Error::localized("err.local.no_model"), model_file_));
  }

  platform::SpawnOptions options;
  options.program = exe;
  options.args = {"--host", "127.0.0.1",          "--port", std::to_string(port),
                  "-m",     model_file_.string(), "-t",     std::to_string(env_.threads)};
  options.working_dir = exe.parent_path();
  options.log_file = log_file_;
  options.environment = variables_;
  auto spawned = env_.spawner->spawn(options);
  if (!spawned) {
    return fail(localized_with_source(Error::localized("err.local.did_not_start"),
                                      Error::message(spawned.error())));
  }
  std::unique_ptr<platform::ChildProcess> child = std::move(*spawned);

  auto deadline = env_.now() + kReadinessTimeout;
  // Each pass checks, in order, whether the child exited, whether a stop came, whether the port
  // answers, and the deadline, then sleeps 100 ms. So a stop is noticed within one probe and one
  // pause.
  for (;;) {
    auto ended = child->try_wait();
    if (ended && *ended) {
      child->kill_and_wait();
      return fail(
          localized_with_source(Error::localized("err.local.did_not_start"),
                                Error::message("it exited with " + exit_status_text(**ended) +
                                               ": " + server_log_tail(log_file_))));
    }
    if (stops_.load() != stops) {
      child->kill_and_wait();
      return fail(stopped_error());
    }
    if (env_.probe(port)) break;
    // The deadline is checked after the probe, so a server that answers at the last moment still
    // counts as started.
    if (env_.now() >= deadline) {
      child->kill_and_wait();
      return fail(localized_with_source(
          Error::localized("err.local.did_not_start"),
          Error::message("no answer after " + std::to_string(kReadinessTimeout.count()) +
                         " s: " + server_log_tail(log_file_))));
    }
    env_.sleep(std::chrono::milliseconds(100));
  }
  // The server loads the model before it listens, so by now its log says which backend
  // holds the model; a graphics-card build that ended up on the processor is no card start.
  if (needs_card_) {
    // The child is still alive here; a refusal kills it so a processor-only server is never kept
    // for a card start.
    if (auto refusal = card_backend_refusal(log_file_)) {
      child->kill_and_wait();
      return fail(localized_with_source(Error::localized("err.local.did_not_start"),
                                        Error::message(std::string(kCardRefusal) + *refusal)));
    }
  }
  // Stored only after every check, under the lock, so is_running sees either no server or a ready
  // one.
  running_ = Running{std::move(child), port};
  return inference_url(port);
}

bool LocalServer::running_locked() {
  if (!running_) return false;
  auto ended = running_->child->try_wait();
  // A failed try_wait counts as not running.
  return ended && !*ended;
}

bool LocalServer::is_running() {
  std::lock_guard lock(process_mutex_);
  return running_locked();
}

bool LocalServer::is_running_now() {
  // A start can hold the lock for up to the readiness time-out; try_to_lock returns false at once
  // instead of blocking the caller.
  std::unique_lock lock(process_mutex_, std::try_to_lock);
  return lock.owns_lock() && running_locked();
}

void LocalServer::stop() {
  // Incremented before locking. A start in its readiness wait holds the lock and releases it only
  // after seeing this changed count, so this stop then gets the lock soon after.
  stops_.fetch_add(1);
  std::optional<Running> running;
  {
    std::lock_guard lock(process_mutex_);
    // The process is taken out under the lock and killed after releasing it, so other callers are
    // not blocked during kill_and_wait.
    running.swap(running_);
  }
  if (running) running->child->kill_and_wait();
}

std::optional<std::uint16_t> LocalServer::port() {
  std::lock_guard lock(process_mutex_);
  if (!running_) return std::nullopt;
  return running_->port;
}

}  // namespace mirvel::local
