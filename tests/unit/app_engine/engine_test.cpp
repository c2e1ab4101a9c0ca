// The engine thread on a timeline: key events go through the real hotkey rules, the
// microphone is a scripted device at 1000 Hz (one sample per millisecond, so sample counts
// read as durations), and time moves only when the engine waits or sleeps.
#include "app/engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app_fixture.h"
#include "core/hotkey/hotkey_hook.h"
#include "platform/fake/audio/fake_audio_input.h"
#include "platform/fake/desktop/fake_desktop.h"

namespace mirvel::app::test {
namespace {

using hotkey::HotkeyEvent;
using hotkey::HotkeyReceiver;

constexpr std::uint32_t kShift = 161;
constexpr std::uint32_t kLetterA = 65;
constexpr std::uint32_t kEsc = 27;
constexpr std::uint32_t kF1 = 112;
constexpr std::string_view kStopped = "hotkey hook stopped";

// A clock whose time moves only when the engine waits or sleeps: scheduled actions (key
// presses, setting changes, microphone faults) run at their instant, and every step of
// time first feeds the microphone for the time that passed.
class Timeline final : public EngineClock {
 public:
  static TimePoint at(std::int64_t ms) { return TimePoint{} + std::chrono::milliseconds(ms); }

  TimePoint now() override { return at(now_ms_); }
  std::int64_t ms() const { return now_ms_; }

  void schedule(std::int64_t ms, std::function<void()> action) {
    actions_.emplace(ms, std::move(action));
  }
  // After this instant, with nothing left to do, the wait reports a closed channel, which
  // stops the engine.
  void end_at(std::int64_t ms) { end_ms_ = ms; }

  std::function<void(std::int64_t from, std::int64_t to)> on_advance;

  void sleep(std::chrono::milliseconds duration) override {
    const std::int64_t target = now_ms_ + duration.count();
    while (!actions_.empty() && actions_.begin()->first <= target) run_next();
    advance(target);
  }

  HotkeyReceiver::Received wait_event(HotkeyReceiver& receiver, TimePoint deadline) override {
    const std::int64_t deadline_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TimePoint{}).count();
    for (;;) {
      HotkeyReceiver::Received received = receiver.try_recv();
      if (received.status == HotkeyReceiver::Status::Event) return received;
      if (!actions_.empty() && actions_.begin()->first <= deadline_ms) {
        run_next();
        continue;
      }
      if (actions_.empty() && now_ms_ >= end_ms_) {
        return {HotkeyReceiver::Status::Closed, HotkeyEvent::Press};
      }
      advance(deadline_ms);
      return {HotkeyReceiver::Status::Timeout, HotkeyEvent::Press};
    }
  }

 private:
  void run_next() {
    auto it = actions_.begin();
    const std::int64_t when = it->first;
    std::function<void()> action = std::move(it->second);
    actions_.erase(it);
    advance(when);
    action();
  }
  void advance(std::int64_t to) {
    if (to <= now_ms_) return;
    if (on_advance) on_advance(now_ms_, to);
    now_ms_ = to;
  }

  std::int64_t now_ms_ = 0;
  std::int64_t end_ms_ = 0;
  std::multimap<std::int64_t, std::function<void()>> actions_;
};

// Records what the engine asked of the pill, each with its instant ("1300 show"); levels
// are only counted.
class FakePill final : public Pill {
 public:
  explicit FakePill(const Timeline& timeline) : timeline_(timeline) {}

  void show_for_recording() override { add("show"); }
  void set_state(std::string_view state, std::string_view text) override {
    add("state " + std::string(state) + (text.empty() ? "" : ": " + std::string(text)));
  }
  void show_briefly(std::string_view state, std::string_view text,
                    std::chrono::milliseconds duration) override {
    add("briefly " + std::string(state) + ": " + std::string(text) + " for " +
        std::to_string(duration.count()));
  }
  void hide() override { add("hide"); }
  std::uint64_t showing() override { return 0; }
  void hide_if_still(std::uint64_t) override { add("hide if still"); }
  void send_level(float level) override {
    levels += 1;
    last_level = level;
  }
  bool show_saved_picker(std::int64_t, std::optional<std::int64_t>, bool) override { return false; }
  void wait(std::chrono::milliseconds) override {}

