// The `mirvel` program on a private desktop with a throwaway home: the first start, a start
// with a saved key, a second launch, a broken store and a full disk (each shown in a message
// window), and the tray menu as the desktop's tray sees it over D-Bus (choosing a project, Quit),
// all without a GTK or GLib warning on standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/store/projects.h"
#include "core/store/store.h"
#include "desktop.h"
#include "secret/secret_service_store.h"
#include "unit/test_support.h"

namespace mirvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const fs::path kProgram = MIRVEL_APP_PROGRAM;

class AppProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(desktop_.start(error)) << error;
    home_ = temp_ / "home";
    runtime_ = temp_ / "run";
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    // This process uses the same home (the keyring keeps its files there).
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }

  fs::path data_dir() const { return home_ / ".local/share/com.tallowmere.app"; }

  std::unique_ptr<Process> launch(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"HOME", home_.string()},
                                              {"XDG_RUNTIME_DIR", runtime_.string()}};
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<Process>(kProgram, std::vector<std::string>{}, env, temp_.path());
  }

  std::string log() const {
    fs::path path = data_dir() / "voice.log";
    return fs::exists(path) ? read_file(path) : std::string();
  }

  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }

  // The bus name of the running program's tray, once it is there.
  std::string tray_of(Process& process) {
    std::optional<std::string> name;
    EXPECT_TRUE(eventually([&] { return (name = bus_name_of(process.pid())).has_value(); }))
        << process.err();
    return name.value_or("");
  }

  TempDir temp_;
  Desktop desktop_;
  fs::path home_;
  fs::path runtime_;
};

// The lines of a program's standard error that GLib's logging wrote as critical or warning
// ("(mirvel:42): Gtk-CRITICAL **: ..."), from GTK, GLib or any library logging through it.
std::vector<std::string> glib_warnings(const std::string& err) {
  std::vector<std::string> found;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("-CRITICAL **") != std::string::npos ||
        line.find("-WARNING **") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// A script that waits in the main page for one event and hands back its payload; the
// program ends after printing it.
std::string wait_for_event(const std::string& event) {
  return "return await new Promise(resolve => mirvel.listen('" + event +
         "', e => resolve(e.payload === null ? 'null' : e.payload)));";
}

TEST_F(AppProcess, FirstStartShowsTheMainWindowAndQuitEndsWithCodeZero) {
  auto mirvel = launch();
  ASSERT_TRUE(eventually([&] { return window_viewable(mirvel->pid(), "Mirvel"); }))
      << mirvel->err();

  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_THAT(log(), StartsWith("["));
  std::string first_line = log().substr(0, log().find('\n'));
  EXPECT_THAT(first_line, HasSubstr("] starting, data in " + data_dir().string()));
  EXPECT_TRUE(log_has("] provider: openai, api key: MISSING\n"));
  EXPECT_EQ(read_file(data_dir() / "settings.json"), settings_file_text(default_settings()));

  std::string tray = tray_of(*mirvel);
  EXPECT_EQ(tray_title(tray), "Mirvel — hold Right Shift to dictate, or double-tap for hands-free");
  auto menu = tray_menu(tray);
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->size(), 4u);
  EXPECT_EQ((*menu)[0].label, "Open Mirvel");
  EXPECT_EQ((*menu)[1].label, "Public address for AI clients");
  EXPECT_FALSE((*menu)[1].enabled);
  EXPECT_EQ((*menu)[1].toggle_type, "checkmark");
  EXPECT_EQ((*menu)[2].type, "separator");
  EXPECT_EQ((*menu)[3].label, "Quit");

  ASSERT_TRUE(click_tray_item(tray, (*menu)[3].id));
  EXPECT_EQ(mirvel->wait(20s), 0) << mirvel->err();
  // The start, the tray menu's set-up and the quit warn of nothing.
  EXPECT_THAT(glib_warnings(mirvel->err()), ::testing::IsEmpty());
}

// A request to end from outside (logout, kill) takes the quit's way out, with the exit steps
// that give back what Mirvel changed on the desktop, instead of dying on the signal.
TEST_F(AppProcess, ATerminationRequestEndsLikeAQuit) {
  auto mirvel = launch();
  ASSERT_TRUE(eventually([&] { return window_viewable(mirvel->pid(), "Mirvel"); }))
      << mirvel->err();
  ASSERT_EQ(::kill(mirvel->pid(), SIGTERM), 0);
  EXPECT_EQ(mirvel->wait(20s), 0) << mirvel->err();
}

