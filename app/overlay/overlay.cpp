#include "app/overlay/overlay.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/overlay/pointer.h"
#include "core/i18n.h"
#include "core/json.h"
#include "core/log.h"
#include "core/store/projects.h"

namespace mirvel::app {

namespace {

std::mutex& timing_mutex() {
  static std::mutex m;
  return m;
}

OverlayTiming& timing() {
  static OverlayTiming t;
  return t;
}

void pill_sleep(std::chrono::milliseconds duration) {
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    std::lock_guard lock(timing_mutex());
    sleep = timing().sleep;
  }
  if (sleep) {
    sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void pill_spawn(std::function<void()> body) {
  std::function<void(std::function<void()>)> spawn;
  {
    std::lock_guard lock(timing_mutex());
    spawn = timing().spawn;
  }
  if (spawn) {
    spawn(std::move(body));
  } else {
    spawn_one_shot(std::move(body));
  }
}

// Every showing and hiding of the window takes this lock while it counts itself and queues
// its window change, so that the main thread applies the changes in the order they were
// counted, and a check of the count followed by a hide cannot interleave with a newer show.
std::mutex& visibility_mutex() {
  static std::mutex m;
  return m;
}

// Counts a showing or hiding and queues it for the main thread, without activation (the
// window's configuration never takes the focus). Call with the visibility lock held.
std::uint64_t queue_visibility_locked(const App& app, bool show) {
  std::uint64_t showing = overlay_values().showing.fetch_add(1) + 1;
  platform::Shell* shell = &app.shell();
  shell->post([shell, show] {
    if (show) {
      (void)shell->show(kOverlayWindow);
    } else {
      (void)shell->hide(kOverlayWindow);
    }
  });
  return showing;
}

std::uint64_t queue_visibility(const App& app, bool show) {
  std::lock_guard lock(visibility_mutex());
  return queue_visibility_locked(app, show);
}

void clear_picker_token(const App& app) {
  if (std::shared_ptr<AppState> state = app.state()) state->picker_token.store(0);
}

void emit_state(const App& app, const json::ordered_json& record) {
  app.shell().emit_to(kOverlayWindow, "overlay-state", json::write_compact(record));
}

// The showing number of the new state. The whole change is made under the visibility lock,
// so that a picker or recording shown at the same time comes wholly before or after it.
std::uint64_t show_state(const App& app, std::string_view state, std::string_view text) {
  json::ordered_json record = json::ordered_json::object();
  record["state"] = std::string(state);
  record["text"] = std::string(text);
  std::lock_guard lock(visibility_mutex());
  clear_picker_token(app);
  set_hook_wanted(app, false);
  emit_state(app, record);
  return queue_visibility_locked(app, true);
}

// Hides the pill when it still is at showing number `showing`.
void hide_if_still(const App& app, std::uint64_t showing) {
  std::lock_guard lock(visibility_mutex());
  if (overlay_values().showing.load() != showing) return;
  clear_picker_token(app);
  set_hook_wanted(app, false);
  queue_visibility_locked(app, false);
}

void hide_later(const AppHandle& app, std::uint64_t showing, std::chrono::milliseconds duration) {
  pill_spawn([weak = WeakAppHandle(app), showing, duration] {
    pill_sleep(duration);
    AppHandle app = weak.lock();
    if (!app) return;
    // A recording owns the pill whatever it showed before.
    if (auto state = app->state(); state && state->recording.load()) return;
    hide_if_still(*app, showing);
  });
}

// Runs `work` once `duration` has passed, without holding a thread meanwhile: a timer on the
// runtime (a test's clock and one-shot threads when it set them). Not at all when the
// application is gone by then.
void pill_after(const AppHandle& app, std::chrono::milliseconds duration,
                std::function<void(const AppHandle&)> work) {
  bool test_timing = false;
  {
    std::lock_guard lock(timing_mutex());
    test_timing = timing().sleep || timing().spawn;
  }
  auto body = [weak = WeakAppHandle(app), work = std::move(work)] {
    if (AppHandle app = weak.lock()) work(app);
  };
  if (test_timing) {
    pill_spawn([duration, body = std::move(body)] {
      pill_sleep(duration);
      body();
    });
    return;
  }
  app->runtime().run_after(duration, std::move(body));
}

// Runs `job` on the main thread: at once when called there, else queued.
void on_main_thread(const AppHandle& app, std::function<void(const App&)> job) {
  if (app->shell().is_main_thread()) {
    job(*app);
    return;
  }
  app->post([weak = WeakAppHandle(app), job = std::move(job)] {
    if (AppHandle app = weak.lock()) job(*app);
  });
}

int to_pixel(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);  // halves away from zero
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  return static_cast<int>(std::clamp(rounded, low, high));
}

std::string number_text(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

json::ordered_json ref_json(const Project& project) {
  return project_ref_json(ProjectRef{project.id, project.name, project.color});
}

}  // namespace

OverlayValues& overlay_values() {
  static OverlayValues values;
  return values;
}

void set_overlay_timing(OverlayTiming value) {
  std::lock_guard lock(timing_mutex());
  timing() = std::move(value);
}

void reset_overlay_values() {
  OverlayValues& v = overlay_values();
  v.recording_seq.store(0);
  v.last_drawn_seq.store(0);
  v.showing.store(0);
  set_overlay_timing({});
  reset_pointer_values();
}

Result<void> setup_overlay(const AppHandle& app) {
  platform::Shell& shell = app->shell();
  if (!shell.has_window(kOverlayWindow)) return fail_message("overlay window missing");
  if (auto ignored = shell.set_ignore_cursor_events(kOverlayWindow, true); !ignored) {
    return fail_message(ignored.error());
  }
  RETURN_IF_ERROR(place_pill(*app, kPillMinWidth, kPillMinWidth));
  auto handler = [weak = WeakAppHandle(app)](const platform::PointerEvent& event) {
    if (AppHandle app = weak.lock()) handle_overlay_pointer(*app, event);
  };
  if (auto set = shell.set_pointer_handler(kOverlayWindow, std::move(handler)); !set) {
    return fail_message(set.error());
  }
  write_log_line("pill: set up, " + overlay_geometry_text(*app));
  return {};
}

PillPlacement pill_placement(const platform::Monitor& monitor, double window_width,
                             double pill_width) {
  const double s = monitor.scale;
  const double cx = monitor.rect.x + monitor.rect.width * 0.5;
  const double top = monitor.rect.y + monitor.rect.height - kPillWindowTop * s;
  PillPlacement p;
  p.window_x = to_pixel(cx - window_width * s * 0.5);
  p.window_y = to_pixel(top);
  p.left = to_pixel(cx - pill_width * s * 0.5);
  p.top = to_pixel(top + kPillTop * s);
  p.right = to_pixel(cx + pill_width * s * 0.5);
  p.bottom = to_pixel(top + kPillTop * s + kPillHeight * s);
  return p;
}

Result<void> place_pill(const App& app, double window_width, double pill_width) {
  std::optional<platform::Monitor> monitor = app.shell().primary_monitor();
  if (!monitor) {
    write_log_line("pill: no primary monitor, the window was not placed");
    return {};
  }
  const PillPlacement p = pill_placement(*monitor, window_width, pill_width);
  const platform::PhysicalPosition window{p.window_x, p.window_y};
  if (auto moved = app.shell().set_position(kOverlayWindow, window); !moved) {
    return fail_message(moved.error());
  }
  set_hook_rect(app, HookRect{p.left, p.top, p.right, p.bottom}, window);
  // Where nothing composites, only the pill itself may show of the transparent window.
  const platform::RoundedRect painted{
      {p.left - p.window_x, p.top - p.window_y, p.right - p.left, p.bottom - p.top},
      to_pixel(kPillHeight * 0.5 * monitor->scale)};
  (void)app.shell().set_painted_shape(kOverlayWindow, painted);
  return {};
}

void fit_overlay_width(const App& app, double width, double pill) {
  platform::Shell& shell = app.shell();
  if (!shell.has_window(kOverlayWindow)) return;
  double w = std::isfinite(width) ? width : kPillMinWidth;
  w = std::clamp(w, kPillMinWidth, kPillMaxWidth);
  double p = std::isfinite(pill) ? pill : kPillMinWidth;
  if (p < 0) p = 0;
  p = std::min(w, p);
  (void)shell.set_size(kOverlayWindow, platform::LogicalSize{w, kPillWindowHeight});
  (void)place_pill(app, w, p);
}

void set_overlay_state(const App& app, std::string_view state, std::string_view text) {
  (void)show_state(app, state, text);
}

void show_overlay_briefly(const AppHandle& app, std::string_view state, std::string_view text,
                          std::chrono::milliseconds duration) {
  // The timer belongs to this showing: a newer state, recording or picker outlives it.
  hide_later(app, show_state(*app, state, text), duration);
}

void hide_overlay(const App& app) {
  clear_picker_token(app);
  set_hook_wanted(app, false);
  (void)queue_visibility(app, false);
}

std::uint64_t overlay_showing() {
  return overlay_values().showing.load();
}

bool hide_overlay_if_still(const App& app, std::uint64_t showing) {
  std::lock_guard lock(visibility_mutex());
  // A recording owns the pill whatever it showed before.
  if (auto state = app.state(); state && state->recording.load()) return false;
  if (overlay_values().showing.load() != showing) return false;
  clear_picker_token(app);
  set_hook_wanted(app, false);
  queue_visibility_locked(app, false);
  return true;
}

void hide_overlay_later(const AppHandle& app, std::chrono::milliseconds duration) {
  hide_later(app, overlay_values().showing.load(), duration);
}

void show_overlay_for_recording(const AppHandle& app, AppState& state) {
  std::vector<Project> projects;
  if (auto listed = list_projects(state.store)) projects = std::move(listed->projects);
  std::optional<std::int64_t> selected = selected_existing_project(state);
  json::ordered_json project = nullptr;
  if (selected) {
    for (const Project& p : projects) {
      if (p.id == *selected) project = ref_json(p);
    }
  }
  const std::uint64_t seq = overlay_values().recording_seq.fetch_add(1) + 1;
  json::ordered_json record = json::ordered_json::object();
  record["state"] = "recording";
  record["text"] = "";
  record["projects"] = !projects.empty();
  record["project"] = std::move(project);
  record["seq"] = seq;
  {
    std::lock_guard lock(visibility_mutex());
    state.picker_token.store(0);
    set_hook_wanted(*app, !projects.empty());
    emit_state(*app, record);
    (void)queue_visibility_locked(*app, true);
  }
  pill_spawn([weak = WeakAppHandle(app), seq] {
    if (AppHandle app = weak.lock()) check_pill_drawn(app, seq);
  });
}

bool end_picker(const App& app, AppState& state, std::uint64_t token) {
  if (token == 0) return false;
  std::lock_guard lock(visibility_mutex());
  std::uint64_t expected = token;
  if (!state.picker_token.compare_exchange_strong(expected, 0)) return false;
  set_hook_wanted(app, false);
  queue_visibility_locked(app, false);
  return true;
}

bool show_saved_picker(const AppHandle& app, AppState& state, std::int64_t entry_id,
                       std::optional<std::int64_t> project, bool pasted) {
  if (state.recording.load()) return false;
  auto listed = list_projects(state.store);
  if (!listed || listed->projects.empty()) return false;
  std::vector<Project> chips = recent_projects(listed->projects, project, 4);
  std::optional<std::int64_t> project_id;
  if (project &&
      std::any_of(chips.begin(), chips.end(), [&](const Project& p) { return p.id == *project; })) {
    project_id = project;
  }
  const std::uint64_t token = state.picker_seq.fetch_add(1) + 1;
  json::ordered_json record = json::ordered_json::object();
  record["state"] = "picker";
  record["token"] = token;
  record["entry_id"] = entry_id;
  record["project_id"] = project_id ? json::ordered_json(*project_id) : json::ordered_json(nullptr);
  record["label"] = translate(current_language(), pasted ? "overlay.saved_to" : "overlay.saved");
  json::ordered_json list = json::ordered_json::array();
  for (const Project& chip : chips) list.push_back(ref_json(chip));
  record["chips"] = std::move(list);
  {
    // Token, pointer, page and window change together: a state shown at the same time comes
    // wholly before (and is replaced) or after (and ends this picker).
    std::lock_guard lock(visibility_mutex());
    // A recording that started since the first look owns the pill: no picker over it.
    if (state.recording.load()) return false;
    state.picker_token.store(token);
    set_hook_wanted(*app, true);
    emit_state(*app, record);
    (void)queue_visibility_locked(*app, true);
  }

  // Only this picker's own token ends it; the page, a new state or a newer picker may have
  // taken the pill meanwhile. Nothing waits for the end: the dictation that offered the
  // picker is done.
  pill_after(app, kPickerTime, [token](const AppHandle& app) {
    if (std::shared_ptr<AppState> state = app->state()) (void)end_picker(*app, *state, token);
  });
  return true;
}

std::string overlay_geometry_text(const App& app) {
  platform::Shell& shell = app.shell();
  auto handle = shell.native_handle(kOverlayWindow);
  if (!handle || *handle == 0) return "no window";
  platform::PhysicalRect rect = shell.outer_rect(kOverlayWindow).value_or(platform::PhysicalRect{});
  bool visible = shell.is_visible(kOverlayWindow).value_or(false);
  bool topmost = shell.is_always_on_top(kOverlayWindow).value_or(false);
  std::string monitor_text = "unknown";
  if (std::optional<platform::Monitor> m = shell.primary_monitor()) {
    monitor_text = std::to_string(m->rect.width) + "x" + std::to_string(m->rect.height) + " at (" +
                   std::to_string(m->rect.x) + ", " + std::to_string(m->rect.y) + ") scale " +
                   number_text(m->scale);
  }
  return "visible=" + bool_text(visible) + " topmost=" + bool_text(topmost) + " window " +
         std::to_string(rect.width) + "x" + std::to_string(rect.height) + " at (" +
         std::to_string(rect.x) + ", " + std::to_string(rect.y) + "), primary monitor " +
         monitor_text;
}

void log_pill_loaded(const App& app) {
  write_log_line("pill: page loaded, " + overlay_geometry_text(app));
}

void check_pill_drawn(const AppHandle& app, std::uint64_t seq) {
  pill_sleep(kDrawCheckDelay);
  std::shared_ptr<AppState> state = app->state();
  if (!state || !state->recording.load()) return;
  if (overlay_values().recording_seq.load() != seq) return;
  const bool drew = overlay_values().last_drawn_seq.load() >= seq;
  // The geometry is read where the window lives.
  on_main_thread(app, [seq, drew](const App& app) {
    write_log_line("pill: recording #" + std::to_string(seq) + ", page drew it=" + bool_text(drew) +
                   " " + overlay_geometry_text(app));
  });
}

runtime::Task<void> overlay_wait(runtime::Runtime& runtime, std::chrono::milliseconds duration) {
  return runtime.spawn_blocking([duration] { pill_sleep(duration); });
}

}  // namespace mirvel::app