  std::vector<std::string> calls;
  int levels = 0;
  float last_level = 0.0f;

 private:
  void add(std::string what) { calls.push_back(std::to_string(timeline_.ms()) + " " + what); }
  const Timeline& timeline_;
};

struct HandedOver {
  std::int64_t at;
  audio::Recording recording;
  focus::FocusTarget target;
  bool recording_flag;  // AppState's flag at the hand-over
  std::size_t pill_calls;
};

class EngineTest : public AppFixture {
 public:
  // Public, so that the cases of a table can script the test they run in.
  void SetUp() override {
    start();
    audio->devices = {{"mic1", std::string("Desk Mic")}, {"usb", std::string("USB Mic")}};
    audio->default_device_id = "mic1";
    const platform::InputConfig config{1000, 1, platform::SampleFormat::F32};
    audio->configs["mic1"] = config;
    audio->configs["usb"] = config;
    timeline->on_advance = [this](std::int64_t from, std::int64_t to) { feed(from, to); };
  }

  // One sample per millisecond: a square wave of 0.5 while `loud` says so, else silence.
  void feed(std::int64_t from, std::int64_t to) {
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(to - from));
    for (std::int64_t t = from; t < to; ++t) {
      samples.push_back(loud(t) ? (t % 2 == 0 ? 0.5f : -0.5f) : 0.0f);
    }
    audio->push(samples.data(), samples.size());
  }

  void change_settings(const std::function<void(Settings&)>& change) {
    ASSERT_TRUE(state().write_settings(change));
  }
  void at(std::int64_t ms, std::function<void()> action) {
    timeline->schedule(ms, std::move(action));
  }
  void down(std::int64_t ms, std::uint32_t vk = kShift) {
    at(ms, [this, vk] { keyboard->down(vk); });
  }
  void up(std::int64_t ms, std::uint32_t vk = kShift) {
    at(ms, [this, vk] { keyboard->up(vk); });
  }
  void press(std::int64_t from, std::int64_t to, std::uint32_t vk = kShift) {
    down(from, vk);
    up(to, vk);
  }
  // Tap at 100-200 and second press at 500-600: listening from 600 on, with the recording's
  // first sample taken at 200 (the pre-roll that refilled after the tap).
  void double_tap() {
    press(100, 200);
    press(500, 600);
  }

  // Runs the engine until `end` on this thread. The engine stops there (the timeline
  // reports the channel closed); that stop's pill state is taken off the record.
  Error run_until(std::int64_t end) {
    timeline->end_at(end);
    EngineServices services;
    services.state = app->state();
    services.pill = pill;
    services.hotkey = &hook;
    services.keyboard_hook = keyboard;
    services.audio_input = audio;
    services.foreground = foreground;
    services.processes = processes;
    services.clock = timeline;
    services.hand_over = [this](audio::Recording recording, focus::FocusTarget target) {
      handed.push_back({timeline->ms(), std::move(recording), std::move(target),
                        state().recording.load(), pill->calls.size()});
    };
    testing::internal::CaptureStderr();
    Engine engine(std::move(services));
    Error error = engine.run();
    logs = log_messages(testing::internal::GetCapturedStderr());
    if (error.text() == kStopped && !pill->calls.empty() &&
        pill->calls.back().ends_with("state error: hotkey hook stopped")) {
      pill->calls.pop_back();
    }
    return error;
  }