TEST_F(AppProcess, ASavedKeyStartsInTheTrayOnly) {
  std::string why;
  ASSERT_TRUE(desktop_.start_keyring(why)) << why;
  auto keyring = platform::make_secret_service_store();
  ASSERT_EQ(keyring->write("tallowmere", "openai-api-key", "sk-test-abcd").status,
            platform::SecretStatus::Ok);

  auto mirvel = launch();
  ASSERT_TRUE(eventually([&] { return log_has("provider: openai, api key: found"); }))
      << mirvel->err();
  (void)tray_of(*mirvel);  // setup has ended once the tray is there
  ASSERT_TRUE(eventually([&] { return window_exists(mirvel->pid(), "Mirvel"); }));
  EXPECT_FALSE(window_viewable(mirvel->pid(), "Mirvel"));
  EXPECT_EQ(log().find("sk-test"), std::string::npos);
}

TEST_F(AppProcess, ASecondLaunchEndsAtOnceAndTheFirstShowsItsMainWindow) {
  auto first = launch({{"MIRVEL_TEST_SCRIPT", wait_for_event("main-shown")}});
  (void)tray_of(*first);
  // The first announcement may come before the page listens: launch again until it hears.
  bool heard = eventually(
      [&] {
        auto second = launch();
        EXPECT_EQ(second->wait(20s), 0) << second->err();
        return first->wait(1s).has_value();
      },
      60s);
  ASSERT_TRUE(heard) << first->err();
  EXPECT_EQ(first->wait(0ms), 0);
  EXPECT_THAT(first->out(), HasSubstr("MIRVEL_TEST_RESULT \"null\""));
}

// One data folder used from two sessions, each with its own runtime folder: a launch from
// the second while the first imports a history is handed to the first (it never starts
// beside it, so it cannot take the import's work folder for a leftover), and the import
// completes.
TEST_F(AppProcess, ALaunchWithAnotherRuntimeFolderButTheSameDataFolderIsHandedOver) {
  // A history large enough that its import takes a moment.
  const fs::path picked = temp_ / "picked.db";
  {
    auto store = open_store(picked.string());
    ASSERT_TRUE(store) << store.error().chain_text();
    auto made = store->lock().connection().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
        "INSERT INTO entries (created_at, text, raw_text, inserted, day) "
        "SELECT 1600000000000 + i * 1000, 'dictation ' || i, 'dictation ' || i, 1, "
        "'2020-09-13' FROM n");
    ASSERT_TRUE(made) << made.error().chain_text();
  }
  const fs::path other_runtime = temp_ / "run-2";
  fs::create_directories(other_runtime);
  fs::permissions(other_runtime, fs::perms::owner_all);

  auto first =
      launch({{"MIRVEL_TEST_SCRIPT", "const r = await mirvel.invoke('import_data', {path: '" +
                                         picked.string() + "'}); return r.entries_added;"}});
  // The import's work folder is there: the import runs.
  const std::string work = "import-" + std::to_string(first->pid()) + "-";
  auto importing = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(work)) return true;
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!importing() && first->running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(importing()) << first->err();

  auto second = launch({{"XDG_RUNTIME_DIR", other_runtime.string()}});
  EXPECT_EQ(second->wait(30s), 0) << second->err();
  EXPECT_EQ(first->wait(60s), 0) << first->err();
  EXPECT_THAT(first->out(), HasSubstr("MIRVEL_TEST_RESULT 200000")) << first->err();
  EXPECT_FALSE(importing());
}

// A start that fails tells the user why in a message window, and ends once it is closed.
constexpr const char* kStartFailedTitle = "Mirvel could not start";

TEST_F(AppProcess, ABrokenStoreEndsTheStart) {
  fs::create_directories(data_dir());
  write_file(data_dir() / "voice.db", std::string(8192, 'x'));
  auto mirvel = launch();
  ASSERT_TRUE(eventually([&] { return window_viewable(mirvel->pid(), kStartFailedTitle); }))
      << mirvel->err();
  EXPECT_THAT(mirvel->err(), HasSubstr("] Failed to setup app: file is not a database\n"));
  EXPECT_TRUE(log_has("] Failed to setup app: file is not a database\n"));
  ASSERT_TRUE(request_close(mirvel->pid(), kStartFailedTitle));
  EXPECT_EQ(mirvel->wait(30s), 1) << mirvel->err();
}

