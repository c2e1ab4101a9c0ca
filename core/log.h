// The program's one diagnostic record: every line goes to standard error and, once the
// log file has been named, is appended to voice.log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirvel {

// Writes "[" + milliseconds since the Unix epoch + "] " + message + "\n". Callable from
// any thread at any time; never fails towards the caller.
void write_log_line(std::string_view message);

// Names the log file (the data folder joined with "voice.log"). A file larger than
// 2,000,000 bytes is deleted first. Only the first call takes effect.
void init_log_file(const std::filesystem::path& path);

// Largest voice.log kept at start; a larger one starts afresh.
inline constexpr std::uintmax_t kMaxLogBytes = 2'000'000;

// One log: the set-once path slot and the line writer. The program has one (behind
// write_log_line and init_log_file); tests make their own.
class LogWriter {
 public:
  LogWriter() = default;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  ~LogWriter();

  void write(std::string_view message) const;
  void write_at(std::chrono::system_clock::time_point now, std::string_view message) const;
  void init_file(const std::filesystem::path& path);

 private:
  std::atomic<const std::filesystem::path*> path_{nullptr};
};

// The whole line for a message at a given time (a time before the epoch counts as 0).
std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view message);

}  // namespace mirvel