  bool logged(std::string_view line) const {
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  int logged_starting(std::string_view prefix) const {
    return static_cast<int>(std::count_if(
        logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  std::shared_ptr<FakePill> pill = std::make_shared<FakePill>(*timeline);
  std::shared_ptr<platform::FakeKeyboardHook> keyboard =
      std::make_shared<platform::FakeKeyboardHook>();
  hotkey::HotkeyHook hook;  // after the keyboard hook it calls
  std::shared_ptr<platform::FakeAudioInput> audio = std::make_shared<platform::FakeAudioInput>();
  std::shared_ptr<platform::FakeForeground> foreground =
      std::make_shared<platform::FakeForeground>();
  std::shared_ptr<platform::FakeProcesses> processes = std::make_shared<platform::FakeProcesses>();
  std::function<bool(std::int64_t)> loud = [](std::int64_t) { return false; };
  std::vector<HandedOver> handed;
  std::vector<std::string> logs;
};

// --- Holds, taps and double taps ----------------------------------------------------------

struct Key {
  std::int64_t at;
  bool down;
  std::uint32_t vk = kShift;
};

struct TimingCase {
  const char* name;
  bool hands_free;
  std::vector<Key> keys;
  std::vector<std::size_t> recorded;  // samples of each recording handed over
  bool listening;                     // hands-free listening started
  std::vector<std::string> pill;
};

void PrintTo(const TimingCase& c, std::ostream* os) {
  *os << c.name;
}

class EngineTiming : public EngineTest, public testing::WithParamInterface<TimingCase> {};

TEST_P(EngineTiming, DecidesBetweenHoldTapAndDoubleTap) {
  const TimingCase& c = GetParam();
  change_settings([&](Settings& s) { s.hands_free = c.hands_free; });
  for (const Key& key : c.keys) key.down ? down(key.at, key.vk) : up(key.at, key.vk);

  Error error = run_until(c.keys.back().at + 1000);

  EXPECT_EQ(error.text(), kStopped);
  std::vector<std::size_t> recorded;
  for (const auto& h : handed) recorded.push_back(h.recording.samples.size());
  EXPECT_EQ(recorded, c.recorded);
  EXPECT_EQ(logged("hands-free: listening"), c.listening);
  EXPECT_EQ(pill->calls, c.pill);
  EXPECT_FALSE(state().recording.load() && !c.listening);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineTiming,
    testing::Values(
        TimingCase{
            "tap_of_299_ms_records_nothing", true, {{1000, true}, {1299, false}}, {}, false, {}},
        // 300 before the press, 300 held, 300 of tail.
        TimingCase{"press_of_300_ms_is_a_hold",
                   true,
                   {{1000, true}, {1300, false}},
                   {900},
                   false,
                   {"1600 state transcribing"}},
        TimingCase{"long_hold_shows_the_pill_after_300_ms",
                   true,
                   {{1000, true}, {2000, false}},
                   {1600},
                   false,
                   {"1300 show", "2300 state transcribing"}},
        TimingCase{"second_press_400_ms_after_a_tap_listens",
                   true,
                   {{1000, true}, {1100, false}, {1500, true}, {1600, false}},
                   {},
                   true,
                   {"1600 show"}},
        TimingCase{"second_press_401_ms_after_a_tap_is_another_tap",
                   true,
                   {{1000, true}, {1100, false}, {1501, true}, {1601, false}},
                   {},
                   false,
                   {}},
        TimingCase{"double_tap_with_hands_free_off_records_nothing",
                   false,
                   {{1000, true}, {1100, false}, {1500, true}, {1600, false}},
                   {},
                   false,
                   {}},
        // The pre-roll refilled for 400 ms after the tap: 300 of it, 2000 held, 300 tail.
        TimingCase{"second_press_held_2_s_is_a_hold",
                   true,
                   {{1000, true}, {1100, false}, {1500, true}, {3500, false}},
                   {2600},
                   false,
                   {"1800 show", "3800 state transcribing"}},
        TimingCase{"other_key_while_held_discards",
                   true,
                   {{1000, true}, {1500, true, kLetterA}, {1550, false, kLetterA}, {2000, false}},
                   {},
                   false,
                   {"1300 show", "1500 hide"}},
        TimingCase{"other_key_before_the_pill_discards_quietly",
                   true,
                   {{1000, true}, {1100, true, kLetterA}, {1150, false, kLetterA}, {1200, false}},
                   {},
                   false,
                   {}},
        TimingCase{"esc_while_held_is_another_key",
                   true,
                   {{1000, true}, {1500, true, kEsc}, {1550, false, kEsc}, {2000, false}},
                   {},
                   false,
                   {"1300 show", "1500 hide"}},
        // The second press is spoilt by a letter; the press after it starts afresh.
        TimingCase{"double_tap_spoilt_by_another_key_records_nothing",
                   true,
                   {{1000, true},
                    {1100, false},
                    {1200, true},
                    {1250, true, kLetterA},
                    {1260, false, kLetterA},
                    {1300, false},
                    {1400, true},
                    {1450, false}},
                   {},
                   false,
                   {}}),
    [](const testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

TEST_F(EngineTest, SecondTapWithHandsFreeOffOpensNoNewWindow) {
  change_settings([](Settings& s) { s.hands_free = false; });
  press(1000, 1100);
  press(1300, 1400);  // second tap: recorded nothing, opens no window
  at(1450, [this] { change_settings([](Settings& s) { s.hands_free = true; }); });
  press(1600, 1700);  // 200 ms after the second tap: still only a first tap
  press(2000, 2100);  // 300 ms after that tap: listening

  run_until(3000);

  EXPECT_EQ(logged_starting("hands-free: listening"), 1);
  EXPECT_EQ(pill->calls, (std::vector<std::string>{"2100 show"}));
}

TEST_F(EngineTest, ShownHoldSendsTheLevelEveryTickAndSetsTheFlag) {
  loud = [](std::int64_t t) { return t >= 1000; };
  press(1000, 2000);
  bool flag_at_1200 = true;
  bool flag_at_1500 = false;
  at(1200, [&] { flag_at_1200 = state().recording.load(); });
  at(1500, [&] { flag_at_1500 = state().recording.load(); });

  run_until(2500);

  EXPECT_FALSE(flag_at_1200);
  EXPECT_TRUE(flag_at_1500);
  // Ticks at 1300 to 1950: one level each.
  EXPECT_EQ(pill->levels, 14);
  EXPECT_FLOAT_EQ(pill->last_level, 0.5f);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_FALSE(handed[0].recording_flag);
  EXPECT_FALSE(state().recording.load());
}

TEST_F(EngineTest, HandOverClassifiesTheTargetAfterShowingTranscribing) {
  foreground->front = 7;
  foreground->windows[7] = {"mintty", "bash", 42};
  processes->processes[42] = {true, std::string("/usr/bin/mintty"), platform::Elevation::No};
  press(1000, 2000);

  run_until(3000);

  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].at, 2300);
  EXPECT_EQ(handed[0].recording.sample_rate, 1000u);
  EXPECT_EQ(handed[0].target.kind, focus::TargetKind::Terminal);
  EXPECT_EQ(handed[0].target.title, "bash");
  EXPECT_EQ(handed[0].pill_calls, 2u);  // "show", then "transcribing" before the hand-over
  // Once in the log when the recording showed, once at the hand-over.
  EXPECT_EQ(logged_starting("target: Terminal [terminal] mintty / mintty (bash)"), 2);
}

TEST_F(EngineTest, HotkeyChangedWhileHeldDiscardsTheHold) {
  press(1000, 2000);  // the release of the old key sends nothing
  at(1500, [this] { hook.publish_hotkey(kF1); });
  press(3000, 3500, kF1);

  run_until(4500);

  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].recording.samples.size(), 1100u);
  EXPECT_EQ(pill->calls, (std::vector<std::string>{"1300 show", "1500 hide", "3300 show",
                                                   "3800 state transcribing"}));
}

TEST_F(EngineTest, PressDuringAHoldStartsOverWithoutLeavingThePill) {
  down(1000);
  at(1500, [this] { hook.send_hotkey_event(HotkeyEvent::Press); });
  up(1600);  // 100 ms after the new press: a tap

  run_until(2500);

  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(pill->calls, (std::vector<std::string>{"1300 show", "1500 hide"}));
  EXPECT_FALSE(state().recording.load());
}

TEST_F(EngineTest, HotkeyRowComesFromTheSettings) {
  const struct {
    const char* id;
    const char* line;
    std::uint32_t vk;
  } cases[] = {{"RightShift", "hotkey: Right Shift", kShift},
               {"F1", "hotkey: F1", kF1},
               {"rightshift", "hotkey: Right Shift", kShift}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    hotkey::HotkeyHook own;
    auto own_keyboard = std::make_shared<platform::FakeKeyboardHook>();
    change_settings([&](Settings& s) { s.hotkey = c.id; });
    auto clock = std::make_shared<Timeline>();
    EngineServices services;
    services.state = app->state();
    services.pill = std::make_shared<FakePill>(*clock);
    services.hotkey = &own;
    services.keyboard_hook = own_keyboard;
    services.clock = clock;
    testing::internal::CaptureStderr();
    Engine(std::move(services)).run();
    const auto lines = log_messages(testing::internal::GetCapturedStderr());
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
    EXPECT_EQ(own.hotkey_vk(), c.vk);
  }
}

TEST_F(EngineTest, PublishedHotkeySettingReachesTheProgramsHook) {
  publish_hotkey_setting("F1");
  EXPECT_EQ(hotkey::hotkey_hook().hotkey_vk(), kF1);
  publish_hotkey_setting("no such key");
  EXPECT_EQ(hotkey::hotkey_hook().hotkey_vk(), kShift);
}

// --- Hands-free listening ------------------------------------------------------------------

TEST_F(EngineTest, EndOfSpeechKeeps200MsAfterTheLastLoudFrame) {
  change_settings([](Settings& s) { s.silence_ms = 1500; });
  loud = [](std::int64_t t) { return t >= 1000 && t < 2000; };
  double_tap();

  run_until(4000);

  // Speech ends at 2000 (sample 1800); 75 quiet frames later, at 3500, listening ends and
  // keeps up to sample 2000.
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].at, 3500);
  EXPECT_EQ(handed[0].recording.samples.size(), 2000u);
  EXPECT_TRUE(logged("hands-free: listening"));
  EXPECT_TRUE(logged("hands-free: end of speech, 2.0s recorded"));
  EXPECT_EQ(pill->calls, (std::vector<std::string>{"600 show", "3500 state transcribing"}));
  EXPECT_FALSE(hook.esc_armed());
  EXPECT_FALSE(state().recording.load());
}

