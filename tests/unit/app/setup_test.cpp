// Setup and the run of the application on the in-process shell: what a first start leaves
// behind, the first showing of the main window, the failures that end the start and those
// that do not, and the handlers of close requests, later launches and Quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands/table.h"
#include "app/run.h"
#include "app_fixture.h"
#include "core/log.h"

namespace mirvel::app::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class Setup : public AppFixture {};

TEST_F(Setup, FirstStartMakesTheFolderWritesDefaultsAndShowsTheMainWindow) {
  // Stderr is captured before start() so that the very first message of the start is among the
  // lines checked, and log_messages splits the captured text into the messages compared below.
  testing::internal::CaptureStderr();
  start();
  auto lines = log_messages(testing::internal::GetCapturedStderr());

  EXPECT_TRUE(fs::is_directory(data_dir()));
  // The log file is named once per process; when this test runs alone (as the test runner
  // does it) the file is this start's.
  const fs::path log_file = data_dir() / "voice.log";
  // Whenever the log file is present, its first message must be the same opening line that stderr
  // received.
  if (fs::exists(log_file)) {
    std::string log = mirvel::test::read_file(log_file);
    EXPECT_THAT(log_messages(log).front(), "starting, data in " + data_dir().string());
  }
  // The opening line on stderr names the data folder that the fixture handed to the start.
  EXPECT_EQ(lines.front(), "starting, data in " + data_dir().string());
  // On a first start no key is stored, so the selected provider, openai, is reported with its key
  // MISSING.
  EXPECT_THAT(lines, Contains("provider: openai, api key: MISSING"));
  // The settings file written on a first start must match the serialized default settings exactly.
  EXPECT_EQ(mirvel::test::read_file(data_dir() / "settings.json"),
            settings_file_text(default_settings()));
  EXPECT_TRUE(fs::exists(data_dir() / "voice.db"));

  // The main window is shown and focused because the selected provider has no key, and
  // "main-shown" is emitted exactly once with a null payload.
  auto main = shell.window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_THAT(events_named("main-shown"), ElementsAre("null"));
  // The shared state keeps the handle of the window that was shown, and the settings path points
  // into the data folder.
  EXPECT_EQ(state().main_hwnd.load(), main->handle);
  EXPECT_EQ(state().settings_path(), data_dir() / "settings.json");

  // The tray config carries the default hotkey text, Right Shift with hands-free, and a left click
  // does not open the menu.
  ASSERT_TRUE(tray.exists());
  auto config = *tray.config();
  EXPECT_EQ(config.id, "tray");
  EXPECT_EQ(config.tooltip, "Mirvel — hold Right Shift to dictate, or double-tap for hands-free");
  EXPECT_EQ(config.icon_png, "PNG");
  EXPECT_FALSE(config.menu_on_left_click);
  EXPECT_EQ(config.menu.front().id, "open");
}

TEST_F(Setup, AKeyForTheSelectedProviderStartsInTheTrayOnly) {
  // The key is saved with spaces around it; the cached value is trimmed to "sk-test-1234".
  save_key("openai-api-key", "  sk-test-1234  ");
  testing::internal::CaptureStderr();
  start();
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("provider: openai, api key: found"));
  // When a key exists for the selected provider, the main window is still created but stays
  // hidden, and no "main-shown" event is emitted.
  EXPECT_FALSE(shell.window("main")->visible);
  EXPECT_THAT(events_named("main-shown"), IsEmpty());
  EXPECT_EQ(cached_api_key(state(), Provider::OpenAI), "sk-test-1234");
  // No logged line may contain any part of the key, not even its prefix.
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr("sk-test")));
}

TEST_F(Setup, AKeyOnlyForAnotherProviderStillShowsTheMainWindow) {
  // Keys are cached per provider: the xai key is loaded, but openai, which is selected, has none,
  // so the main window is shown.
  save_key("xai-api-key", "xai-key");
  start();
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_EQ(cached_api_key(state(), Provider::XAI), "xai-key");
  EXPECT_EQ(cached_api_key(state(), Provider::OpenAI), std::nullopt);
}

