// The settings and status commands: what save_settings checks, keeps, writes and applies
// (and in which order, also with a project chosen in the tray at the same moment), and the
// lists and overview the settings page shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/commands/settings.h"
#include "app/engine/engine.h"
#include "app/tray_menu.h"
#include "audio/fake_audio_input.h"
#include "command_fixture.h"
#include "core/hotkey/hotkey_hook.h"
#include "core/log.h"
#include "core/secret.h"
#include "desktop/fake_desktop.h"

namespace mirvel::app::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

class SettingsCommands : public CommandFixture {
 protected:
  Outcome save(const Settings& settings) {
    return call("save_settings", R"({"settings":)" + serialize_settings(settings) + "}");
  }
  Outcome save_json(const std::string& settings_json) {
    return call("save_settings", R"({"settings":)" + settings_json + "}");
  }
  // The file and the record in memory are the same settings.
  void expect_file_matches_memory() {
    auto from_file = deserialize_settings(settings_file());
    ASSERT_TRUE(from_file.has_value()) << from_file.error().chain_text();
    EXPECT_EQ(*from_file, state().settings_copy());
  }
};

TEST_F(SettingsCommands, AnUnknownHotkeyIsRefusedBeforeAnythingChanges) {
  serve();
  const std::string file_before = settings_file();
  const Settings before = state().settings_copy();
  Settings page = before;
  page.hotkey = "rightshift";
  page.ui_language = "el";
  page.theme = "dark";
  shortcuts->clear_writes();
  const auto requests_before = shell.requests().size();

  Outcome outcome = save(page);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.text, "Unknown hotkey \"rightshift\".");
  EXPECT_EQ(settings_file(), file_before);
  EXPECT_EQ(state().settings_copy(), before);
  EXPECT_EQ(current_language(), Language::English);
  EXPECT_THAT(shortcuts->writes(), IsEmpty());
  EXPECT_EQ(shell.requests().size(), requests_before);
  EXPECT_THAT(events_named("language-changed"), IsEmpty());
}

TEST_F(SettingsCommands, AProviderChangeResetsTheThreeModelsAndAnUnchangedOneKeepsThePages) {
  serve();
  Settings page = state().settings_copy();
  page.provider = "xai";
  page.stt_model = "whisper-large";
  page.cleanup_model = "my-model";
  page.summary_model = "my-summary";
  ASSERT_TRUE(save(page).ok);
  Settings now = state().settings_copy();
  EXPECT_EQ(now.provider, "xai");
  EXPECT_EQ(now.stt_model, "grok-voice-transcribe-2.0");
  EXPECT_EQ(now.cleanup_model, "grok-4.20-0309-non-reasoning");
  EXPECT_EQ(now.summary_model, "grok-4.7");

  page = now;
  page.stt_model = "grok-voice-transcribe-2.0";
  page.cleanup_model = "grok-4.3";
  page.summary_model = "grok-4.3";
  ASSERT_TRUE(save(page).ok);
  now = state().settings_copy();
  EXPECT_EQ(now.cleanup_model, "grok-4.3");
  EXPECT_EQ(now.summary_model, "grok-4.3");

  page.provider = "mistral";
  ASSERT_TRUE(save(page).ok);
  now = state().settings_copy();
  EXPECT_EQ(now.stt_model, "voxtral-mini-transcribe-3-0");
  EXPECT_EQ(now.cleanup_model, "mistral-small-2603");
  EXPECT_EQ(now.summary_model, "mistral-large-4");
  expect_file_matches_memory();
}

