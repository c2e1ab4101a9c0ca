/*
 * Tests loading and saving the settings file in a temporary folder. It covers defaults written
 * when no file exists, a broken file kept until a save copies it aside, corrections logged but not
 * written, retired values replaced and written, and non-UTF-8 text and things that are not files
 * set aside. `load` captures stderr around load_settings and keeps only the log messages. with_key
 * edits one member of the golden default file so each test changes just one value.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "unit/test_support.h"

namespace mirvel {
namespace {

using test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Runs load_settings and gives the record and the log lines without their time stamps.
struct Loaded {
  Settings settings;
  std::vector<std::string> lines;
};

// Keeps the text after each "[digits] " prefix up to the end of its line. The bracketed number is
// the time stamp being stripped, and output in any other shape is skipped.
std::vector<std::string> log_messages(const std::string& captured) {
  std::vector<std::string> out;
  static const std::regex line("\\[[0-9]+\\] ([^\n]*)\n");
  for (std::sregex_iterator it(captured.begin(), captured.end(), line), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Capture must start before load_settings runs and be collected after it, or its log lines are
// lost.
Loaded load(const std::filesystem::path& path) {
  testing::internal::CaptureStderr();
  Settings s = load_settings(path);
  return {std::move(s), log_messages(testing::internal::GetCapturedStderr())};
}

// Replaces everything after `"key": ` on that line and keeps a trailing comma through $1. For
// example, `"silence_ms": 500,` becomes `"silence_ms": 100,`. This relies on the
// one-member-per-line layout of the golden text.
std::string with_key(std::string text, const std::string& key, const std::string& value) {
  std::regex member("\"" + key + "\": [^\n]*?(,?)\n");
  return std::regex_replace(text, member, "\"" + key + "\": " + value + "$1\n");
}

class LoadSettings : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir / "settings.json";
  // The exact text a default save writes, as the no-file test confirms.
  const std::string golden = test::fixture("settings/default.json");
};

TEST_F(LoadSettings, NoFileWritesTheDefaults) {
  Loaded r = load(path);
  EXPECT_THAT(r.lines, IsEmpty());
  EXPECT_EQ(r.settings, default_settings());
  EXPECT_FALSE(r.settings.local_stt);
  EXPECT_EQ(test::read_file(path), golden);
  // No temporary file is left behind after the defaults are written.
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
}

TEST_F(LoadSettings, InvalidJsonKeepsTheFileUntilASaveCopiesItAside) {
  // Column 17 is the second comma: { is column 1, "F2" ends with its closing quote at 15, and the
  // first comma is at 16.
  const std::string broken = "{\"hotkey\": \"F2\",,}";
  test::write_file(path, broken);
  Loaded r = load(path);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_THAT(r.lines[0],
              MatchesRegex("settings.json invalid \\(.* at line 1 column 17\\), using defaults"));
  EXPECT_EQ(r.settings.hotkey, "RightShift");
  EXPECT_EQ(r.settings.local_stt, std::nullopt);  // not an object: left as the default
  EXPECT_EQ(test::read_file(path), broken);
  // Loading alone moves nothing: the broken file stays in place and no .bad copy exists yet.
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.bad"));

  Settings changed = r.settings;
  changed.theme = "dark";
  testing::internal::CaptureStderr();
  // The first save over an unreadable file copies the original to settings.json.bad before
  // writing.
  ASSERT_TRUE(save_settings_file(changed, path));
  EXPECT_THAT(log_messages(testing::internal::GetCapturedStderr()),
              ElementsAre("settings.json could not be read, keeping a copy as settings.json.bad"));
  EXPECT_EQ(test::read_file(dir / "settings.json.bad"), broken);
  EXPECT_EQ(*deserialize_settings(test::read_file(path)), changed);

  // The next save finds a good file and keeps no further copy.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(save_settings_file(default_settings(), path));
  EXPECT_THAT(log_messages(testing::internal::GetCapturedStderr()), IsEmpty());
  EXPECT_EQ(test::read_file(dir / "settings.json.bad"), broken);
}

// Out-of-range values are corrected in memory only; the file on disk is left as written.
TEST_F(LoadSettings, CorrectionsAreLoggedButNotWritten) {
  const std::string text = with_key(golden, "silence_ms", "100");
  test::write_file(path, text);
  Loaded r = load(path);
  EXPECT_THAT(r.lines, ElementsAre("settings.json: silence_ms 100 is out of range, using 500"));
  EXPECT_EQ(r.settings.silence_ms, 500u);
  EXPECT_EQ(test::read_file(path), text);
}

TEST_F(LoadSettings, RetiredModelIsReplacedAndWritten) {
  test::write_file(path, with_key(golden, "cleanup_model", "\"gpt-4o\""));
  Loaded r = load(path);
  EXPECT_THAT(r.lines,
              ElementsAre("settings.json: cleanup_model gpt-4o is retired, using gpt-6-luna"));
  EXPECT_EQ(r.settings.cleanup_model, "gpt-6-luna");
  // Unlike range corrections, a retired model is also written back, so the file matches the golden
  // defaults again.
  EXPECT_EQ(test::read_file(path), golden);
}

TEST_F(LoadSettings, RetiredPromptIsReplacedSilentlyAndWritten) {
  const std::string retired =
      "\"Λοιπόν, σήμερα θα κάνουμε deploy το backend, μετά θα τρέξουμε τα tests στο CI pipeline "
      "και θα κάνουμε merge το pull request στο main branch.\"";
  test::write_file(path, with_key(golden, "prompt", retired));
  Loaded r = load(path);
  // A retired prompt is replaced with kBuiltInPrompt without any log line.
  EXPECT_THAT(r.lines, IsEmpty());
  EXPECT_EQ(r.settings.prompt, kBuiltInPrompt);
  EXPECT_EQ(test::read_file(path), golden);
}

TEST_F(LoadSettings, MissingLocalSttMeansOff) {
  // Every key but local_stt.
  std::string without = std::regex_replace(golden, std::regex("  \"local_stt\": null,\n"), "");
  test::write_file(path, without);
  Loaded r = load(path);
  EXPECT_THAT(r.lines, IsEmpty());
  EXPECT_EQ(r.settings.local_stt, false);
  // A missing key is read as false and does not cause a rewrite.
  EXPECT_EQ(test::read_file(path), without);

  // A file that fails to read still counts as answered "no" when it lacks the key...
  test::write_file(path, R"({"hotkey": 5})");
  r = load(path);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(
      r.lines[0],
      "settings.json invalid (invalid type: integer `5`, expected a string at line 1 column 12), "
      "using defaults");
  EXPECT_EQ(r.settings.local_stt, false);
  EXPECT_EQ(r.settings.hotkey, "RightShift");

  // ...but not when it has it.
  test::write_file(path, R"({"hotkey": 5, "local_stt": true})");
  // Here the file fails to read but does have the key, so local_stt stays unanswered
  // (std::nullopt).
  r = load(path);
  EXPECT_EQ(r.settings.local_stt, std::nullopt);
}

// Text that is not UTF-8 is handled like a first start: the defaults are written and the original
// bytes are copied to .bad, as the two log lines show.
TEST_F(LoadSettings, TextThatIsNotUtf8IsAFirstStartAndIsKeptAside) {
  const std::string latin1 = "{\"prompt\": \"caf\xE9\"}";
  test::write_file(path, latin1);
  Loaded r = load(path);
  EXPECT_THAT(r.lines,
              ElementsAre("settings.json could not be read (it is not UTF-8 text), using defaults",
                          "settings.json could not be read, keeping a copy as settings.json.bad"));
  EXPECT_EQ(r.settings, default_settings());
  EXPECT_EQ(test::read_file(path), golden);
  EXPECT_EQ(test::read_file(dir / "settings.json.bad"), latin1);
}

// What is not a file at all cannot be copied aside: it is moved aside, with the reason in
// the log, so that the defaults are written and later saves work. A pipe never holds up
// the start.
TEST_F(LoadSettings, WhatIsNotAFileGivesTheDefaultsAndIsMovedAside) {
  // make builds the obstacle at the settings path; kept checks that settings.json.bad still holds
  // that same obstacle after the load.
  struct Case {
    const char* label;
    const char* reason;
    void (*make)(const std::filesystem::path& path);
    bool (*kept)(const std::filesystem::path& bad);
  };
  const Case cases[] = {
      {"folder", "it is a folder, not a file",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         test::write_file(p / "notes", "mine");
       },
       [](const std::filesystem::path& bad) { return test::read_file(bad / "notes") == "mine"; }},
      {"link to nothing", "it is a symbolic link to nothing",
       [](const std::filesystem::path& p) {
         std::filesystem::create_symlink(p.parent_path() / "gone.json", p);
       },
       [](const std::filesystem::path& bad) {
         return std::filesystem::read_symlink(bad).filename() == "gone.json";
       }},
      {"named pipe", "it is a named pipe, not a file",
       [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const std::filesystem::path& bad) { return std::filesystem::is_fifo(bad); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears both paths, since the previous case left a file at one and the moved obstacle at the
    // other.
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(dir / "settings.json.bad");
    c.make(path);
    // The load runs on its own thread with a 30 s limit, so a load that blocks on the pipe fails
    // the test instead of hanging it.
    auto loading = std::async(std::launch::async, [this] { return load(path); });
    if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // A reader stuck on the pipe is let go by a writer, so that the test can end.
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      FAIL() << "the load did not return";
    }
    Loaded r = loading.get();
    EXPECT_EQ(r.settings, default_settings());
    EXPECT_THAT(r.lines, ElementsAre("settings.json could not be read (" + std::string(c.reason) +
                                         "), using defaults",
                                     "settings.json is not a file, moved it aside as "
                                     "settings.json.bad"));
    EXPECT_EQ(test::read_file(path), golden);
    EXPECT_TRUE(c.kept(dir / "settings.json.bad"));

    Settings changed = default_settings();
    changed.theme = "dark";
    // Once the obstacle is gone, a normal save must succeed and write exactly settings_file_text.
    auto saved = save_settings_file(changed, path);
    ASSERT_TRUE(saved) << saved.error().chain_text();
    EXPECT_EQ(test::read_file(path), settings_file_text(changed));
  }
}

TEST_F(LoadSettings, FailedWriteReportsTheSystemMessageAndChangesNothing) {
  // With the parent folder missing, the error text is just the system message.
  auto r = save_settings_file(default_settings(), dir / "missing" / "settings.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "No such file or directory");

  // A folder in the way of the temporary file: the old file stays as it was.
  test::write_file(path, golden);
  // A folder at the temporary path makes the save fail, and the existing file must stay as it was.
  std::filesystem::create_directory(dir / "settings.json.tmp");
  Settings s = default_settings();
  s.theme = "light";
  EXPECT_FALSE(save_settings_file(s, path));
  EXPECT_EQ(test::read_file(path), golden);
}

}  // namespace
}  // namespace mirvel
