// What the pill shows and when it goes: the states of one dictation, the hold times, the
// project picker with its token, and the check that the page drew a recording.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/overlay/pill.h"
#include "overlay_fixture.h"

namespace mirvel::app::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class States : public OverlayFixture {
 protected:
  void SetUp() override {
    start_with_commands();
    pill = overlay_pill(app);
  }

  // Begins a recording as the engine does: the flag first, then the pill.
  void begin_recording() {
    state().recording.store(true);
    pill->show_for_recording();
    shell.run_posted();
  }

  // Offers the picker as a dictation task does; its 30 s run on a thread of their own with
  // the clock held.
  void open_picker(std::int64_t entry, std::optional<std::int64_t> project, bool pasted) {
    clock.hold(kPickerTime);
    const std::size_t before = clock.sleeps().size();
    picker_shown = pill->show_saved_picker(entry, project, pasted);
    ASSERT_TRUE(picker_shown);
    std::function<void()> timeout;
    {
      std::lock_guard lock(spawn_mutex);
      ASSERT_FALSE(spawned.empty());
      timeout = std::move(spawned.back());
      spawned.pop_back();
    }
    picker = std::thread(std::move(timeout));
    ASSERT_TRUE(clock.wait_for_sleeps(before + 1));
    shell.run_posted();
  }

  bool close_picker() {
    clock.release();
    picker.join();
    shell.run_posted();
    return picker_shown;
  }

  void TearDown() override {
    if (picker.joinable()) close_picker();
  }

  std::shared_ptr<Pill> pill;
  std::thread picker;
  bool picker_shown = false;
};

TEST_F(States, ADictationFromRecordingToSaved) {
  begin_recording();
  EXPECT_TRUE(overlay_visible());
  EXPECT_FALSE(hook_wanted());
  pill->send_level(0.25f);
  pill->set_state("transcribing", "");
  EXPECT_TRUE(overlay_visible());
  pill->set_state("saved", "Saved to history");
  state().recording.store(false);
  pill->wait(std::chrono::milliseconds(1600));
  pill->hide();
  EXPECT_FALSE(overlay_visible());

  EXPECT_THAT(
      states(),
      ElementsAre(R"({"state":"recording","text":"","projects":false,"project":null,"seq":1})",
                  R"({"state":"transcribing","text":""})",
                  R"({"state":"saved","text":"Saved to history"})"));
  EXPECT_THAT(events_named("overlay-level"), ElementsAre("0.25"));
  EXPECT_THAT(clock.sleeps(), ElementsAre(std::chrono::milliseconds(1600)));
  // Shown without ever being focused.
  EXPECT_FALSE(shell.window("overlay")->focused);
}

TEST_F(States, RecordingsCountFromOneAndCarryTheSelectedProject) {
  begin_recording();
  const std::int64_t a = add_project("Alpha", "#aa0000");
  add_project("Beta", "");
  begin_recording();
  ASSERT_TRUE(state().write_settings([&](Settings& s) { s.selected_project_id = a; }));
  begin_recording();
  // A selected project that no longer exists shows as none.
  ASSERT_TRUE(state().write_settings([&](Settings& s) { s.selected_project_id = a + 100; }));
  begin_recording();
  EXPECT_THAT(
      states(),
      ElementsAre(R"({"state":"recording","text":"","projects":false,"project":null,"seq":1})",
                  R"({"state":"recording","text":"","projects":true,"project":null,"seq":2})",
                  R"({"state":"recording","text":"","projects":true,"project":{"id":)" +
                      std::to_string(a) + R"(,"name":"Alpha","color":"#aa0000"},"seq":3})",
                  R"({"state":"recording","text":"","projects":true,"project":null,"seq":4})"));
  // With projects the pill's project area is clickable: the window takes the pointer there.
  EXPECT_TRUE(hook_wanted());
  auto overlay = shell.window("overlay");
  ASSERT_TRUE(overlay->pointer_region.has_value());
  EXPECT_EQ(*overlay->pointer_region, (platform::PhysicalRect{0, 8, 320, 48}));
  pill->set_state("transcribing", "");
  shell.run_posted();
  EXPECT_FALSE(hook_wanted());
  EXPECT_FALSE(shell.window("overlay")->pointer_region.has_value());
}

