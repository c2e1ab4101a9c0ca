// Where the pill's window and its clickable rectangle go: the arithmetic on a monitor, the
// width the page asks for, the set-up at start and its failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "overlay_fixture.h"

namespace mirvel::app::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

platform::Monitor monitor(int width, int height, double scale, int x = 0, int y = 0) {
  return platform::Monitor{"test", platform::PhysicalRect{x, y, width, height}, scale, true};
}

TEST(PillPlacement, ArithmeticOnAMonitor) {
  struct Case {
    platform::Monitor monitor;
    double window;
    double pill;
    PillPlacement expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      // 1920 x 1080 at scale 1.5 with a fit of 400 / 300.
      {monitor(1920, 1080, 1.5), 400, 300, {660, 834, 735, 846, 1185, 918}},
      {monitor(1920, 1080, 1.0), 320, 320, {800, 916, 800, 924, 1120, 972}},
      // A monitor right of and above the first.
      {monitor(1280, 720, 1.0, 1920, -200), 320, 0, {2400, 356, 2560, 364, 2560, 412}},
      // Halves go away from zero: 960 - 321 * 1.5 / 2 = 719.25; 960 - 3 * 1.5 / 2 = 957.75.
      {monitor(1920, 1080, 1.5), 321, 3, {719, 834, 958, 846, 962, 918}},
      // Halves: 100.5 - 0.5 * 1 ... with an odd width the centre sits on a half pixel.
      {monitor(1921, 1080, 1.0), 320, 320, {801, 916, 801, 924, 1121, 972}},
      {monitor(1920, 1080, 1.0), nan, nan, {0, 916, 0, 924, 0, 972}},
      {monitor(1920, 1080, 1.0),
       1e300,
       -1e300,
       {std::numeric_limits<int>::min(), 916, std::numeric_limits<int>::max(), 924,
        std::numeric_limits<int>::min(), 972}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pill_placement(c.monitor, c.window, c.pill), c.expected)
        << c.monitor.rect.width << "@" << c.monitor.scale << " " << c.window << "/" << c.pill;
  }
}

class Placement : public OverlayFixture {};

TEST_F(Placement, SetupPlacesTheWindowAndLogsIt) {
  testing::internal::CaptureStderr();
  start();
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  const auto size = shell.window("overlay")->size;
  EXPECT_THAT(lines, Contains("pill: set up, visible=false topmost=false window " +
                              std::to_string(static_cast<int>(size.width)) + "x" +
                              std::to_string(static_cast<int>(size.height)) +
                              " at (800, 916), primary monitor 1920x1080 at (0, 0) scale 1"));
  auto overlay = shell.window("overlay");
  ASSERT_TRUE(overlay);
  EXPECT_TRUE(overlay->ignore_cursor_events);
  EXPECT_FALSE(overlay->visible);
  EXPECT_EQ(overlay->position, (platform::PhysicalPosition{800, 916}));
  EXPECT_EQ(hook_rect(), (HookRect{800, 924, 1120, 972}));
  // Nothing is clickable yet: the window takes no pointer input at all.
  EXPECT_FALSE(overlay->pointer_region.has_value());
  EXPECT_TRUE(static_cast<bool>(overlay->pointer_handler));
}

TEST_F(Placement, FitOnAScaledMonitor) {
  shell.set_monitors({monitor(1920, 1080, 1.5)});
  start_with_commands();
  auto reply = invoke("overlay_fit", R"({"width":400,"pill":300})");
  ASSERT_TRUE(reply->ok()) << reply->text();
  EXPECT_EQ(reply->text(), "null");
  auto overlay = shell.window("overlay");
  EXPECT_EQ(overlay->position, (platform::PhysicalPosition{660, 834}));
  EXPECT_EQ(overlay->size, (platform::LogicalSize{400, 64}));
  EXPECT_EQ(hook_rect(), (HookRect{735, 846, 1185, 918}));
  // The painted part is the pill, in window pixels, with its ends fully round.
  EXPECT_EQ(overlay->painted_shape, (platform::RoundedRect{{75, 12, 450, 72}, 36}));
}

