// What the tests that drive the real `mirvel` program's main window share: a throwaway home
// on a private desktop with the settings that choose the language and theme, the start of
// the program with a script that drives the page and answers what it shows, the page's
// waiting and reading helpers for those scripts, the window's size set from outside, and
// the pictures written under the build folder for a person to look at.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "desktop.h"
#include "unit/test_support.h"

namespace mirvel::test {

// Helpers every script can use: `pause`, `byId`, `all`, `textOf`, `until` (polls a probe),
// `settle` (waits until the page has stopped changing, so a read never catches a list half
// drawn), `pageUp` (the texts are in and the start tab is drawn), `showing(id)` and
// `openTab(name)`.
extern const char* const kPagePrelude;

// A script for MIRVEL_TEST_SCRIPT: `GIVEN` (the test's values), the prelude, the caller's
// own helpers, then the body, which ends with `return <answer>`.
std::string page_script(const nlohmann::json& given, const std::string& helpers,
                        const std::string& body);

// Asks for the size of the process's main window when it differs; true once it has it.
bool size_main_window(pid_t pid, int width, int height);

struct PictureSize {
  int width = 0;
  int height = 0;
};

void PrintTo(const PictureSize& size, std::ostream* out);

// The size of a PNG file; none when it cannot be read.
std::optional<PictureSize> png_size(const std::filesystem::path& png);

// Writes the top `width` x `height` of a whole-page picture: what the window shows when
// the page is scrolled to the top.
bool crop_png(const std::filesystem::path& from, const std::filesystem::path& to, int width,
              int height);

// A picture's name as a test name: its dashes become underscores.
std::string picture_test_name(std::string picture);

// The two pictures of one name under screens_dir(), neither left from an earlier run: the
// whole page ("<name>-full.png") and the window's view of it ("<name>.png").
struct PicturePaths {
  std::filesystem::path whole;
  std::filesystem::path view;
};
PicturePaths fresh_pictures(const std::string& name);

// Where the pictures go: <build>/tests/app/screens/, next to the test program.
std::filesystem::path screens_dir();

// The program in a throwaway home (this process uses the same home and runtime folder) on
// a private desktop, with settings in English and the light theme unless a test writes
// others.
class ProgramOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override;

  std::filesystem::path data_dir() const { return home_ / ".local/share/com.tallowmere.app"; }
  std::filesystem::path db_path() const { return data_dir() / "voice.db"; }

  // Settings with this language and theme, the first-run question already answered.
  void write_settings(const std::string& language, const std::string& theme);

  // Starts the program with the script; `snapshot` (when given) is where the picture of the
  // whole page goes once the script has answered; `env` adds to its environment.
  std::unique_ptr<Process> launch(const std::string& script,
                                  const std::filesystem::path& snapshot = {},
                                  const std::map<std::string, std::string>& env = {});

  // Waits for the program to end, giving its main window this size meanwhile.
  static void wait_sized(Process& mirvel, int width, int height, std::chrono::seconds timeout);

  // The script's answer; a failure (with the program's output) when there is none.
  static nlohmann::json result_of(Process& mirvel);

  TempDir temp_;
  Desktop desktop_;
  std::filesystem::path home_;
  std::filesystem::path runtime_;
};

}  // namespace mirvel::test
