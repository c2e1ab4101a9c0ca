// The application state: the key lookups, the one settings writer and the project
// selection, and the announcements shared by several parts of the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace mirvel::app::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds AppState directly, not through setup, so each test picks the settings and the cached keys
// it starts from.
class State : public AppFixture {
 protected:
  // The database file and settings.json both live in the fixture's data folder, where the state
  // saves its settings.
  std::shared_ptr<AppState> make(Settings settings, ApiKeyCache::Map keys = {}) {
    std::filesystem::create_directories(data_dir());
    auto store = open_store((data_dir() / "voice.db").string());
    EXPECT_TRUE(store);
    return std::make_shared<AppState>(std::move(*store), std::move(settings), data_dir(),
                                      std::move(keys));
  }

  // settings.json that cannot be written: a folder holds its temporary file's name (a plain
  // permission would not stop the tests, which may run as root).
  void block_settings_file() {
    std::filesystem::create_directories(data_dir() / "settings.json.tmp" / "in-the-way");
  }

  // Reads settings.json back from disk, so tests check what was saved rather than the in-memory
  // copy; a failed read is recorded and yields Settings{}.
  Settings file_settings() {
    auto read = deserialize_settings(mirvel::test::read_file(data_dir() / "settings.json"));
    EXPECT_TRUE(read);
    return read ? *read : Settings{};
  }
};

// An unset or empty key gives nullopt; current_api_key pairs the provider chosen in settings with
// its cached key. Here the default settings resolve to OpenAI, " XAI " with its spaces still
// matches XAI, and "anthropic" resolves to OpenAI.
TEST_F(State, KeyLookups) {
  Settings settings = default_settings();
  auto state = make(settings, {{Provider::XAI, "xai-key"}, {Provider::Mistral, ""}});
  EXPECT_EQ(cached_api_key(*state, Provider::XAI), "xai-key");
  EXPECT_EQ(cached_api_key(*state, Provider::OpenAI), std::nullopt);
  // An empty key counts as none.
  EXPECT_EQ(cached_api_key(*state, Provider::Mistral), std::nullopt);
  EXPECT_EQ(current_api_key(*state),
            std::make_pair(Provider::OpenAI, std::optional<std::string>()));

  ASSERT_TRUE(state->write_settings([](Settings& s) { s.provider = " XAI "; }));
  EXPECT_EQ(current_api_key(*state),
            std::make_pair(Provider::XAI, std::optional<std::string>("xai-key")));
  ASSERT_TRUE(state->write_settings([](Settings& s) { s.provider = "anthropic"; }));
  // Changes to the key cache are seen by the next lookup without touching the settings.
  state->api_keys.set(Provider::OpenAI, "sk-o");
  EXPECT_EQ(current_api_key(*state),
            std::make_pair(Provider::OpenAI, std::optional<std::string>("sk-o")));
  state->api_keys.erase(Provider::OpenAI);
  EXPECT_EQ(current_api_key(*state).second, std::nullopt);
}

// store_settings answers nullopt on success and changes memory and file together; the last check
// requires the file to hold exactly settings_file_text of the current settings.
TEST_F(State, StoreSettingsWritesTheSelectionToMemoryAndFile) {
  auto state = make(default_settings());
  EXPECT_EQ(store_settings(*state, 12), std::nullopt);
  EXPECT_EQ(state->settings_copy().selected_project_id, 12);
  EXPECT_EQ(file_settings().selected_project_id, 12);
  EXPECT_EQ(store_settings(*state, std::nullopt), std::nullopt);
  EXPECT_EQ(state->settings_copy().selected_project_id, std::nullopt);
  EXPECT_EQ(file_settings().selected_project_id, std::nullopt);
  EXPECT_EQ(mirvel::test::read_file(data_dir() / "settings.json"),
            settings_file_text(state->settings_copy()));
}

// When the file cannot be written, store_settings answers a non-empty error text, yet the
// in-memory selection still changes to 5.
TEST_F(State, AFailedWriteKeepsTheChangeInMemoryAndAnswersItsText) {
  auto state = make(default_settings());
  block_settings_file();
  auto english = store_settings(*state, 5);
  ASSERT_TRUE(english.has_value());
  EXPECT_FALSE(english->empty());
  EXPECT_EQ(state->settings_copy().selected_project_id, 5);

  // The text is rendered in the interface language of the moment.
  set_current_language(Language::Greek);
  auto failed = state->write_settings([](Settings& s) { s.selected_project_id = 6; });
  ASSERT_FALSE(failed);
  // The same failure now yields the Greek rendering of the write error, since the language was
  // switched just before.
  auto greek = store_settings(*state, 6);
  ASSERT_TRUE(greek.has_value());
  EXPECT_EQ(*greek, localized_error_text(Language::Greek, failed.error()));
}

// With OnlyWhenSaved a failed write leaves memory unchanged, so "en" stays; once the blocking
// folder is removed the same write changes both memory and file.
TEST_F(State, AWriterThatNeedsTheFileFirstKeepsTheRecordWhenItFails) {
  auto state = make(default_settings());
  block_settings_file();
  auto failed = state->write_settings([](Settings& s) { s.ui_language = "el"; },
                                      SettingsWrite::OnlyWhenSaved);
  EXPECT_FALSE(failed);
  EXPECT_EQ(state->settings_copy().ui_language, "en");
  std::filesystem::remove_all(data_dir() / "settings.json.tmp");
  ASSERT_TRUE(state->write_settings([](Settings& s) { s.ui_language = "el"; },
                                    SettingsWrite::OnlyWhenSaved));
  EXPECT_EQ(state->settings_copy().ui_language, "el");
  EXPECT_EQ(file_settings().ui_language, "el");
}

// Four threads make 25 increments each, 100 in all over the default, so 140 here means a default
// of 40. The file must also show 140, so the last save carries every change.
TEST_F(State, WritersOnManyThreadsLoseNoChange) {
  auto state = make(default_settings());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(state->write_settings([](Settings& s) { ++s.typing_wpm; }));
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(state->settings_copy().typing_wpm, 140u);
  EXPECT_EQ(file_settings().typing_wpm, 140u);
}

// With no state managed, both events still reach the shell, each with the payload "null".
TEST_F(State, AnnouncementsWithAndWithoutWindows) {
  // No window and no state yet: both return normally.
  emit_projects_changed(app);
  local_changed_notifier(app)();
  EXPECT_THAT(events_named("projects-changed"), ElementsAre("null"));
  EXPECT_THAT(events_named("local-changed"), ElementsAre("null"));
  EXPECT_EQ(shell.run_posted(), 1u);  // the tray refresh, which finds no state
}

// picker_seq starts at 0, so fetch_add(1) + 1 yields 1 and then 2; the token and both flags start
// at zero or false.
TEST_F(State, PickerTokensStartAtOne) {
  auto state = make(default_settings());
  EXPECT_EQ(state->picker_seq.fetch_add(1) + 1, 1u);
  EXPECT_EQ(state->picker_seq.fetch_add(1) + 1, 2u);
  EXPECT_EQ(state->picker_token.load(), 0u);
  EXPECT_FALSE(state->recording.load());
  EXPECT_FALSE(state->tunnel_online.load());
}

}  // namespace
}  // namespace mirvel::app::test