TEST_F(Placement, FitClampsTheWindowAndThePill) {
  start();
  struct Case {
    double width;
    double pill;
    double window;
    HookRect rect;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {100, 100, 320, {910, 924, 1010, 972}},
      {200, 180, 320, {870, 924, 1050, 972}},
      {2000, 2000, 840, {540, 924, 1380, 972}},
      {1000, 1000, 840, {540, 924, 1380, 972}},
      {nan, nan, 320, {800, 924, 1120, 972}},
      {inf, -inf, 320, {800, 924, 1120, 972}},
      // A pill wider than the window is cut to it; a negative one has no width.
      {400, 600, 400, {760, 924, 1160, 972}},
      {400, -5, 400, {960, 924, 960, 972}},
  };
  for (const Case& c : cases) {
    fit_overlay_width(*app, c.width, c.pill);
    auto overlay = shell.window("overlay");
    EXPECT_EQ(overlay->size, (platform::LogicalSize{c.window, 64})) << c.width;
    EXPECT_EQ(overlay->position.x, static_cast<int>(960 - c.window / 2)) << c.width;
    EXPECT_EQ(hook_rect(), c.rect) << c.width << "/" << c.pill;
    const platform::PhysicalPosition at = overlay->position;
    EXPECT_EQ(overlay->painted_shape,
              (platform::RoundedRect{{c.rect.left - at.x, c.rect.top - at.y,
                                      c.rect.right - c.rect.left, c.rect.bottom - c.rect.top},
                                     24}))
        << c.width << "/" << c.pill;
  }
}

TEST_F(Placement, NoPrimaryMonitorOrAFailedMoveKeepsThePreviousPlace) {
  start();
  fit_overlay_width(*app, 400, 300);
  const HookRect before = hook_rect();
  const auto position = shell.window("overlay")->position;

  shell.set_monitors({});
  testing::internal::CaptureStderr();
  EXPECT_TRUE(place_pill(*app, 500, 500));
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("pill: no primary monitor, the window was not placed"));
  EXPECT_EQ(hook_rect(), before);
  EXPECT_EQ(shell.window("overlay")->position, position);

  shell.set_monitors({monitor(1920, 1080, 1.0)});
  shell.fail_next("set_position", "cannot move");
  auto placed = place_pill(*app, 500, 500);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().chain_text(), "cannot move");
  EXPECT_EQ(hook_rect(), before);
  // overlay_fit drops the failure.
  shell.fail_next("set_position", "cannot move");
  fit_overlay_width(*app, 600, 600);
  EXPECT_EQ(hook_rect(), before);
}

TEST_F(Placement, AMissingOverlayIsLoggedAndTheStartGoesOn) {
  testing::internal::CaptureStderr();
  std::optional<Result<void>> outcome;
  shell.run([&] {
    ASSERT_TRUE(shell.destroy("overlay"));
    outcome = setup(app, options());
  });
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome);
  EXPECT_THAT(lines, Contains("overlay setup failed: overlay window missing"));
  // Without a window the pill's operations do nothing harmful.
  fit_overlay_width(*app, 400, 300);
  EXPECT_EQ(overlay_geometry_text(*app), "no window");
}

TEST_F(Placement, SetupReturnsTheShellsFailures) {
  start();
  shell.fail_next("set_ignore_cursor_events", "no input shape");
  auto failed = setup_overlay(app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "no input shape");
  shell.fail_next("set_position", "cannot move");
  failed = setup_overlay(app);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "cannot move");
}

TEST_F(Placement, GeometryTextOfAShownWindow) {
  shell.set_monitors({monitor(2560, 1440, 1.25, 0, 0)});
  start_with_commands();
  set_overlay_state(*app, "transcribing", "");
  shell.run_posted();
  std::string text = overlay_geometry_text(*app);
  EXPECT_THAT(text, HasSubstr("visible=true "));
  EXPECT_THAT(text, HasSubstr("primary monitor 2560x1440 at (0, 0) scale 1.25"));
  testing::internal::CaptureStderr();
  invoke("overlay_ready");
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("pill: page loaded, " + text));
}

}  // namespace
}  // namespace mirvel::app::test