TEST_F(SettingsCommands, TheFieldsOtherPartsOwnAreKeptWhateverThePageSends) {
  Settings start = default_settings();
  start.selected_project_id = 5;
  start.mcp_public_port = 8765;
  start.mcp_tunnel = true;
  start.mcp_tunnel_url = "https://a.example";
  start.prices["gpt-6-luna"] = PriceOverride{Price::tokens(1, 2), "2026-01-02"};
  start.local_stt = false;
  start.local_use_gpu = false;
  start.local_model = "turbo";
  write_settings_file(start);
  serve();

  // The page sends other values for every carried field...
  Settings page = state().settings_copy();
  page.selected_project_id = 99;
  page.mcp_public_port = 1;
  page.mcp_tunnel = false;
  page.mcp_tunnel_url = "https://b.example";
  page.prices.clear();
  page.local_stt = true;
  page.local_use_gpu = true;
  page.local_model = "turbo-q3k";
  page.typing_wpm = 55;
  ASSERT_TRUE(save(page).ok);
  Settings now = state().settings_copy();
  EXPECT_EQ(now.typing_wpm, 55u);
  EXPECT_EQ(now.selected_project_id, 5);
  EXPECT_EQ(now.mcp_public_port, 8765);
  EXPECT_TRUE(now.mcp_tunnel);
  EXPECT_EQ(now.mcp_tunnel_url, "https://a.example");
  EXPECT_EQ(now.prices, start.prices);
  EXPECT_EQ(now.local_stt, false);
  EXPECT_FALSE(now.local_use_gpu);
  EXPECT_EQ(now.local_model, "turbo");

  // ...or leaves them out: they are kept all the same, the missing page fields default.
  ASSERT_TRUE(save_json(R"({"hotkey":"F8","typing_wpm":60})").ok);
  now = state().settings_copy();
  EXPECT_EQ(now.hotkey, "F8");
  EXPECT_EQ(now.typing_wpm, 60u);
  EXPECT_TRUE(now.hands_free);
  EXPECT_EQ(now.selected_project_id, 5);
  EXPECT_EQ(now.prices, start.prices);
  EXPECT_EQ(now.local_model, "turbo");
  expect_file_matches_memory();
}

TEST_F(SettingsCommands, OutOfRangeValuesAreSavedNormalised) {
  serve();
  ASSERT_TRUE(save_json(R"({"ui_language":"fr","silence_ms":1,"theme":"neon"})").ok);
  Settings now = state().settings_copy();
  EXPECT_EQ(now.ui_language, "en");
  EXPECT_NE(now.silence_ms, 1u);
  EXPECT_EQ(now.theme, "system");
  expect_file_matches_memory();
}

TEST_F(SettingsCommands, ALanguageChangeIsAnnouncedOnceAndTranslatesTheTray) {
  serve();
  Settings page = state().settings_copy();
  page.ui_language = "el";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(save(page).ok);
  // The same language again announces nothing.
  ASSERT_TRUE(save(page).ok);
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(events_named("language-changed"), ElementsAre("\"el\""));
  EXPECT_EQ(current_language(), Language::Greek);
  ASSERT_FALSE(tray.menu().empty());
  EXPECT_EQ(tray.menu().front().text, translate(Language::Greek, "tray.open"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "language: el"), 1);

  // A language the program does not speak is English.
  page.ui_language = "de";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(save(page).ok);
  lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(events_named("language-changed"), ElementsAre("\"el\"", "\"en\""));
  EXPECT_THAT(lines, Contains("language: en"));
  EXPECT_EQ(current_language(), Language::English);
  EXPECT_EQ(tray.menu().front().text, translate(Language::English, "tray.open"));
  // Errors now render in English again.
  EXPECT_EQ(call("clear_api_key", R"({"provider":"x"})").text, "Unknown provider \"x\".");
}

TEST_F(SettingsCommands, ThemeIsAppliedOnlyWhenItChanges) {
  serve();
  Settings page = state().settings_copy();
  page.theme = "dark";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(save(page).ok);
  ASSERT_TRUE(save(page).ok);
  page.theme = "light";
  ASSERT_TRUE(save(page).ok);
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(shell.theme(), platform::Theme::light);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "theme: dark"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "theme: light"), 1);
  auto requests = shell.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.rfind("theme", 0) == 0; }),
            3);  // setup's, dark, light
}

TEST_F(SettingsCommands, TheTooltipFollowsTheNewHotkey) {
  serve();
  Settings page = state().settings_copy();
  page.hotkey = "F8";
  ASSERT_TRUE(save(page).ok);
  EXPECT_EQ(tray.tooltip(), build_tray_tooltip(state().settings_copy(), false, std::nullopt));
  EXPECT_NE(tray.tooltip().find("F8"), std::string::npos);
}

// Records what settings.json held whenever the Shift shortcuts were changed: the side
// effects of a save come after the file is written.
class FileWatchingShortcuts : public platform::AccessibilityShortcuts {
 public:
  explicit FileWatchingShortcuts(fs::path file) : file_(std::move(file)) {}
  platform::IoResult<std::uint32_t> read_flags(ShiftShortcut shortcut) override {
    return inner_.read_flags(shortcut);
  }
  platform::IoResult<void> write_flags(ShiftShortcut shortcut, std::uint32_t flags) override {
    seen.push_back(mirvel::test::read_file(file_));
    return inner_.write_flags(shortcut, flags);
  }
  std::vector<std::string> seen;

 private:
  fs::path file_;
  platform::FakeAccessibilityShortcuts inner_;
};