TEST_F(Setup, AnUnreadableKeyIsLoggedAndTheStartGoesOn) {
  // Secret reads fail with the keyring message, and each provider's load reports this, for example
  // openai and mistral.
  secrets->fail(platform::FakeSecretStore::Call::Read, platform::SecretStatus::Failed,
                "the keyring is locked");
  testing::internal::CaptureStderr();
  start();
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains(StartsWith("could not load the openai api key: ")));
  EXPECT_THAT(lines, Contains(StartsWith("could not load the mistral api key: ")));
  EXPECT_THAT(lines, Contains(HasSubstr("the keyring is locked")));
  // A failed key read does not end the start: the window and the tray are still made.
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_TRUE(tray.exists());
}

TEST_F(Setup, LanguageAndThemeComeFromTheSettings) {
  // A ui_language of "el" selects Greek and a theme of "dark" reaches the shell, and the tray menu
  // texts are translated on the first build.
  Settings settings = default_settings();
  settings.ui_language = "el";
  settings.theme = "dark";
  write_settings_file(settings);
  start();
  EXPECT_EQ(current_language(), Language::Greek);
  EXPECT_EQ(shell.theme(), platform::Theme::dark);
  EXPECT_EQ(tray.menu().front().text, translate(Language::Greek, "tray.open"));
  EXPECT_NE(tray.menu().front().text, translate(Language::English, "tray.open"));
}

TEST_F(Setup, TheRetiredCredentialIsDeleted) {
  // A stored "mcp-token" credential under kSecretService is deleted during the start.
  save_key("mcp-token", "old");
  start();
  EXPECT_EQ(secrets->stored(kSecretService, "mcp-token"), std::nullopt);
}

