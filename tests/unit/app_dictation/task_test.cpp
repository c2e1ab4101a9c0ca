// The dictation task: what the pill is asked after each kind of outcome, and the log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/overlay/overlay.h"
#include "core/store/projects.h"
#include "dictation_fixture.h"

namespace mirvel::app::test {
namespace {

using Calls = std::vector<std::string>;

TEST_F(DictationTest, NoCloudKeyShowsTheTranslatedErrorThenHides) {
  struct Case {
    Language language;
    const char* provider;
    const char* text;
  };
  std::vector<Case> cases = {
      {Language::English, "openai", "No OpenAI API key — add it in Settings"},
      {Language::Greek, "xai", "Δεν υπάρχει API key για xAI — πρόσθεσέ το στις Ρυθμίσεις"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.provider);
    pill = std::make_shared<RecordingPill>();
    state.reset();
    data_name = c.provider;
    settings.provider = c.provider;
    make_state();
    set_current_language(c.language);
    testing::internal::CaptureStderr();
    run_task(tone(1.0));
    auto log = log_messages(testing::internal::GetCapturedStderr());
    EXPECT_EQ(pill->calls(), (Calls{"briefly error: " + std::string(c.text) + " 3500"}));
    EXPECT_FALSE(recordings_folder_exists());
    ASSERT_FALSE(log.empty());
    // The log keeps English whatever the interface language.
    EXPECT_EQ(log.back(), "error: No " + std::string(provider_label(*parse_provider(c.provider))) +
                              " API key — add it in Settings");
  }
}

TEST_F(DictationTest, ASkipHidesOnlyTheShowingOfItsOwnDictation) {
  make_state();
  run_task(tone(1.0));  // no key: error, whose timed hide the pill itself holds back
  state->api_keys.set(Provider::OpenAI, kKey);
  pill->showing_ = 12;
  run_task(tone(1.0, 48000, 0.0f));  // silence: the pill decides whether that showing is gone
  EXPECT_EQ(pill->calls(), (Calls{"briefly error: No OpenAI API key — add it in Settings 3500",
                                  "hide if still 12"}));
}

TEST_F(DictationTest, SkippedRecordingHidesAtOnceAndLogsTheReason) {
  keys[Provider::OpenAI] = kKey;
  testing::internal::CaptureStderr();
  run_task(tone(1.0, 48000, 0.0f));
  auto log = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(pill->calls(), (Calls{"hide if still 7"}));
  EXPECT_EQ(log, (std::vector<std::string>{"skipped: silence"}));
}

TEST_F(DictationTest, PastedDictationOffersThePickerOrHides) {
  keys[Provider::OpenAI] = kKey;
  make_state();
  run_task(tone(1.0));
  auto first = entries().at(0).id;
  pill->picker_shown = true;
  auto project = create_project(state->store, "Work", "#00ff00");
  ASSERT_TRUE(project);
  ASSERT_TRUE(state->write_settings([&](Settings& s) { s.selected_project_id = *project; }));
  run_task(tone(1.0));
  auto second = entries().at(1).id;
  EXPECT_EQ(
      pill->calls(),
      (Calls{"picker " + std::to_string(first) + " - pasted", "hide if still 7",
             "picker " + std::to_string(second) + " " + std::to_string(*project) + " pasted"}));
}

TEST_F(DictationTest, SavedDictationWithoutPickerShowsSavedFor1600Ms) {
  keys[Provider::OpenAI] = kKey;
  make_state();
  set_current_language(Language::Greek);
  focus::FocusTarget elevated = text_target();
  elevated.elevated = true;
  testing::internal::CaptureStderr();
  run_task(tone(1.0), elevated);
  auto log = log_messages(testing::internal::GetCapturedStderr());
  auto id = entries().at(0).id;
  EXPECT_EQ(pill->calls(), (Calls{"picker " + std::to_string(id) + " - not pasted",
                                  "briefly saved: Αποθηκεύτηκε στο ιστορικό 1600"}));
  EXPECT_EQ(log.back(), "saved to history: target app runs as administrator");

  // With the picker shown the task ends there.
  pill = std::make_shared<RecordingPill>();
  pill->picker_shown = true;
  run_task(tone(1.0), elevated);
  EXPECT_EQ(pill->calls().size(), 1u);
}

TEST_F(DictationTest, LongMultiLineErrorsAreShortenedOnThePill) {
  keys[Provider::OpenAI] = kKey;
  make_state();
  std::string body(200, 'x');
  provider_fake().push_reply(fake::Reply::json(400, "{\"error\":\"" + body + "\"}"));
  run_task(tone(1.0));
  auto calls = pill->calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string prefix = "briefly error: ";
  const std::string suffix = " 3500";
  ASSERT_EQ(calls[0].rfind(prefix, 0), 0u);
  ASSERT_TRUE(calls[0].ends_with(suffix));
  std::string shown =
      calls[0].substr(prefix.size(), calls[0].size() - prefix.size() - suffix.size());
  EXPECT_EQ(shown.size(), 80u + std::string("…").size());
  EXPECT_EQ(shown.substr(80), "…");
}

TEST_F(DictationTest, SpawnedTaskRunsOnTheRuntime) {
  keys[Provider::OpenAI] = kKey;
  make_state();
  spawn_dictation_task(app, state, pill, tone(1.0), text_target());
  for (int i = 0; i < 500 && pill->calls().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pill->calls().size(), 2u);  // picker offered, then hidden
  EXPECT_EQ(entries().size(), 1u);
}

// A picker stays open for 30 s after each dictation; quick dictations one after another must
// still be pasted at once, whatever few threads the runtime has (this one has two of each).
TEST_F(DictationTest, QuickDictationsArePastedWhileTheirPickersAreStillOpen) {
  keys[Provider::OpenAI] = kKey;
  make_state();
  ASSERT_TRUE(create_project(state->store, "Work", "#00ff00"));
  reset_overlay_values();
  std::shared_ptr<Pill> overlay = overlay_pill(app);
  constexpr int kDictations = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kDictations; ++i) {
    spawn_dictation_task(app, state, overlay, tone(0.5), text_target());
  }
  auto pasted = [&] {
    const auto stored = entries();
    return std::count_if(stored.begin(), stored.end(),
                         [](const StoredEntry& e) { return e.inserted; });
  };
  auto settled = [&] {
    return pasted() == kDictations &&
           state->picker_seq.load() == static_cast<std::uint64_t>(kDictations);
  };
  // Far below the picker's 30 s: no paste waits for a picker to end.
  const auto limit = kPickerTime - std::chrono::seconds(5);
  while (!settled() && std::chrono::steady_clock::now() - start < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pasted(), kDictations);
  EXPECT_EQ(entries().size(), static_cast<std::size_t>(kDictations));
  // Every dictation offered its picker, and a picker is still open.
  EXPECT_EQ(state->picker_seq.load(), static_cast<std::uint64_t>(kDictations));
  EXPECT_NE(state->picker_token.load(), 0u);
}

}  // namespace
}  // namespace mirvel::app::test