TEST_F(States, AnErrorIsShownForItsTimeThenHidden) {
  pill->show_briefly("error", "No microphone found", std::chrono::milliseconds(3500));
  EXPECT_TRUE(overlay_visible());
  EXPECT_EQ(run_spawned(), 1u);
  EXPECT_THAT(clock.sleeps(), ElementsAre(std::chrono::milliseconds(3500)));
  EXPECT_FALSE(overlay_visible());
  EXPECT_THAT(states(), ElementsAre(R"({"state":"error","text":"No microphone found"})"));
}

TEST_F(States, AStaleTimerNeverHidesANewerPill) {
  // An error's timer, then a new recording before it runs out.
  pill->show_briefly("error", "boom", std::chrono::milliseconds(2500));
  begin_recording();
  run_spawned();
  EXPECT_TRUE(overlay_visible());

  // A later hide asked for an older showing does nothing either.
  hide_overlay_later(app, std::chrono::milliseconds(100));
  pill->set_state("transcribing", "");
  run_spawned();
  EXPECT_TRUE(overlay_visible());

  // ... nor does one over a picker.
  state().recording.store(false);
  add_project("Alpha");
  pill->show_briefly("error", "boom", std::chrono::milliseconds(2500));
  open_picker(7, std::nullopt, true);
  run_spawned();
  EXPECT_TRUE(overlay_visible());
  EXPECT_NE(state().picker_token.load(), 0u);
  EXPECT_TRUE(close_picker());
  EXPECT_FALSE(overlay_visible());

  // Untouched, the later hide does its work.
  pill->set_state("transcribing", "");
  hide_overlay_later(app, std::chrono::milliseconds(100));
  run_spawned();
  EXPECT_FALSE(overlay_visible());
}