TEST_F(EngineTest, ShorterSilenceSettingEndsSooner) {
  change_settings([](Settings& s) { s.silence_ms = 500; });
  loud = [](std::int64_t t) { return t >= 1000 && t < 2000; };
  double_tap();

  run_until(4000);

  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].at, 2500);
  EXPECT_EQ(handed[0].recording.samples.size(), 2000u);
}

TEST_F(EngineTest, NoSpeechWithinFiveSecondsOfThePreRollDiscards) {
  double_tap();
  bool armed_while_listening = false;
  at(1000, [&] { armed_while_listening = hook.esc_armed(); });

  run_until(6000);

  EXPECT_TRUE(armed_while_listening);
  EXPECT_TRUE(handed.empty());
  EXPECT_TRUE(logged("hands-free: no speech, discarded"));
  // The pre-roll began at 200: five seconds of audio are complete at 5200.
  EXPECT_EQ(pill->calls, (std::vector<std::string>{"600 show", "5200 hide"}));
  EXPECT_FALSE(hook.esc_armed());
  EXPECT_FALSE(state().recording.load());
}

TEST_F(EngineTest, EscDuringListeningDiscardsAndIsWithheldOnce) {
  loud = [](std::int64_t t) { return t >= 1000; };
  double_tap();
  std::vector<bool> withheld;
  at(2000, [&] { withheld.push_back(keyboard->down(kEsc)); });
  at(2030, [&] { withheld.push_back(keyboard->down(kEsc)); });  // auto-repeat
  at(2050, [&] { withheld.push_back(keyboard->up(kEsc)); });
  at(2100, [&] { withheld.push_back(keyboard->down(kEsc)); });  // nothing armed any more
  at(2150, [&] { withheld.push_back(keyboard->up(kEsc)); });

  run_until(3000);

  EXPECT_EQ(withheld, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_TRUE(handed.empty());
  EXPECT_TRUE(logged("hands-free: cancelled with Esc, discarded"));
  EXPECT_EQ(pill->calls, (std::vector<std::string>{"600 show", "2000 hide"}));
  EXPECT_FALSE(state().recording.load());
}

TEST_F(EngineTest, HotkeyPressAndReleaseEndsListeningWithAllAudio) {
  loud = [](std::int64_t t) { return t >= 1000 && t < 2000; };
  double_tap();
  press(3000, 3200);

  run_until(4000);

  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].at, 3200);
  EXPECT_EQ(handed[0].recording.samples.size(), 3000u);  // 200 to 3200, no tail
  EXPECT_TRUE(logged("hands-free: finished by the hotkey"));
  EXPECT_FALSE(hook.esc_armed());
}

