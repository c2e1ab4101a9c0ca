// The application handle: what every part of Mirvel reaches the desktop through (the shell
// with its windows and events, the tray icon, the main thread, the asynchronous runtime)
// and the registry that holds the one `AppState` once setup has built it. Cheap to share:
// threads and tasks carry an `AppHandle` (a counted reference) with them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/runtime.h"
#include "mirvel/platform/shell.h"
#include "mirvel/platform/tray.h"

namespace mirvel::app {

struct AppState;

// Labels of the windows and the id of the tray icon.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "overlay";
inline constexpr std::string_view kApproveWindow = "approve";
inline constexpr std::string_view kTrayId = "tray";

class App {
 public:
  // The shell and the runtime outlive the application object and every handle to it (the
  // process ends without tearing them down).
  App(platform::Shell& shell, runtime::Runtime& runtime);

  platform::Shell& shell() const { return shell_; }
  runtime::Runtime& runtime() const { return runtime_; }

  // Registers the application state; only the first call takes effect (false after).
  bool manage(std::shared_ptr<AppState> state);
  // The registered state, or null before setup has registered it.
  std::shared_ptr<AppState> state() const;

  // The tray icon (main thread only). Setup puts it in place; it stays until the end.
  void set_tray(std::unique_ptr<platform::Tray> tray);
  // The icon with this id, or null.
  platform::Tray* tray(std::string_view id) const;
  // Takes the icon off the desktop.
  void remove_tray();

  // Queues `job` for the main thread; false once the event loop has ended.
  bool post(std::function<void()> job) const { return shell_.post(std::move(job)); }
  // Ends the event loop with `code`.
  void exit(int code) const { shell_.exit(code); }

 private:
  platform::Shell& shell_;
  runtime::Runtime& runtime_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<platform::Tray> tray_;
};

using AppHandle = std::shared_ptr<App>;
// For callbacks that the application itself keeps (the tray's), so that they hold no
// reference to their owner.
using WeakAppHandle = std::weak_ptr<App>;

// Sends an event to every window; windows without a page miss it, and nothing is reported.
void emit_to_all(const App& app, std::string_view event, std::string payload_json = "null");

// Whether the window "main" is shown; a missing window or a failed query counts as not.
bool main_window_visible(const App& app);

// Brings the main window to the front (shown, restored, focused: each tried on its own) and
// announces "main-shown". Without a main window it does nothing. Main thread.
void show_main_window(const App& app);

// The native handle of the window "main", or none when it does not exist or has none.
std::optional<std::uint64_t> main_window_handle(const App& app);

// Runs `body` on a short-lived thread of its own that nobody joins. A thread that cannot
// be started ends the process with "failed to spawn thread".
void spawn_one_shot(std::function<void()> body);

}  // namespace mirvel::app
