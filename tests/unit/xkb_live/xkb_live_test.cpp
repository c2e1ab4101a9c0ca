// The Shift-shortcut switch against the XKB AccessX controls of a private Xvfb: which
// controls are switched off and on again as the hotkey moves between the Shift keys and
// another key, a user who switches the shortcuts back on meanwhile, and the return of
// everything at exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/shift_shortcuts.h"
#include "platform/linux/xkb/xkb_accessibility_shortcuts.h"

namespace mirvel::app {
namespace {

using platform::kXkbAccessXKeys;
using platform::kXkbSlowKeys;
using platform::kXkbStickyKeys;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint32_t kF8 = 119;

// A private X server on a display it picks itself; killed with the test. It keeps its
// keyboard controls when its last client goes (the test's connections come and go).
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::fcntl(fds[1], F_SETFD, 0);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen",
               "0", "640x480x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes the number of its display once it takes clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) <= 0 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class XkbShortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access("/usr/bin/Xvfb", X_OK), 0) << "Xvfb is not installed (Debian package xvfb)";
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    // A desktop as it comes: the shortcuts' switch on, none of the features on.
    set_controls(kXkbAccessXKeys);
    shortcuts = std::make_unique<ShiftShortcutSwitch>(
        platform::make_xkb_accessibility_shortcuts(x.display()));
  }

  std::uint32_t controls() {
    auto c = platform::xkb_enabled_controls(x.display());
    EXPECT_TRUE(c.has_value()) << c.error();
    return c.value_or(0) & (kXkbAccessXKeys | kXkbSlowKeys | kXkbStickyKeys);
  }
  void set_controls(std::uint32_t values) {
    auto done = platform::xkb_change_enabled_controls(
        x.display(), kXkbAccessXKeys | kXkbSlowKeys | kXkbStickyKeys, values);
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  ShortcutChanges apply(std::uint32_t vk) {
    auto changes = shortcuts->set_shift_shortcuts(vk);
    EXPECT_TRUE(changes.has_value()) << changes.error().chain_text();
    return changes.value_or(ShortcutChanges{});
  }

  Xvfb x;
  std::unique_ptr<ShiftShortcutSwitch> shortcuts;
};

TEST_F(XkbShortcuts, RightShiftThenLeftShiftThenF8TakesAndGivesBackInTurn) {
  ShortcutChanges right = apply(kVkRightShift);
  EXPECT_THAT(right.turned_off, ElementsAre(ShiftShortcut::FilterKeys, ShiftShortcut::StickyKeys));
  EXPECT_EQ(controls(), 0u);
  // The same key again changes nothing.
  ShortcutChanges again = apply(kVkRightShift);
  EXPECT_THAT(again.turned_off, IsEmpty());
  EXPECT_THAT(again.given_back, IsEmpty());

  // Filter Keys is given back; the one switch stays off for Sticky Keys.
  ShortcutChanges left = apply(kVkLeftShift);
  EXPECT_THAT(left.turned_off, IsEmpty());
  EXPECT_THAT(left.given_back, ElementsAre(ShiftShortcut::FilterKeys));
  EXPECT_EQ(controls(), 0u);
  EXPECT_FALSE(shortcuts->taken(ShiftShortcut::FilterKeys));
  EXPECT_TRUE(shortcuts->taken(ShiftShortcut::StickyKeys));

  ShortcutChanges f8 = apply(kF8);
  EXPECT_THAT(f8.turned_off, IsEmpty());
  EXPECT_THAT(f8.given_back, ElementsAre(ShiftShortcut::StickyKeys));
  EXPECT_EQ(controls(), kXkbAccessXKeys);
}

TEST_F(XkbShortcuts, LeftShiftTakesOnlyStickyKeysAndExitGivesItBack) {
  ShortcutChanges left = apply(kVkLeftShift);
  EXPECT_THAT(left.turned_off, ElementsAre(ShiftShortcut::StickyKeys));
  EXPECT_EQ(controls(), 0u);
  ShortcutChanges exit = apply(0);
  EXPECT_THAT(exit.given_back, ElementsAre(ShiftShortcut::StickyKeys));
  EXPECT_EQ(controls(), kXkbAccessXKeys);
}

TEST_F(XkbShortcuts, AUserWhoSwitchesTheShortcutsBackOnKeepsThemAndNothingIsGivenBack) {
  apply(kVkRightShift);
  ASSERT_EQ(controls(), 0u);
  set_controls(kXkbAccessXKeys);  // the user, meanwhile
  // Still Right Shift: what the user turned on stays on.
  ShortcutChanges same = apply(kVkRightShift);
  EXPECT_THAT(same.turned_off, IsEmpty());
  EXPECT_EQ(controls(), kXkbAccessXKeys);
  // Another key: both are found on again; nothing to give back, nothing remembered.
  ShortcutChanges f8 = apply(kF8);
  EXPECT_THAT(f8.given_back, IsEmpty());
  EXPECT_FALSE(shortcuts->taken(ShiftShortcut::FilterKeys));
  EXPECT_FALSE(shortcuts->taken(ShiftShortcut::StickyKeys));
  EXPECT_EQ(controls(), kXkbAccessXKeys);
  // And Right Shift once more takes them again.
  EXPECT_THAT(apply(kVkRightShift).turned_off,
              ElementsAre(ShiftShortcut::FilterKeys, ShiftShortcut::StickyKeys));
  EXPECT_EQ(controls(), 0u);
}

TEST_F(XkbShortcuts, ShortcutsTheUserHadOffAreNeverTurnedOn) {
  set_controls(0);
  EXPECT_THAT(apply(kVkRightShift).turned_off, IsEmpty());
  EXPECT_THAT(apply(0).given_back, IsEmpty());
  EXPECT_EQ(controls(), 0u);
}

TEST_F(XkbShortcuts, AFeatureInUseKeepsItsShortcut) {
  // Sticky Keys itself is on: its shortcut is left alone; Filter Keys' is taken, and with
  // the one switch that both share it goes off.
  set_controls(kXkbAccessXKeys | kXkbStickyKeys);
  ShortcutChanges right = apply(kVkRightShift);
  EXPECT_THAT(right.turned_off, ElementsAre(ShiftShortcut::FilterKeys));
  EXPECT_FALSE(shortcuts->taken(ShiftShortcut::StickyKeys));
  EXPECT_EQ(controls(), kXkbStickyKeys);
  EXPECT_THAT(apply(0).given_back, ElementsAre(ShiftShortcut::FilterKeys));
  EXPECT_EQ(controls(), kXkbAccessXKeys | kXkbStickyKeys);
}

TEST_F(XkbShortcuts, TheExitPathGivesBackWhatWasTaken) {
  install_shift_shortcuts(platform::make_xkb_accessibility_shortcuts(x.display()));
  apply_shift_shortcuts(kVkRightShift);
  EXPECT_EQ(controls(), 0u);
  apply_shift_shortcuts(0);
  EXPECT_EQ(controls(), kXkbAccessXKeys);
  install_shift_shortcuts(nullptr);
}

TEST(XkbShortcutsWithoutDisplay, ReadingFailsWithTheReason) {
  auto system = platform::make_xkb_accessibility_shortcuts(":9999");
  ShiftShortcutSwitch shortcuts(system);
  auto changes = shortcuts.set_shift_shortcuts(kVkRightShift);
  ASSERT_FALSE(changes.has_value());
  EXPECT_EQ(changes.error().chain_text(),
            "reading the Filter Keys settings: cannot connect to the X display");
}

}  // namespace
}  // namespace mirvel::app