TEST_F(EngineTest, ShortcutTypedWithTheHotkeyKeepsListening) {
  change_settings([](Settings& s) { s.silence_ms = 1500; });
  loud = [](std::int64_t t) { return t >= 1000 && t < 2000; };
  double_tap();
  down(3000);
  press(3050, 3080, kLetterA);
  up(3100);  // sends nothing: another key went down during this press

  run_until(4000);

  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].at, 3500);  // ended by the end of speech after all
  EXPECT_EQ(handed[0].recording.samples.size(), 2000u);
  EXPECT_FALSE(logged("hands-free: finished by the hotkey"));
}

TEST_F(EngineTest, ListeningEndsAfterFiveMinutes) {
  // Speech in bursts with short pauses: the voice never stops long enough to end it.
  loud = [](std::int64_t t) { return t >= 1000 && t % 800 < 500; };
  double_tap();

  run_until(301000);

  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].at, 300500);  // 300 s after the second press
  EXPECT_EQ(handed[0].recording.samples.size(), 300300u);
  EXPECT_TRUE(logged("hands-free: the 5 minute limit was reached, 300.3s recorded"));
}

TEST_F(EngineTest, HoldHasNoTimeLimit) {
  press(1000, 302000);

  run_until(303000);

  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].recording.samples.size(), 301600u);
}

