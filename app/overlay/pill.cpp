#include "app/overlay/pill.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/app_state.h"
#include "app/overlay/overlay.h"
#include "core/json.h"

namespace mirvel::app {

namespace {

// The pill of the window "overlay". Holds the application weakly: once it is gone the pill
// shows nothing and only keeps its hold times.
class OverlayPill final : public Pill {
 public:
  explicit OverlayPill(std::weak_ptr<App> app) : app_(std::move(app)) {}

  void show_for_recording() override {
    AppHandle app = app_.lock();
    if (!app) return;
    if (std::shared_ptr<AppState> state = app->state()) show_overlay_for_recording(app, *state);
  }

  void set_state(std::string_view state, std::string_view text) override {
    if (AppHandle app = app_.lock()) set_overlay_state(*app, state, text);
  }

  void show_briefly(std::string_view state, std::string_view text,
                    std::chrono::milliseconds duration) override {
    if (AppHandle app = app_.lock()) show_overlay_briefly(app, state, text, duration);
  }

  void hide() override {
    if (AppHandle app = app_.lock()) hide_overlay(*app);
  }

  std::uint64_t showing() override { return overlay_showing(); }

  void hide_if_still(std::uint64_t showing) override {
    if (AppHandle app = app_.lock()) (void)hide_overlay_if_still(*app, showing);
  }

  void send_level(float level) override {
    if (AppHandle app = app_.lock()) {
      // The float's own shortest digits, not those of its widened double (0.3, not
      // 0.30000001192092896).
      char digits[32];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, level);
      double value = ec == std::errc() ? std::strtod(std::string(digits, end).c_str(), nullptr)
                                       : static_cast<double>(level);
      app->shell().emit_to(kOverlayWindow, "overlay-level",
                           json::write_compact(json::float_value(value)));
    }
  }

  bool show_saved_picker(std::int64_t entry_id, std::optional<std::int64_t> project,
                         bool pasted) override {
    AppHandle app = app_.lock();
    if (!app) return false;
    std::shared_ptr<AppState> state = app->state();
    if (!state) return false;
    return app::show_saved_picker(app, *state, entry_id, project, pasted);
  }

  void wait(std::chrono::milliseconds duration) override {
    if (AppHandle app = app_.lock()) {
      runtime::Runtime& runtime = app->runtime();
      app.reset();  // the wait holds no reference to the application
      (void)overlay_wait(runtime, duration).join();
      return;
    }
    std::this_thread::sleep_for(duration);
  }

 private:
  std::weak_ptr<App> app_;
};

}  // namespace

std::shared_ptr<Pill> overlay_pill(std::weak_ptr<App> app) {
  return std::make_shared<OverlayPill>(std::move(app));
}

}  // namespace mirvel::app
