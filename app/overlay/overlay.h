// The pill's native side: the window "overlay" (a small always-on-top window at the bottom
// centre of the primary monitor), its placement and width, the states sent to its page in
// the event "overlay-state", the show and hide rules with their timers, the project
// picker's token in `AppState`, and the log lines that tell whether the page drew a
// recording.
//
// Threads: the engine thread, dictation tasks, one-shot threads and the main thread call
// in. Functions marked "main thread" touch the window directly; the others only emit
// events and queue their window changes for the main thread, in the order they were made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "core/error.h"
#include "core/runtime/runtime.h"

namespace mirvel::app {

struct AppState;

// Placement (logical pixels, times the monitor's scale factor).
inline constexpr double kPillWindowTop = 164;  // window top above the monitor's bottom edge
inline constexpr double kPillTop = 8;          // pill area below the window top
inline constexpr double kPillHeight = 48;
inline constexpr double kPillWindowHeight = 64;
inline constexpr double kPillMinWidth = 320;
inline constexpr double kPillMaxWidth = 840;

// Hold times.
inline constexpr std::chrono::milliseconds kPickerTime{30000};
inline constexpr std::chrono::milliseconds kDrawCheckDelay{500};

// Process-wide values of the pill.
struct OverlayValues {
  std::atomic<std::uint64_t> recording_seq{0};   // number of the latest recording shown
  std::atomic<std::uint64_t> last_drawn_seq{0};  // highest number the page drew
  // Counts every showing and hiding of the pill; a later hide names the one it belongs to.
  std::atomic<std::uint64_t> showing{0};
};
OverlayValues& overlay_values();

// How the pill sleeps and starts its one-shot threads; empty members: the real ones
// (`std::this_thread::sleep_for`, `spawn_one_shot`). Tests put a clock of their own here.
struct OverlayTiming {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::function<void()>)> spawn;
};
void set_overlay_timing(OverlayTiming timing);

// Back to the start of the process: counters at 0, the real timing, no pointer input
// (tests).
void reset_overlay_values();

// Prepares the window "overlay": mouse input passes through it, it sits at the bottom of
// the primary monitor, 320 wide, and its pointer events reach `handle_overlay_pointer`.
// "overlay window missing" when the configuration made none. Main thread.
Result<void> setup_overlay(const AppHandle& app);

// Places the window `window_width` wide and the pill's rectangle `pill_width` wide, both
// centred on the primary monitor (logical pixels). Without a primary monitor it logs and
// moves nothing. Main thread.
Result<void> place_pill(const App& app, double window_width, double pill_width);

// The window and pill positions of `place_pill` on a monitor (physical pixels): each value
// to the nearest whole pixel, halves away from zero, within the 32-bit range, 0 for NaN.
struct PillPlacement {
  int window_x = 0;
  int window_y = 0;
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const PillPlacement&) const = default;
};
PillPlacement pill_placement(const platform::Monitor& monitor, double window_width,
                             double pill_width);

// The body of `overlay_fit`: the window width `width` within 320..840 (320 when not a
// number), the pill at most that wide (320 when not a number, 0 when negative); resizes and
// places the window, dropping failures. Main thread.
void fit_overlay_width(const App& app, double width, double pill);

// Shows `state` with `text` ("overlay-state" {state, text}), ending any picker.
void set_overlay_state(const App& app, std::string_view state, std::string_view text);
// `set_overlay_state`, then hides the pill after `duration` unless it was shown or hidden
// again meanwhile.
void show_overlay_briefly(const AppHandle& app, std::string_view state, std::string_view text,
                          std::chrono::milliseconds duration);
// Hides the pill and ends any picker.
void hide_overlay(const App& app);
// The number of the latest showing or hiding of the pill.
std::uint64_t overlay_showing();
// Hides the pill when it was neither shown nor hidden since `showing` and no recording runs:
// under the same lock as every showing, so a recording or picker shown meanwhile keeps it.
// Whether it hid.
bool hide_overlay_if_still(const App& app, std::uint64_t showing);
// Hides the pill after `duration` on a one-shot thread, unless the pill was shown or hidden
// again meanwhile (a stale timer never hides a newer recording or picker).
void hide_overlay_later(const AppHandle& app, std::chrono::milliseconds duration);

// Shows the pill of a recording that became visible: "recording" with whether projects
// exist, the selected project and the recording's number; checks 500 ms later that the page
// drew it.
void show_overlay_for_recording(const AppHandle& app, AppState& state);

// Ends the picker named `token` when it is still the open one: clears the token and hides
// the pill. False, changing nothing, for a token of 0 or one that is no longer open.
bool end_picker(const App& app, AppState& state, std::uint64_t token);

// Offers the project picker for a stored dictation and returns; a timer on the runtime ends it
// 30 s later unless the page or a newer state ended it first. False when it was not shown: a
// new recording owns the pill, or there are no projects.
bool show_saved_picker(const AppHandle& app, AppState& state, std::int64_t entry_id,
                       std::optional<std::int64_t> project, bool pasted);

// A diagnostic text of the window: visibility, stacking, rectangle and primary monitor.
// Main thread.
std::string overlay_geometry_text(const App& app);
// The body of `overlay_ready`: logs "pill: page loaded, " + the geometry. Main thread.
void log_pill_loaded(const App& app);
// Sleeps 500 ms, then logs whether the page drew recording `seq`, while it is still the
// recording on screen.
void check_pill_drawn(const AppHandle& app, std::uint64_t seq);

// Sleeps `duration` on the runtime's blocking pool.
runtime::Task<void> overlay_wait(runtime::Runtime& runtime, std::chrono::milliseconds duration);

}  // namespace mirvel::app