TEST_F(Setup, FailuresThatEndTheStart) {
  // Each case on a fresh application of its own.
  auto run_case = [](const std::function<void(platform::fake::FakeShell&, SetupOptions&,
                                              const fs::path&)>& arrange) {
    // Each case gets its own temporary folder, shell, single-threaded runtime, tray host and App,
    // so no failure state carries over between cases.
    mirvel::test::TempDir temp;
    platform::fake::FakeShell shell(test_shell_config());
    runtime::Runtime runtime(runtime::Runtime::Options{1, 1});
    platform::fake::FakeTrayHost tray;
    auto app = std::make_shared<App>(shell, runtime);
    SetupOptions options;
    fs::path dir = temp / "data";
    options.data_dir = [dir] { return std::optional<fs::path>(dir); };
    options.tray_factory = tray.factory();
    // arrange runs last, so it can replace data_dir or tray_factory or script shell failures
    // before run_app.
    arrange(shell, options, dir);
    testing::internal::CaptureStderr();
    int code = run_app(app, application_commands(), options);
    auto lines = log_messages(testing::internal::GetCapturedStderr());
    std::string failure;
    // Only the last line that starts with the setup-failure prefix is kept. If no such line
    // exists, failure stays empty.
    for (const auto& line : lines) {
      if (line.starts_with("Failed to setup app: ")) failure = line;
    }
    struct Outcome {
      int code;
      std::string failure;
      bool tray;
      bool main;
      std::vector<std::pair<std::string, std::string>> messages;
    };
    // The runtime is shut down before the outcome is read, and the error messages are returned as
    // (title, text) pairs.
    runtime.shutdown();
    return Outcome{code, failure, tray.exists(), shell.has_window("main"), shell.error_messages()};
  };

  auto corrupt = run_case([](auto&, SetupOptions&, const fs::path& dir) {
    fs::create_directories(dir);
    // A voice.db of 8192 'x' bytes makes opening the database fail with "file is not a database".
    mirvel::test::write_file(dir / "voice.db", std::string(8192, 'x'));
  });
  // A failed start returns exit code 1 and leaves neither a tray nor a main window.
  EXPECT_EQ(corrupt.code, 1);
  EXPECT_EQ(corrupt.failure, "Failed to setup app: file is not a database");
  EXPECT_FALSE(corrupt.tray);
  EXPECT_FALSE(corrupt.main);
  // The user sees the reason too, not only the log.
  using Message = std::pair<std::string, std::string>;
  EXPECT_THAT(corrupt.messages,
              ElementsAre(Message{"Mirvel could not start", "file is not a database"}));

  auto no_folder = run_case([](auto&, SetupOptions& options, const fs::path&) {
    // A data_dir that returns an empty optional ends the start with "no data folder".
    options.data_dir = [] { return std::optional<fs::path>(); };
  });
  EXPECT_EQ(no_folder.code, 1);
  EXPECT_THAT(no_folder.failure, StartsWith("Failed to setup app: no data folder"));

  auto folder_is_a_file = run_case([](auto&, SetupOptions&, const fs::path& dir) {
    // The data path is written as a plain file, so creating the folder fails.
    mirvel::test::write_file(dir, "not a folder");
  });
  EXPECT_EQ(folder_is_a_file.code, 1);
  EXPECT_THAT(folder_is_a_file.failure, StartsWith("Failed to setup app: could not create "));

  // The overlay, made at start, takes the first scripted failure.
  auto main_fails = run_case([](platform::fake::FakeShell& shell, SetupOptions&, const fs::path&) {
    shell.fail_next("create_window", "no room for the overlay");
    shell.fail_next("create_window", "the display went away");
  });
  EXPECT_EQ(main_fails.code, 1);
  // The reported failure is the second scripted message. The overlay's failure alone does not end
  // the start, but the main window's does, and the tray is never made.
  EXPECT_EQ(main_fails.failure, "Failed to setup app: the display went away");
  EXPECT_FALSE(main_fails.tray);

  auto tray_fails = run_case([](auto&, SetupOptions& options, const fs::path&) {
    // A tray factory that returns a shell error ends the start and shows that error to the user.
    options.tray_factory =
        [](platform::TrayConfig) -> platform::ShellResult<std::unique_ptr<platform::Tray>> {
      return platform::shell_error("no notification area");
    };
  });
  EXPECT_EQ(tray_fails.code, 1);
  EXPECT_EQ(tray_fails.failure, "Failed to setup app: no notification area");
  EXPECT_THAT(tray_fails.messages,
              ElementsAre(Message{"Mirvel could not start", "no notification area"}));
  // Each of these failures also shows exactly one message to the user.
  for (const auto& outcome : {no_folder, folder_is_a_file, main_fails}) {
    EXPECT_EQ(outcome.messages.size(), 1u) << outcome.failure;
  }
}

// Imports cut off by a crash leave work folders and unfinished backups that nothing else
// would ever remove; the next start does, and leaves what is not theirs.
TEST_F(Setup, LeftoversOfInterruptedImportsAreRemovedAtStart) {
  // Work folders named "import-<digits>-<digits>" and hidden ".voice-before-import-….db.tmp" files
  // count as leftovers.
  fs::create_directories(data_dir() / "import-4242-1765000000000000000");
  mirvel::test::write_file(data_dir() / "import-4242-1765000000000000000" / "voice.db", "copy");
  fs::create_directories(data_dir() / "backups");
  mirvel::test::write_file(data_dir() / "backups" / ".voice-before-import-2026-01-05-101010.db.tmp",
                           "half");
  // A finished backup without the leading dot and the .tmp suffix, and an unrelated file named
  // "import-notes.txt", must survive the cleanup.
  mirvel::test::write_file(data_dir() / "backups" / "voice-before-import-2026-01-04-101010.db",
                           "whole");
  mirvel::test::write_file(data_dir() / "import-notes.txt", "the user's");
  testing::internal::CaptureStderr();
  start();
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  // The count in the log is 2: one work folder and one unfinished backup.
  EXPECT_THAT(lines, Contains("removed 2 leftovers of interrupted imports"));
  EXPECT_FALSE(fs::exists(data_dir() / "import-4242-1765000000000000000"));
  EXPECT_FALSE(
      fs::exists(data_dir() / "backups" / ".voice-before-import-2026-01-05-101010.db.tmp"));
  EXPECT_TRUE(fs::exists(data_dir() / "backups" / "voice-before-import-2026-01-04-101010.db"));
  EXPECT_EQ(mirvel::test::read_file(data_dir() / "import-notes.txt"), "the user's");
}

