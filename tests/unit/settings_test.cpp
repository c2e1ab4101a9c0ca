/*
 * Tests the settings file and its rules: how settings are written and read, how unusable values
 * are corrected, and how retired models and prompts are replaced. `settings_file_text` gives the
 * indented file form and `serialize_settings` the compact page form. `deserialize_settings` reads
 * text and `settings_from_value` reads a parsed value. Both refuse with messages that name the
 * key, the expected type and, for text, the line and column. `normalize_settings` and
 * `replace_retired_models` change a `Settings` in place and return one message line per change.
 */
#include "core/settings.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/test_support.h"

namespace mirvel {
namespace {

using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The written defaults must equal the fixture byte for byte, and reading the fixture must give the
// defaults back. Together these make a change to any default or to the file layout fail here.
TEST(SettingsFile, DefaultFileIsTheGoldenFile) {
  const std::string golden = test::fixture("settings/default.json");
  EXPECT_EQ(settings_file_text(default_settings()), golden);
  auto back = deserialize_settings(golden);
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_EQ(*back, default_settings());
  EXPECT_EQ(back->prompt.size(), 109u);
}

// Sets values that are not defaults, including two prices and an empty list, so that both written
// forms hold every kind of value: optional numbers, booleans, a map of nested objects and an empty
// array.
TEST(SettingsFile, PageFormDiffersOnlyInWhiteSpace) {
  Settings s = default_settings();
  s.mcp_public_port = 8765;
  s.selected_project_id = 7;
  s.local_stt = true;
  s.prices["gpt-6-luna"] = {Price::tokens(0.2, 1), "2026-12-01"};
  s.prices["a-model"] = {Price::audio(0.3), "2026-12-02"};
  s.editable_apps.clear();
  const std::string page = serialize_settings(s);
  const std::string file = settings_file_text(s);

  // Drops spaces and newlines that fall outside string literals, so the file form squeezes to the
  // page form. For example `  "editable_apps": [],\n` becomes `"editable_apps":[],`. A quote
  // preceded by a backslash is part of a string and does not toggle `in_string`.
  std::string squeezed;
  bool in_string = false;
  for (std::size_t i = 0; i < file.size(); ++i) {
    char c = file[i];
    if (c == '"' && (i == 0 || file[i - 1] != '\\')) in_string = !in_string;
    if (in_string || (c != ' ' && c != '\n')) squeezed += c;
  }
  EXPECT_EQ(squeezed, page);
  // The page form puts `mcp_tunnel` right after `mcp_public_port`, with no space after the colon.
  EXPECT_THAT(page, HasSubstr(R"("mcp_public_port":8765,"mcp_tunnel")"));
  EXPECT_THAT(page, HasSubstr(R"("editable_apps":[],)"));
  // Prices are held and written in byte order of the model id.
  EXPECT_THAT(
      page,
      HasSubstr(
          R"("prices":{"a-model":{"price":{"unit":"audio","per_hour":0.3},"set_on":"2026-12-02"},"gpt-6-luna")"));
  // The file form indents two spaces and puts a space after each colon. An empty list stays `[]`
  // on one line.
  EXPECT_THAT(file, HasSubstr("  \"editable_apps\": [],\n"));
  auto back = deserialize_settings(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// One table of reading cases: text in, and either the field that must read as given or
// the refusal's message.
TEST(SettingsFile, ReadingCases) {
  // Each case has a non-empty `error` or a `check`, never both. The loop below calls `check` only
  // when `error` is empty.
  struct Case {
    std::string text;
    std::string error;  // empty: the read succeeds and `check` holds
    std::function<bool(const Settings&)> check;
  } cases[] = {
      {"{}", "", [](const Settings& s) { return s == default_settings() && !s.local_stt; }},
      {"  {\"hotkey\": \"F5\"}\n\t", "", [](const Settings& s) { return s.hotkey == "F5"; }},
      {R"({"hotkey": null})", "invalid type: null, expected a string at line 1 column 15", nullptr},
      {R"({"selected_project_id": null, "local_stt": null, "mcp_public_port": null})", "",
       [](const Settings& s) {
         // All three keys accept JSON null, and each one then reads so that it tests false.
         return !s.selected_project_id && !s.local_stt && !s.mcp_public_port;
       }},
      {R"({"selected_project_id": -9223372036854775808})", "",
       [](const Settings& s) { return *s.selected_project_id == INT64_MIN; }},
      {"{\n  \"silence_ms\": 1500.0\n}",
       "invalid type: floating point `1500.0`, expected u32 at line 2 column 22", nullptr},
      {R"({"silence_ms": 100})", "", [](const Settings& s) { return s.silence_ms == 100; }},
      {R"({"silence_ms": -1})", "invalid value: integer `-1`, expected u32", nullptr},
      {R"({"silence_ms": "1500"})", "invalid type: string \"1500\", expected u32", nullptr},
      {R"({"mcp_public_port": 70000})", "invalid value: integer `70000`, expected u16", nullptr},
      {R"({"mcp_public_port": 80})", "",
       [](const Settings& s) { return *s.mcp_public_port == 80; }},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", nullptr},
      {R"({"theme": "dark", "theme": "light"})", "duplicate field `theme` at line 1 column 25",
       nullptr},
      {R"({"later_version_key": {"nested": [1, 2]}, "cleanup": true})", "",
       [](const Settings& s) { return s.cleanup; }},
      {R"({"editable_apps": []})", "", [](const Settings& s) { return s.editable_apps.empty(); }},
      {R"({"editable_apps": ["a", 1]})", "invalid type: integer `1`, expected a string", nullptr},
      {R"({"hands_free": 1})", "invalid type: integer `1`, expected a boolean", nullptr},
      {R"([])", "invalid type: sequence, expected struct Settings", nullptr},
      {R"({"prices": {"m": {"price": {"unit": "audio", "per_hour": 1}, "set_on": "2026-01-01"},
                      "m": {"price": {"unit": "audio", "per_hour": 2}, "set_on": "2026-01-02"}}})",
       "",
       [](const Settings& s) {
         // Inside `prices` a repeated model id is not refused: the later entry wins (per_hour 2),
         // and the written file holds the id once. A repeated top-level key such as `theme` is
         // refused instead.
         return s.prices.size() == 1 && s.prices.at("m").price == Price::audio(2) &&
                settings_file_text(s).find("\"m\"") == settings_file_text(s).rfind("\"m\"");
       }},
      {R"({"prices": {"m": {"price": {"unit": "audio"}, "set_on": "2026-01-01"}}})",
       "missing field `per_hour`", nullptr},
      {R"({"prices": []})", "invalid type: sequence, expected a map", nullptr},
      {R"({"cleanup": true} x)", "trailing characters at line 1 column 19", nullptr},
  };
  // `ASSERT_*` inside the loop ends the test at the first case that fails, so later cases are not
  // run.
  for (const auto& c : cases) {
    auto r = deserialize_settings(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().chain_text();
      EXPECT_TRUE(c.check(*r)) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // Matched as a substring, so a case may leave out the `at line … column …` part of the
      // message.
      EXPECT_THAT(r.error().chain_text(), HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(SettingsFile, UnknownKeyAndNullPortAreGoneAfterTheNextWrite) {
  auto s = deserialize_settings(
      R"({"future": 1, "mcp_public_port": null, "selected_project_id": null})");
  ASSERT_TRUE(s);
  // Writing after a read drops keys that `Settings` does not hold. A null `mcp_public_port` is
  // left out of the file, while a null `selected_project_id` is written as `null`.
  std::string text = settings_file_text(*s);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("future")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("mcp_public_port")));
  EXPECT_THAT(text, HasSubstr("\"selected_project_id\": null,"));
}

// A value has no text positions, so the refusal is the bare message. `EXPECT_EQ` on the whole text
// holds only because no line or column is added.
TEST(SettingsFile, SettingsFromValueUsesTheSameRules) {
  nlohmann::json page = {{"hotkey", "F2"}, {"typing_wpm", 55}};
  auto s = settings_from_value(json::from_generic(page));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->hotkey, "F2");
  EXPECT_EQ(s->typing_wpm, 55u);
  auto bad = settings_from_value(json::from_generic(nlohmann::json{{"typing_wpm", 5.5}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain_text(), "invalid type: floating point `5.5`, expected u32");
}

// Lookup by id is case-sensitive. An unknown id falls back to the first entry, RightShift. F1 is
// 112 and F24 is 135, 23 apart, so the 24 F-keys have consecutive `vk` values.
TEST(Hotkeys, TableOfThirtyOneKeys) {
  auto table = hotkey_table();
  ASSERT_EQ(table.size(), 31u);
  EXPECT_EQ(table[0].id, "RightShift");
  EXPECT_EQ(table[5].label, "Scroll Lock");
  EXPECT_EQ(find_hotkey("F1")->vk, 112u);
  EXPECT_EQ(find_hotkey("F24")->vk, 135u);
  EXPECT_EQ(find_hotkey("rightshift"), nullptr);
  EXPECT_EQ(hotkey_or_default("nope").id, "RightShift");
}

// Bounds shown by the cases: `silence_ms` is kept within 500..5000 and `typing_wpm` within
// 10..200, each moved to the nearest bound. A port below 1024, including 0, is cleared. An unknown
// language, hotkey, provider, theme or local model is replaced with its default. `provider`
// accepts "OpenAI" and " xai " unchanged, but replaces "local" with "openai".
TEST(SettingsNormalize, CorrectsEachUnusableValueWithItsLine) {
  struct Case {
    std::function<void(Settings&)> set;
    std::vector<std::string> lines;
    std::function<bool(const Settings&)> check;
  } cases[] = {
      {[](Settings& s) { s.silence_ms = 500; },
       {},
       [](const Settings& s) { return s.silence_ms == 500; }},
      {[](Settings& s) { s.silence_ms = 5000; },
       {},
       [](const Settings& s) { return s.silence_ms == 5000; }},
      {[](Settings& s) { s.silence_ms = 499; },
       {"silence_ms 499 is out of range, using 500"},
       [](const Settings& s) { return s.silence_ms == 500; }},
      {[](Settings& s) { s.silence_ms = 0; }, {"silence_ms 0 is out of range, using 500"}, nullptr},
      {[](Settings& s) { s.typing_wpm = 0; }, {"typing_wpm 0 is out of range, using 10"}, nullptr},
      {[](Settings& s) { s.typing_wpm = 201; },
       {"typing_wpm 201 is out of range, using 200"},
       nullptr},
      {[](Settings& s) { s.mcp_public_port = 1023; },
       {"mcp_public_port is not usable, ignoring it"},
       [](const Settings& s) { return !s.mcp_public_port; }},
      {[](Settings& s) { s.mcp_public_port = 0; },
       {"mcp_public_port is not usable, ignoring it"},
       nullptr},
      {[](Settings& s) { s.mcp_public_port = 1024; },
       {},
       [](const Settings& s) { return s.mcp_public_port == 1024; }},
      {[](Settings& s) { s.ui_language = "EN"; },
       {"unknown ui_language \"EN\", using en"},
       [](const Settings& s) { return s.ui_language == "en"; }},
      {[](Settings& s) { s.hotkey = "rightshift"; },
       {"unknown hotkey \"rightshift\", using Right Shift"},
       [](const Settings& s) { return s.hotkey == "RightShift"; }},
      {[](Settings& s) { s.provider = "OpenAI"; },
       {},
       [](const Settings& s) { return s.provider == "OpenAI"; }},
      {[](Settings& s) { s.provider = " xai "; },
       {},
       [](const Settings& s) { return s.provider == " xai "; }},
      {[](Settings& s) { s.provider = "local"; },
       {"unknown provider \"local\", using OpenAI"},
       [](const Settings& s) { return s.provider == "openai"; }},
      {[](Settings& s) { s.theme = "blue"; }, {"unknown theme \"blue\", using system"}, nullptr},
      {[](Settings& s) { s.local_model = "large"; },
       {"unknown local_model \"large\", using turbo-q3k"},
       nullptr},
      {[](Settings& s) {
         // Two faults give two lines. Their order follows the order of the checks in
         // `normalize_settings` (hotkey first), not the order in which they were set here.
         s.silence_ms = 9000;
         s.hotkey = "Esc";
       },
       {"unknown hotkey \"Esc\", using Right Shift", "silence_ms 9000 is out of range, using 5000"},
       nullptr},
  };
  // Each case starts from the defaults, so only its own change can produce lines. The second call
  // must return nothing, which proves a corrected value is itself accepted.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Settings s = default_settings();
    cases[i].set(s);
    EXPECT_EQ(normalize_settings(s), cases[i].lines) << "case " << i;
    if (cases[i].check) {
      EXPECT_TRUE(cases[i].check(s)) << "case " << i;
    }
    EXPECT_TRUE(normalize_settings(s).empty()) << "case " << i << " is stable";
  }
}

// Retired ids are matched after trimming spaces but with case kept. " whisper-1 " is replaced, and
// its message quotes the raw value with its spaces. "Gpt-4o" and "Whisper-1" are not retired.
TEST(SettingsMigrate, RetiredModelsAndPrompts) {
  Settings s = default_settings();
  s.stt_model = " whisper-1 ";
  s.cleanup_model = "gpt-4o";
  s.summary_model = "Gpt-4o";
  EXPECT_THAT(replace_retired_models(s),
              ElementsAre("stt_model  whisper-1  is retired, using gpt-transcribe",
                          "cleanup_model gpt-4o is retired, using gpt-6-luna"));
  EXPECT_EQ(s.stt_model, "gpt-transcribe");
  EXPECT_EQ(s.summary_model, "Gpt-4o");
  EXPECT_EQ(retired_model_replacement("Whisper-1"), std::nullopt);
  EXPECT_EQ(retired_model_replacement("gpt-4.1-mini"), "gpt-6-luna");

  const std::string retired =
      "Ελληνικά με αγγλικούς τεχνικούς όρους: deploy, backend, frontend, tests, CI, pull request, "
      "merge.";
  // 130 is the UTF-8 byte length: each Greek letter takes two bytes.
  EXPECT_EQ(retired.size(), 130u);
  EXPECT_TRUE(is_retired_builtin_prompt(retired));
  // Only an exact match is retired. One added space makes the prompt a user's own.
  EXPECT_FALSE(is_retired_builtin_prompt(retired + " "));
}

}  // namespace
}  // namespace mirvel