TEST_F(SettingsCommands, TheFileIsWrittenBeforeTheSideEffectsAndMatchesMemoryAfterwards) {
  Settings start = default_settings();
  start.hotkey = "F8";
  write_settings_file(start);
  serve();
  auto watcher = std::make_shared<FileWatchingShortcuts>(data_dir() / "settings.json");
  install_shift_shortcuts(watcher);

  Settings page = state().settings_copy();
  page.hotkey = "LeftShift";
  ASSERT_TRUE(save(page).ok);
  ASSERT_EQ(watcher->seen.size(), 1u);
  auto at_side_effect = deserialize_settings(watcher->seen.front());
  ASSERT_TRUE(at_side_effect.has_value());
  EXPECT_EQ(at_side_effect->hotkey, "LeftShift");
  expect_file_matches_memory();
}

TEST_F(SettingsCommands, AFailedWriteChangesNothing) {
  serve();
  const Settings before = state().settings_copy();
  // settings.json cannot be replaced while a folder holds its temporary file's name.
  fs::create_directories(data_dir() / "settings.json.tmp" / "x");
  shortcuts->clear_writes();
  Settings page = before;
  page.hotkey = "F8";
  page.ui_language = "el";
  page.theme = "dark";
  Outcome outcome = save(page);
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.text.empty());
  EXPECT_EQ(outcome.text.find(':'), std::string::npos) << "only the error's own text";
  EXPECT_EQ(state().settings_copy(), before);
  EXPECT_EQ(current_language(), Language::English);
  EXPECT_NE(shell.theme(), platform::Theme::dark);
  EXPECT_THAT(shortcuts->writes(), IsEmpty());
  EXPECT_EQ(hotkey::hotkey_hook().hotkey_vk(), hotkey_or_default("RightShift").vk);
  EXPECT_THAT(events_named("language-changed"), IsEmpty());
}

TEST_F(SettingsCommands, AHotkeyChangeWhileTheOldKeyIsHeldDiscardsTheHold) {
  serve();
  platform::FakeKeyboardHook keyboard;
  auto channel = hotkey::make_hotkey_channel();
  ASSERT_TRUE(hotkey::start_hotkey_hook(kVkRightShift, channel.sender, keyboard));
  keyboard.down(kVkRightShift);
  auto next = [&] {
    return channel.receiver.recv_until(std::chrono::steady_clock::now() +
                                       std::chrono::milliseconds(200));
  };
  auto press = next();
  ASSERT_EQ(press.status, hotkey::HotkeyReceiver::Status::Event);
  EXPECT_EQ(press.event, hotkey::HotkeyEvent::Press);

  Settings page = state().settings_copy();
  page.hotkey = "F13";
  ASSERT_TRUE(save(page).ok);
  auto other = next();
  ASSERT_EQ(other.status, hotkey::HotkeyReceiver::Status::Event);
  EXPECT_EQ(other.event, hotkey::HotkeyEvent::OtherKey);
  EXPECT_EQ(hotkey::hotkey_hook().hotkey_vk(), hotkey_or_default("F13").vk);

  // The same hotkey again, and the old key's release: nothing more reaches the engine.
  ASSERT_TRUE(save(page).ok);
  keyboard.up(kVkRightShift);
  EXPECT_EQ(channel.receiver.try_recv().status, hotkey::HotkeyReceiver::Status::Timeout);
}