// A request to end that comes while the message window is open ends the program too,
// although the window runs a loop of its own.
TEST_F(AppProcess, ATerminationRequestEndsTheStartWhileItsMessageShows) {
  fs::create_directories(data_dir());
  write_file(data_dir() / "voice.db", std::string(8192, 'x'));
  auto mirvel = launch();
  ASSERT_TRUE(eventually([&] { return window_viewable(mirvel->pid(), kStartFailedTitle); }))
      << mirvel->err();
  ASSERT_EQ(::kill(mirvel->pid(), SIGTERM), 0);
  EXPECT_EQ(mirvel->wait(30s), 1) << mirvel->err();
}

// The data folder on a file system with no room left: neither the store nor the log can be
// written, so the message window is all the user gets. The program runs in a mount
// namespace of its own, with a small, filled tmpfs over its data folder.
TEST_F(AppProcess, AFullDiskAtStartShowsTheReasonAndEndsTheStart) {
  const fs::path unshare = "/usr/bin/unshare";
  ASSERT_TRUE(fs::exists(unshare)) << "unshare (Debian package util-linux) is needed";
  fs::create_directories(data_dir());
  std::vector<std::string> args;
  if (::geteuid() != 0) args.push_back("--map-root-user");
  for (const char* arg : {"--mount", "--propagation", "private", "/bin/sh", "-c",
                          "mount -t tmpfs -o size=256k tmpfs \"$1\" || exit 90; "
                          "cat /dev/zero > \"$1/filler\" 2>/dev/null; exec \"$2\"",
                          "sh"}) {
    args.push_back(arg);
  }
  args.push_back(data_dir().string());
  args.push_back(kProgram.string());
  Process mirvel(unshare, args, {{"HOME", home_.string()}, {"XDG_RUNTIME_DIR", runtime_.string()}},
                 temp_.path());
  ASSERT_TRUE(eventually([&] {
    return window_viewable(mirvel.pid(), kStartFailedTitle) || !mirvel.running();
  })) << mirvel.err();
  ASSERT_TRUE(mirvel.running()) << "ended with " << mirvel.wait(0ms).value_or(-1) << ": "
                                << mirvel.err();
  EXPECT_THAT(mirvel.err(), ::testing::ContainsRegex(
                                "Failed to setup app: (database or disk is full|disk I/O error)"));
  ASSERT_TRUE(request_close(mirvel.pid(), kStartFailedTitle));
  EXPECT_EQ(mirvel.wait(30s), 1) << mirvel.err();
}

TEST_F(AppProcess, ChoosingAProjectInTheTrayStoresItAndAnnouncesIt) {
  fs::create_directories(data_dir());
  std::int64_t id = 0;
  {
    auto store = open_store((data_dir() / "voice.db").string());
    ASSERT_TRUE(store);
    auto created = create_project(*store, "Work", "#336699");
    ASSERT_TRUE(created);
    id = *created;
  }
  auto mirvel = launch({{"MIRVEL_TEST_SCRIPT", wait_for_event("projects-changed")}});
  std::string tray = tray_of(*mirvel);
  auto menu = tray_menu(tray);
  ASSERT_TRUE(menu);
  const MenuEntry* target = find_entry(*menu, "New dictations go to: No project");
  ASSERT_NE(target, nullptr);
  const MenuEntry* work = find_entry(target->children, "Work");
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->toggle_state, 0);
  const MenuEntry* none = find_entry(target->children, "No project (Unassigned)");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->toggle_state, 1);

  // Until the page listens, a choice may go unheard: choose again until it is heard. Every
  // choice rebuilds the menu, whose entries then have new ids.
  bool heard = eventually(
      [&] {
        if (auto now = tray_menu(tray)) {
          if (const MenuEntry* entry = find_entry(*now, "Work")) click_tray_item(tray, entry->id);
        }
        return mirvel->wait(1s).has_value();
      },
      60s);
  ASSERT_TRUE(heard) << mirvel->err();
  EXPECT_EQ(mirvel->wait(0ms), 0);
  auto settings = deserialize_settings(read_file(data_dir() / "settings.json"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->selected_project_id, id);
  EXPECT_TRUE(log_has("] tray: project -> " + std::to_string(id) + "\n"));
  // The menu was built afresh for every choice, each time without a warning.
  EXPECT_THAT(glib_warnings(mirvel->err()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace mirvel::test