// A dictation that ends without a last state hides the pill at once, but only the showing
// it made: a recording, a newer dictation's state or a picker shown since keeps the pill.
TEST_F(States, AnImmediateHideTakesOnlyItsOwnShowing) {
  add_project("Alpha");
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {"nothing since", [] {}, true},
      {"a recording", [&] { begin_recording(); }, false},
      {"a newer dictation", [&] { pill->set_state("transcribing", ""); }, false},
      {"a newer picker", [&] { open_picker(9, std::nullopt, true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state().recording.store(false);
    pill->set_state("transcribing", "");
    const std::uint64_t showing = pill->showing();
    c.meanwhile();
    pill->hide_if_still(showing);
    shell.run_posted();
    EXPECT_EQ(overlay_visible(), !c.hidden);
    if (picker.joinable()) close_picker();
  }
  // A recording that set its flag but has not shown itself yet is not hidden either.
  pill->set_state("transcribing", "");
  const std::uint64_t showing = pill->showing();
  state().recording.store(true);
  pill->hide_if_still(showing);
  shell.run_posted();
  EXPECT_TRUE(overlay_visible());
}

// A dictation that ends in an error while the next recording is already running shows the
// error over it; the error's timer must not take the pill from that recording.
TEST_F(States, AnErrorsTimerLeavesTheRecordingThatIsRunning) {
  begin_recording();
  pill->show_briefly("error", "boom", std::chrono::milliseconds(3500));
  run_spawned();
  EXPECT_TRUE(overlay_visible());
  state().recording.store(false);
  hide_overlay_later(app, std::chrono::milliseconds(100));
  run_spawned();
  EXPECT_FALSE(overlay_visible());
}

TEST_F(States, APickerAfterASaveHoldsThirtySecondsThenHides) {
  const std::int64_t a = add_project("Alpha", "#aa0000");
  const std::int64_t b = add_project("Beta", "#00bb00");
  open_picker(42, b, true);
  EXPECT_TRUE(overlay_visible());
  EXPECT_TRUE(hook_wanted());
  EXPECT_EQ(state().picker_token.load(), 1u);
  EXPECT_THAT(states(),
              ElementsAre(R"({"state":"picker","token":1,"entry_id":42,"project_id":)" +
                          std::to_string(b) + R"(,"label":"Saved to","chips":[{"id":)" +
                          std::to_string(b) + R"(,"name":"Beta","color":"#00bb00"},{"id":)" +
                          std::to_string(a) + R"(,"name":"Alpha","color":"#aa0000"}]})"));
  EXPECT_TRUE(close_picker());
  EXPECT_THAT(clock.sleeps(), ElementsAre(std::chrono::milliseconds(30000)));
  EXPECT_FALSE(overlay_visible());
  EXPECT_EQ(state().picker_token.load(), 0u);
  EXPECT_FALSE(hook_wanted());
}

TEST_F(States, AnUnpastedDictationsPickerSaysSavedToHistory) {
  add_project("Alpha");
  // A project that is not among the chips is not highlighted.
  open_picker(5, 9999, false);
  ASSERT_EQ(states().size(), 1u);
  EXPECT_THAT(states()[0],
              StartsWith(R"({"state":"picker","token":1,"entry_id":5,"project_id":null,)"
                         R"("label":"Saved to history",)"));
  close_picker();
}

TEST_F(States, NoPickerWithoutProjectsOrOverANewRecording) {
  EXPECT_FALSE(pill->show_saved_picker(1, std::nullopt, true));
  add_project("Alpha");
  state().recording.store(true);
  EXPECT_FALSE(pill->show_saved_picker(1, std::nullopt, true));
  EXPECT_THAT(states(), IsEmpty());
  EXPECT_EQ(state().picker_token.load(), 0u);
  EXPECT_THAT(clock.sleeps(), IsEmpty());
}

TEST_F(States, ThePageEndsThePickerWithItsToken) {
  add_project("Alpha");
  open_picker(3, std::nullopt, true);
  // A wrong or zero token changes nothing.
  for (const char* args : {R"({"token":0})", R"({"token":99})"}) {
    auto reply = invoke("overlay_done", args);
    EXPECT_EQ(reply->text(), "null");
    EXPECT_TRUE(overlay_visible()) << args;
  }
  auto reply = invoke("overlay_done", R"({"token":1})");
  ASSERT_TRUE(reply->ok());
  EXPECT_EQ(reply->text(), "null");
  EXPECT_FALSE(overlay_visible());
  EXPECT_FALSE(hook_wanted());

  // The timeout then finds another token and hides nothing more: a new recording shown
  // meanwhile stays.
  begin_recording();
  EXPECT_TRUE(close_picker());
  EXPECT_TRUE(overlay_visible());
}

TEST_F(States, ALateDoneOrTimeoutCannotEndANewerPicker) {
  add_project("Alpha");
  open_picker(3, std::nullopt, true);
  const std::uint64_t first = state().picker_token.load();
  // A new recording takes the pill, and after it a new picker.
  begin_recording();
  EXPECT_EQ(state().picker_token.load(), 0u);
  EXPECT_TRUE(close_picker());
  EXPECT_TRUE(overlay_visible());
  state().recording.store(false);

  open_picker(4, std::nullopt, true);
  const std::uint64_t second = state().picker_token.load();
  EXPECT_EQ(second, first + 1);
  invoke("overlay_done", R"({"token":)" + std::to_string(first) + "}");
  EXPECT_TRUE(overlay_visible());
  EXPECT_EQ(state().picker_token.load(), second);
  EXPECT_TRUE(close_picker());
  EXPECT_FALSE(overlay_visible());
}

TEST_F(States, TheDrawCheckLogsWhetherThePageDrewTheRecording) {
  begin_recording();
  testing::internal::CaptureStderr();
  run_spawned();
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(clock.sleeps(), ElementsAre(std::chrono::milliseconds(500)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("pill: recording #1, page drew it=false visible=true "));

  begin_recording();
  invoke("overlay_drawn", R"({"seq":2})");
  testing::internal::CaptureStderr();
  run_spawned();
  lines = log_messages(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("pill: recording #2, page drew it=true "));

  // A recording that ended, or was followed by another, before the check: nothing.
  begin_recording();
  state().recording.store(false);
  begin_recording();
  state().recording.store(false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_spawned(), 2u);
  lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, IsEmpty());
}

}  // namespace
}  // namespace mirvel::app::test