TEST_F(EngineTest, StreamFailureEndsListeningKeepingTheAudioThenReopens) {
  loud = [](std::int64_t t) { return t >= 1000; };
  double_tap();
  at(2000, [this] {
    audio->push_failure({platform::StreamFailure::Kind::DeviceNotAvailable, ""});
  });

  run_until(3000);

  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].at, 2000);
  EXPECT_EQ(handed[0].recording.samples.size(), 1800u);
  EXPECT_TRUE(logged("hands-free: the microphone stream failed, 1.8s recorded"));
  EXPECT_TRUE(logged(
      "microphone stream failed (The requested device is no longer available. For example, it "
      "has been unplugged.), reopening"));
  EXPECT_EQ(audio->opened_ids, (std::vector<std::string>{"mic1", "mic1"}));
}

// --- The microphone ------------------------------------------------------------------------

TEST_F(EngineTest, StreamFailureRightAfterOpeningWaitsASecond) {
  at(100, [this] {
    audio->push_failure({platform::StreamFailure::Kind::BackendSpecific, "xrun"});
  });
  std::size_t opened_at_990 = 0;
  at(990, [&] { opened_at_990 = audio->opened_ids.size(); });

  run_until(2000);

  EXPECT_EQ(opened_at_990, 1u);
  EXPECT_EQ(audio->opened_ids.size(), 2u);
  EXPECT_EQ(logged_starting("microphone stream failed (A backend-specific error has occurred: "
                            "xrun), reopening"),
            1);
}

struct ReopenCase {
  const char* name;
  std::function<void(EngineTest&)> at_1500;  // during a hold from 1000 to 2000
  std::vector<std::string> opened;
  const char* line;
};

void PrintTo(const ReopenCase& c, std::ostream* os) {
  *os << c.name;
}

