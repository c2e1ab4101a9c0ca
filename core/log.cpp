#include "core/log.h"

#include <cstdio>
#include <system_error>

namespace mirvel {

namespace {

void append_to_file(const std::filesystem::path& path, const std::string& line) {
  // Opened and closed for every line so no handle stays open and nothing is buffered
  // past the call. Append mode with one unbuffered write makes each whole line land at
  // the end, so lines from several threads never interleave.
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return;  // the line still went to standard error
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

LogWriter& process_log() {
  static LogWriter* log = new LogWriter();  // lives until the process ends, for late threads
  return *log;
}

}  // namespace

LogWriter::~LogWriter() {
  delete path_.load();
}

std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view message) {
  auto since_epoch = now.time_since_epoch();
  long long ms = since_epoch.count() < 0
                     ? 0
                     : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  std::string line = "[" + std::to_string(ms) + "] ";
  line.append(message);
  line.push_back('\n');
  return line;
}

void LogWriter::write(std::string_view message) const {
  write_at(std::chrono::system_clock::now(), message);
}

void LogWriter::write_at(std::chrono::system_clock::time_point now,
                         std::string_view message) const {
  const std::string line = format_log_line(now, message);
  // A refused write to standard error is ignored so that it never keeps the line from the
  // file; stderr is unbuffered, so the line goes out in one piece.
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (const std::filesystem::path* path = path_.load(std::memory_order_acquire)) {
    append_to_file(*path, line);
  }
}

void LogWriter::init_file(const std::filesystem::path& path) {
  if (path_.load(std::memory_order_acquire) != nullptr) return;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxLogBytes) std::filesystem::remove(path, ec);
  const std::filesystem::path* expected = nullptr;
  auto* fresh = new std::filesystem::path(path);
  if (!path_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

void write_log_line(std::string_view message) {
  process_log().write(message);
}

void init_log_file(const std::filesystem::path& path) {
  process_log().init_file(path);
}

}  // namespace mirvel
