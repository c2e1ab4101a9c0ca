/*
 * Checks how log lines are formatted and where LogWriter sends them. Every line goes to standard
 * error, and also to the file once init_file has set one. These tests cover the size rule applied
 * when the file is opened, the first path being kept when init_file is called again, quiet failure
 * when the file can't be opened, and whole lines under concurrent writers.
 */
#include "core/log.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/test_support.h"

namespace mirvel {
namespace {

using test::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(Log, LineFormat) {
  using namespace std::chrono;
  // The stamp is whole milliseconds since the epoch, so 1700000000123 ms is written as
  // "[1700000000123]".
  EXPECT_EQ(format_log_line(system_clock::time_point(milliseconds(1700000000123)), "hotkey: down"),
            "[1700000000123] hotkey: down\n");
  // 1999 microseconds truncate down to 1 millisecond, not round up to 2.
  EXPECT_EQ(format_log_line(system_clock::time_point(microseconds(1999)), "x"), "[1] x\n");
  // A time 24 hours before the epoch is clamped to 0 rather than written as a negative number.
  EXPECT_EQ(format_log_line(system_clock::time_point(-hours(24)), "before 1970"),
            "[0] before 1970\n");
  // A newline inside the message is kept as is, and one more is appended at the end.
  EXPECT_EQ(format_log_line(system_clock::time_point(), "a\nb"), "[0] a\nb\n");
}

TEST(Log, LinesBeforeTheFileIsSetGoOnlyToStandardError) {
  TempDir dir;
  LogWriter log;
  testing::internal::CaptureStderr();
  log.write("early line");
  log.init_file(dir / "voice.log");
  log.write("later line");
  std::string err = testing::internal::GetCapturedStderr();
  // Both lines reach standard error, but only the line written after init_file reaches the file.
  EXPECT_THAT(err, MatchesRegex("\\[[0-9]+\\] early line\n\\[[0-9]+\\] later line\n"));
  EXPECT_THAT(test::read_file(dir / "voice.log"), MatchesRegex("\\[[0-9]+\\] later line\n"));
}

TEST(Log, SizeRuleAtStart) {
  struct Case {
    std::size_t size;
    bool kept;
  } cases[] = {{2'000'000, true}, {2'000'001, false}};
  for (const auto& c : cases) {
    TempDir dir;
    test::write_file(dir / "voice.log", std::string(c.size, 'x'));
    LogWriter log;
    log.init_file(dir / "voice.log");
    testing::internal::CaptureStderr();
    log.write("next");
    testing::internal::GetCapturedStderr();
    std::string text = test::read_file(dir / "voice.log");
    if (c.kept) {
      // The +12 accounts for the real stamp: "[0] next\n" is 9 bytes, and a current 13-digit
      // millisecond stamp adds 12 digits, as in "[1700000000123] next\n", which is 21 bytes.
      EXPECT_EQ(text.size(), c.size + format_log_line({}, "next").size() + 12) << c.size;
      EXPECT_EQ(text.substr(0, 3), "xxx");
    } else {
      EXPECT_THAT(text, MatchesRegex("\\[[0-9]+\\] next\n")) << c.size;
    }
  }
}

TEST(Log, SecondInitKeepsTheFirstPathAndFailuresStayQuiet) {
  TempDir dir;
  LogWriter log;
  log.init_file(dir / "voice.log");
  // The second init_file is ignored, so writes keep going to voice.log.
  log.init_file(dir / "other.log");
  testing::internal::CaptureStderr();
  log.write("one");
  EXPECT_THAT(test::read_file(dir / "voice.log"), MatchesRegex("\\[[0-9]+\\] one\n"));
  // A log file that cannot be opened loses the line but not the call.
  std::filesystem::remove(dir / "voice.log");
  // A directory in place of the file makes every open fail, yet write still returns and the line
  // still reaches standard error.
  std::filesystem::create_directory(dir / "voice.log");
  log.write("two");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("] two\n"));
  // other.log is never created, because the second path was ignored.
  EXPECT_FALSE(std::filesystem::exists(dir / "other.log"));
}

TEST(Log, ConcurrentWritersProduceWholeLines) {
  TempDir dir;
  LogWriter log;
  log.init_file(dir / "voice.log");
  // Long 3000-byte lines make interleaved partial writes likely if a write were not done as a
  // whole.
  const std::string a(3000, 'a'), b(3000, 'b');
  testing::internal::CaptureStderr();
  std::thread t1([&] {
    for (int i = 0; i < 200; ++i) log.write(a);
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; ++i) log.write(b);
  });
  t1.join();
  t2.join();
  testing::internal::GetCapturedStderr();

  std::string text = test::read_file(dir / "voice.log");
  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    // The body is whatever follows the first "] ", which must be exactly one writer's full
    // message.
    auto body = line.substr(line.find("] ") + 2);
    EXPECT_TRUE(body == a || body == b) << "torn line at byte " << start;
    ++lines;
    start = end + 1;
  }
  // 200 writes from each of the two threads give 400 lines.
  EXPECT_EQ(lines, 400u);
}

}  // namespace
}  // namespace mirvel
