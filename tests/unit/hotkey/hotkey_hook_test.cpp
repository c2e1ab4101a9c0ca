/*
 * Tests HotkeyHook, which turns key events from the platform keyboard hook into Press, Release,
 * OtherKey and Escape events on a channel and tells the platform whether to withhold each key.
 * Each case starts a hook on right shift over a FakeKeyboardHook and feeds it steps. Key steps
 * check the verdict the fake returns, while publish and arm steps call the hook directly. The
 * events drained at the end must match the list. Other tests cover Escape arming, starting twice,
 * a failing platform start, and a receiver that is gone.
 */
#include "core/hotkey/hotkey_hook.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/desktop/fake_desktop.h"

namespace mirvel::hotkey {
namespace {

using platform::FakeKeyboardHook;

constexpr std::uint32_t kRShift = 161;
constexpr std::uint32_t kF8 = 119;
constexpr std::uint32_t kA = 65;
constexpr std::uint32_t kB = 66;
constexpr std::uint32_t kEsc = 27;

enum class Op { Down, Up, InjectedDown, InjectedUp, Publish, Arm, Disarm };

struct Step {
  Op op;
  std::uint32_t vk = 0;
  bool withheld = false;  // the verdict wanted for key events
};

std::string name(HotkeyEvent e) {
  switch (e) {
    case HotkeyEvent::Press:
      return "Press";
    case HotkeyEvent::Release:
      return "Release";
    case HotkeyEvent::OtherKey:
      return "OtherKey";
    case HotkeyEvent::Escape:
      return "Escape";
  }
  // Reached only by a value outside the four enumerators.
  return "?";
}

struct Case {
  const char* what;
  std::vector<Step> steps;
  std::vector<std::string> events;
};

// Reads with try_recv until it gets anything but an event, so it never blocks and keeps the order
// of the events.
std::vector<std::string> drain(HotkeyReceiver& receiver) {
  std::vector<std::string> out;
  for (auto r = receiver.try_recv(); r.status == HotkeyReceiver::Status::Event;
       r = receiver.try_recv()) {
    out.push_back(name(r.event));
  }
  return out;
}

TEST(HotkeyHook, Sequences) {
  // Auto-repeated downs give one Press. Any other key while the hotkey is held gives OtherKey and
  // cancels the Release. Armed Esc is withheld through its repeats and its release, and then
  // disarms. Injected events are ignored. Publishing a different hotkey during a hold sends
  // OtherKey, unless one was already sent, and publishing the same key changes nothing.
  const std::vector<Case> cases{
      {"hold with auto-repeat",
       {{Op::Down, kRShift}, {Op::Down, kRShift}, {Op::Down, kRShift}, {Op::Up, kRShift}},
       {"Press", "Release"}},
      {"other key while held, released in either order",
       {{Op::Down, kRShift}, {Op::Down, kA}, {Op::Up, kRShift}, {Op::Up, kA}},
       {"Press", "OtherKey"}},
      {"other key released first",
       {{Op::Down, kRShift}, {Op::Down, kA}, {Op::Up, kA}, {Op::Down, kB}, {Op::Up, kRShift}},
       {"Press", "OtherKey"}},
      {"other keys without the hotkey send nothing",
       {{Op::Down, kA}, {Op::Up, kA}, {Op::Down, kEsc}, {Op::Up, kEsc}},
       {}},
      {"next hold after an other-key hold releases normally",
       {{Op::Down, kRShift},
        {Op::Down, kA},
        {Op::Up, kRShift},
        {Op::Down, kRShift},
        {Op::Up, kRShift}},
       {"Press", "OtherKey", "Press", "Release"}},
      {"Esc while held and nothing armed is an other key and reaches the application",
       {{Op::Down, kRShift}, {Op::Down, kEsc, false}, {Op::Up, kEsc, false}, {Op::Up, kRShift}},
       {"Press", "OtherKey"}},
      {"armed Esc is withheld with its repeats and release, once",
       {{Op::Arm},
        {Op::Down, kEsc, true},
        {Op::Down, kEsc, true},
        {Op::Down, kEsc, true},
        {Op::Up, kEsc, true},
        {Op::Down, kEsc, false},
        {Op::Up, kEsc, false}},
       {"Escape"}},
      {"armed Esc while the hotkey is held sends Escape, not OtherKey",
       {{Op::Arm},
        {Op::Down, kRShift},
        {Op::Down, kEsc, true},
        {Op::Up, kEsc, true},
        {Op::Up, kRShift}},
       {"Press", "Escape", "Release"}},
      {"disarmed Esc passes",
       {{Op::Arm}, {Op::Disarm}, {Op::Down, kEsc, false}, {Op::Up, kEsc, false}},
       {}},
      {"injected events change nothing, even the hotkey",
       {{Op::InjectedDown, kRShift},
        {Op::InjectedUp, kRShift},
        {Op::Down, kRShift},
        {Op::InjectedDown, 17},
        {Op::InjectedDown, 86},
        {Op::InjectedUp, 86},
        {Op::InjectedUp, 17},
        {Op::InjectedUp, kRShift},
        {Op::Up, kRShift}},
       {"Press", "Release"}},
      {"injected Esc while armed passes and keeps it armed",
       {{Op::Arm},
        {Op::InjectedDown, kEsc, false},
        {Op::InjectedUp, kEsc, false},
        {Op::Down, kEsc, true},
        {Op::Up, kEsc, true}},
       {"Escape"}},
      {"hotkey changed while held cancels the hold",
       {{Op::Down, kRShift}, {Op::Publish, kF8}, {Op::Up, kRShift}, {Op::Down, kF8}, {Op::Up, kF8}},
       {"Press", "OtherKey", "Press", "Release"}},
      {"hotkey changed after an other key sends nothing more",
       {{Op::Down, kRShift}, {Op::Down, kA}, {Op::Publish, kF8}, {Op::Up, kRShift}},
       {"Press", "OtherKey"}},
      {"publishing the same hotkey changes nothing",
       {{Op::Down, kRShift}, {Op::Publish, kRShift}, {Op::Up, kRShift}},
       {"Press", "Release"}},
      {"hotkey changed while idle",
       {{Op::Publish, kF8}, {Op::Down, kRShift}, {Op::Up, kRShift}, {Op::Down, kF8}, {Op::Up, kF8}},
       {"Press", "Release"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HotkeyHook hook;
    FakeKeyboardHook platform_hook;
    auto channel = make_hotkey_channel();
    // Right shift is the hotkey until a Publish step changes it.
    ASSERT_TRUE(hook.start(kRShift, channel.sender, platform_hook));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Publish, Arm and Disarm use continue, so only key steps reach the verdict check.
      bool verdict = false;
      switch (s.op) {
        case Op::Down:
          verdict = platform_hook.down(s.vk);
          break;
        case Op::Up:
          verdict = platform_hook.up(s.vk);
          break;
        case Op::InjectedDown:
          verdict = platform_hook.down(s.vk, true);
          break;
        case Op::InjectedUp:
          verdict = platform_hook.up(s.vk, true);
          break;
        case Op::Publish:
          hook.publish_hotkey(s.vk);
          continue;
        case Op::Arm:
          hook.set_esc_armed(true);
          continue;
        case Op::Disarm:
          hook.set_esc_armed(false);
          continue;
      }
      // true means the platform was told to withhold the key.
      EXPECT_EQ(verdict, s.withheld) << "step " << i;
    }
    EXPECT_EQ(drain(channel.receiver), c.events);
  }
}

// Arming notifies the platform once. Esc down clears the armed flag and starts swallowing, and
// Escape stays withheld until Esc comes back up. By the time the hook is disarmed, the platform
// has been notified twice.
TEST(HotkeyHook, EscapeStaysWithheldUntilTheConsumedReleaseAndNotifiesThePlatform) {
  HotkeyHook hook;
  FakeKeyboardHook platform_hook;
  auto channel = make_hotkey_channel();
  ASSERT_TRUE(hook.start(kRShift, channel.sender, platform_hook));
  EXPECT_FALSE(hook.escape_withheld());
  hook.set_esc_armed(true);
  EXPECT_EQ(platform_hook.escape_changes, 1);
  EXPECT_TRUE(hook.escape_withheld());
  platform_hook.down(kEsc);
  EXPECT_FALSE(hook.esc_armed());
  EXPECT_TRUE(hook.esc_swallowing());
  EXPECT_TRUE(hook.escape_withheld());
  platform_hook.up(kEsc);
  EXPECT_FALSE(hook.escape_withheld());
  hook.set_esc_armed(false);
  EXPECT_EQ(platform_hook.escape_changes, 2);
}

TEST(HotkeyHook, SendingBeforeStartDoesNothing) {
  HotkeyHook hook;
  hook.send_hotkey_event(HotkeyEvent::Press);  // no sender: nothing to crash on
  hook.publish_hotkey(kF8);
  // A published hotkey is stored even before start.
  EXPECT_EQ(hook.hotkey_vk(), kF8);
}

TEST(HotkeyHook, SecondStartFailsAndLeavesTheFirstRunning) {
  HotkeyHook hook;
  FakeKeyboardHook platform_hook;
  auto first = make_hotkey_channel();
  auto second = make_hotkey_channel();
  ASSERT_TRUE(hook.start(kRShift, first.sender, platform_hook));
  const auto again = hook.start(kF8, second.sender, platform_hook);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "hotkey hook already started");
  // The failed start does not start the platform hook again, and events keep going to the first
  // channel only.
  EXPECT_EQ(platform_hook.starts, 1);
  platform_hook.down(kF8);
  platform_hook.up(kF8);
  EXPECT_EQ(drain(first.receiver), (std::vector<std::string>{"Press", "Release"}));
  EXPECT_TRUE(drain(second.receiver).empty());
}

TEST(HotkeyHook, PlatformFailureIsReturned) {
  HotkeyHook hook;
  FakeKeyboardHook platform_hook;
  platform_hook.start_error = "XInput 2.2 is not available";
  auto channel = make_hotkey_channel();
  const auto started = hook.start(kRShift, channel.sender, platform_hook);
  ASSERT_FALSE(started);
  // The platform's error text comes back unchanged.
  EXPECT_EQ(started.error().text(), "XInput 2.2 is not available");
}

TEST(HotkeyHook, ClosedReceiverDropsEvents) {
  HotkeyHook hook;
  FakeKeyboardHook platform_hook;
  {
    auto channel = make_hotkey_channel();
    ASSERT_TRUE(hook.start(kRShift, channel.sender, platform_hook));
  }
  // With the receiver gone, the event is dropped and the key is not withheld, yet the hook still
  // records the hotkey as down.
  EXPECT_FALSE(platform_hook.down(kRShift));
  EXPECT_TRUE(hook.hotkey_down());
}

}  // namespace
}  // namespace mirvel::hotkey