class EngineReopen : public EngineTest, public testing::WithParamInterface<ReopenCase> {};

TEST_P(EngineReopen, WaitsUntilTheEngineIsIdle) {
  const ReopenCase& c = GetParam();
  press(1000, 2000);
  at(1500, [this, &c] { c.at_1500(*this); });
  std::size_t opened_during_tail = 0;
  at(2290, [&] { opened_during_tail = audio->opened_ids.size(); });

  run_until(3000);

  EXPECT_EQ(opened_during_tail, 1u);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].recording.samples.size(), 1600u);
  EXPECT_EQ(audio->opened_ids, c.opened);
  EXPECT_EQ(logged_starting(c.line), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineReopen,
    testing::Values(
        ReopenCase{
            "setting_changed",
            [](EngineTest& t) { t.change_settings([](Settings& s) { s.mic_device = "USB Mic"; }); },
            {"mic1", "usb"},
            "microphone setting changed to \"USB Mic\""},
        ReopenCase{"stream_failed",
                   [](EngineTest& t) {
                     t.audio->push_failure({platform::StreamFailure::Kind::DeviceNotAvailable, ""});
                   },
                   {"mic1", "mic1"},
                   "microphone stream failed ("}),
    [](const testing::TestParamInfo<ReopenCase>& info) { return std::string(info.param.name); });

TEST_F(EngineTest, SettingChangeWhileIdleReopensAtTheNextTick) {
  at(520, [this] { change_settings([](Settings& s) { s.mic_device = "USB Mic"; }); });

  run_until(1000);

  EXPECT_EQ(audio->opened_ids, (std::vector<std::string>{"mic1", "usb"}));
  EXPECT_EQ(state().mic_status.get(), audio::MicStatus(audio::MicDevice{"USB Mic"}));
}

TEST_F(EngineTest, PressWithoutMicrophoneOpensOneFirst) {
  audio->open_error = "device busy";
  at(500, [this] { audio->open_error.reset(); });
  press(1000, 2000);

  run_until(3000);

  // Idle ticks do not retry with an unchanged setting; the press does.
  EXPECT_EQ(logged_starting("could not open microphone: "), 1);
  EXPECT_EQ(audio->opened_ids, (std::vector<std::string>{"mic1"}));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].recording.samples.size(), 1300u);  // no pre-roll yet
}

TEST_F(EngineTest, PressWithNoMicrophoneAtAllShowsTheNotice) {
  audio->open_error = "device busy";
  press(1000, 2000);

  run_until(3000);

  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(logged_starting("could not open microphone: "), 2);
  EXPECT_EQ(pill->calls,
            (std::vector<std::string>{"1000 briefly error: No microphone found for 2500"}));
  const audio::MicStatus status = state().mic_status.get();
  ASSERT_TRUE(std::holds_alternative<audio::MicUnavailable>(status));
  EXPECT_EQ(std::get<audio::MicUnavailable>(status).detail,
            "could not start the microphone stream");
}

// --- Stopping ------------------------------------------------------------------------------

TEST_F(EngineTest, HookThatCannotStartStopsTheEngine) {
  keyboard->start_error = "cannot open the display";

  Error error = run_until(1000);

  EXPECT_EQ(error.text(), "cannot open the display");
  EXPECT_TRUE(logged("engine stopped: cannot open the display"));
  EXPECT_EQ(logged_starting("hotkey: "), 0);
  EXPECT_TRUE(audio->opened_ids.empty());
  EXPECT_EQ(pill->calls, (std::vector<std::string>{"0 state error: cannot open the display"}));
}

TEST_F(EngineTest, ClosedChannelStopsTheEngineAndItsMicrophone) {
  double_tap();

  Error error = run_until(1000);

  EXPECT_EQ(error.text(), kStopped);
  EXPECT_TRUE(logged("engine stopped: hotkey hook stopped"));
  EXPECT_FALSE(audio->stream_open());
  EXPECT_FALSE(hook.esc_armed());
  EXPECT_FALSE(state().recording.load());
}

}  // namespace
}  // namespace mirvel::app::test