TEST_F(SettingsCommands, AProjectChosenInTheTrayMeanwhileIsNeverLost) {
  serve();
  const Settings page = state().settings_copy();
  constexpr int kRounds = 40;
  std::thread tray_choice([&] {
    for (int i = 1; i <= kRounds; ++i) {
      EXPECT_EQ(store_settings(state(), i), std::nullopt);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    Settings next = page;
    next.typing_wpm = 41 + (i % 5);
    EXPECT_TRUE(save(next).ok);
  }
  tray_choice.join();
  EXPECT_EQ(state().settings_copy().selected_project_id, kRounds);
  expect_file_matches_memory();
}

TEST_F(SettingsCommands, GetSettingsAnswersTheRecordInForce) {
  serve();
  ASSERT_TRUE(save_json(R"({"hotkey":"Pause","hands_free":false})").ok);
  Outcome outcome = call("get_settings");
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.text, serialize_settings(state().settings_copy()));
}

TEST_F(SettingsCommands, StatusTellsTheProviderKeyMicrophoneHotkeyAndFolder) {
  Settings start = default_settings();
  start.hotkey = "Pause";
  start.hands_free = false;
  start.provider = "xai";
  write_settings_file(start);
  save_key("xai-api-key", "xai-secret-1234");
  serve();
  auto status = answer("get_status");
  EXPECT_EQ(status["provider_label"], "xAI");
  EXPECT_EQ(status["api_key_found"], true);
  EXPECT_EQ(status["api_key_hint"], "\u20261234");
  EXPECT_EQ(status["mic"], translate(Language::English, "mic.opening"));
  EXPECT_EQ(status["hotkey"], "Pause (hold)");
  EXPECT_EQ(status["hotkey_label"], "Pause");
  EXPECT_EQ(status["hands_free"], false);
  EXPECT_EQ(status["data_dir"], data_dir().string());
  EXPECT_EQ(status["local"], false);
  std::vector<std::string> keys;
  for (auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("provider_label", "api_key_found", "api_key_hint", "mic", "hotkey",
                                "hotkey_label", "hands_free", "data_dir", "local"));

  // Greek settings give Greek texts; an unknown provider counts as OpenAI, without a key.
  ASSERT_TRUE(
      save_json(R"({"ui_language":"el","provider":"groq","hotkey":"F2","hands_free":true})").ok);
  status = answer("get_status");
  EXPECT_EQ(status["provider_label"], "OpenAI");
  EXPECT_EQ(status["api_key_found"], false);
  EXPECT_EQ(status["api_key_hint"], nullptr);
  EXPECT_EQ(status["hotkey"],
            translate_with_args(Language::Greek, "status.hotkey.hold_or_tap", {{"key", "F2"}}));
}

TEST_F(SettingsCommands, ProvidersListTheirModelsAndOnlyTheirOwnKeys) {
  save_key("mistral-api-key", "mist-abcdefgh");
  serve();
  auto providers = answer("list_providers");
  ASSERT_EQ(providers.size(), 3u);
  EXPECT_EQ(providers[0].dump(), nlohmann::ordered_json::parse(
                                     R"({"id":"openai","label":"OpenAI",
                    "note":"About $0.27 per hour of audio. Processed by OpenAI (US).",
                    "key_placeholder":"sk-…","stt_models":["gpt-transcribe"],
                    "chat_models":["gpt-6-luna","gpt-6-sol"],"cleanup_model":"gpt-6-luna",
                    "summary_model":"gpt-6-luna",
                    "note_text":"About $0.27 per hour of audio. Processed by OpenAI (US).",
                    "key_found":false,"key_hint":null})")
                                     .dump());
  EXPECT_EQ(providers[1]["id"], "xai");
  EXPECT_EQ(providers[1]["key_placeholder"], "xai-…");
  EXPECT_EQ(providers[1]["summary_model"], "grok-4.7");
  EXPECT_EQ(providers[1]["key_found"], false);
  EXPECT_EQ(providers[1]["key_hint"], nullptr);
  EXPECT_EQ(providers[2]["stt_models"],
            nlohmann::ordered_json::parse(
                R"(["voxtral-mini-transcribe-3-0","voxtral-small-transcribe-3-0"])"));
  EXPECT_EQ(providers[2]["key_found"], true);
  EXPECT_EQ(providers[2]["key_hint"], "\u2026efgh");
}

TEST_F(SettingsCommands, HotkeysAreTheThirtyOneRowsWithOnlyTheShiftKeysMarked) {
  serve();
  auto hotkeys = answer("list_hotkeys");
  ASSERT_EQ(hotkeys.size(), 31u);
  EXPECT_EQ(hotkeys[0].dump(), R"({"id":"RightShift","label":"Right Shift","shift":true})");
  EXPECT_EQ(hotkeys[1]["id"], "LeftShift");
  EXPECT_EQ(hotkeys[1]["shift"], true);
  EXPECT_EQ(hotkeys[7]["id"], "F1");
  EXPECT_EQ(hotkeys[30]["id"], "F24");
  for (std::size_t i = 2; i < hotkeys.size(); ++i) EXPECT_EQ(hotkeys[i]["shift"], false);
}

TEST_F(SettingsCommands, InputDevicesAreListedByNameOrTheFailureIsTold) {
  serve();
  auto audio = std::make_shared<platform::FakeAudioInput>();
  audio->devices = {{"a", "Built-in Microphone"}, {"b", std::nullopt}, {"c", "USB Headset"}};
  set_input_device_service(audio);
  EXPECT_EQ(call("list_input_devices").text, R"(["Built-in Microphone","USB Headset"])");
  audio->list_error = "connection refused";
  Outcome failed = call("list_input_devices");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "could not list input devices: connection refused");
  set_input_device_service(nullptr);
}

}  // namespace
}  // namespace mirvel::app::test