TEST_F(Setup, ClosingTheMainWindowOnlyHidesIt) {
  std::shared_ptr<const CommandTable> commands = application_commands();
  // The posted task runs inside run_app's loop after setup has made both windows.
  shell.post([&] {
    // Closing the main window is prevented and only hides it, while the overlay's close is allowed
    // and removes that window.
    EXPECT_EQ(shell.request_close("main"), platform::CloseDecision::prevent);
    EXPECT_TRUE(shell.has_window("main"));
    EXPECT_FALSE(shell.window("main")->visible);
    EXPECT_EQ(shell.request_close("overlay"), platform::CloseDecision::allow);
    EXPECT_FALSE(shell.has_window("overlay"));
  });
  EXPECT_EQ(run_app(app, commands, options()), 0);
}

TEST_F(Setup, ALaterLaunchShowsTheMainWindowAndAnnouncesIt) {
  // The saved key makes the start leave the main window hidden, so the later launch is what shows
  // it.
  save_key("openai-api-key", "sk-1");
  start();
  ASSERT_FALSE(shell.window("main")->visible);
  // The test registers on_second_instance itself. The launch's arguments ("--whatever") and folder
  // ("/") do not stop the window from being shown.
  shell.set_second_instance_handler(
      [this](const platform::SecondInstance& launch) { on_second_instance(*app, launch); });
  shell.launch_again({{"--whatever"}, "/"});
  // The handler's effect is only checked after run_posted, which runs the work the handler posted
  // to the shell's thread.
  shell.run_posted();
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_TRUE(shell.window("main")->focused);
  EXPECT_THAT(events_named("main-shown"), ElementsAre("null"));
}

TEST_F(Setup, ShowMainWindowBeforeTheWindowExistsDoesNothing) {
  // Without start() there is no main window, so showing it emits nothing and reports not visible.
  show_main_window(*app);
  EXPECT_THAT(events_named("main-shown"), IsEmpty());
  EXPECT_FALSE(main_window_visible(*app));
}

TEST_F(Setup, QuitFromTheTrayEndsTheRunWithCodeZero) {
  save_key("openai-api-key", "sk-1");
  // Posted tasks run in order. Choosing Quit must end the loop before the second task runs, and
  // the shell records "exit 0".
  shell.post([&] { tray.choose("quit"); });
  shell.post([&] { ADD_FAILURE() << "the loop went on after Quit"; });
  EXPECT_EQ(run_app(app, application_commands(), options()), 0);
  EXPECT_THAT(shell.requests(), Contains("exit 0"));
}

// The pages may call every command of the catalogue: each has a body in the program's table,
// and the table holds nothing else.
TEST(ApplicationCommands, EveryCatalogueCommandHasABody) {
  auto table = application_commands();
  // Every catalogue name must resolve to a body in the table.
  for (const CommandSpec& spec : command_catalogue()) {
    EXPECT_NE(table->find(spec.name), nullptr) << spec.name;
  }
  // Equal sizes mean the table holds no entries beyond the catalogue's.
  EXPECT_EQ(table->size(), command_catalogue().size());
}

}  // namespace
}  // namespace mirvel::app::test
