// The desktop shell: windows that show Mirvel's pages in web views, the bridge between
// the pages and the application (commands in, events out), the main thread's event loop,
// and the few desktop facilities around the windows (theme, monitors, single instance).
//
// Threads: `run` owns the calling thread as the main thread. `post`, `exit`, `emit_all`,
// `emit_to` and a `Responder` may be used from any thread; everything else only on the
// main thread (from `on_ready`, a posted job, a command or a close request).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace mirvel::platform {

// Failures of the shell carry a short English text.
template <class T>
using ShellResult = tl::expected<T, std::string>;
using ShellStatus = ShellResult<void>;

inline tl::unexpected<std::string> shell_error(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

// Logical pixels: the shell multiplies them by the monitor's scale factor.
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct PhysicalPosition {
  int x = 0;
  int y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

// A rectangle whose corners are rounded with `radius` (physical pixels).
struct RoundedRect {
  PhysicalRect rect;
  int radius = 0;
  bool operator==(const RoundedRect&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalRect rect;  // physical pixels
  double scale = 1.0;
  bool primary = false;
};

// How a window is built. Pages are paths of the asset table without the leading "/".
struct WindowConfig {
  std::string label;
  std::string page;
  std::string title;
  LogicalSize size{800, 600};  // inner size
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  bool center = false;
  bool visible = true;  // shown as soon as it is built
  bool focus = true;    // takes the keyboard focus when shown; false: never activated
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool create_at_start = false;  // built by the shell itself when `run` starts
};

// One asset as the web views receive it.
struct ServedAsset {
  std::string bytes;
  std::string content_type;
};
// The bytes of a path of the asset table ("/index.html"), or none: not found.
using AssetSource = std::function<std::optional<ServedAsset>(std::string_view path)>;

// What the shell is built from, once, before the event loop starts.
struct ShellConfig {
  std::string identifier;  // keys the single-instance guard
  std::string product_name;
  std::vector<WindowConfig> windows;  // the configured windows
  AssetSource assets;
  std::string icon_png;  // the windows' icon (PNG bytes); empty: none
  bool single_instance = true;
  // With a single instance: the program's data folder, which a running instance holds as
  // well (a launch with another runtime folder but this data folder is handed to it).
  std::filesystem::path data_folder;
  std::vector<std::string> args;  // this launch's arguments, handed to a running instance
};

enum class Theme { system, light, dark };

// Pointer input that a window takes inside its pointer region (see `set_pointer_region`).
struct PointerEvent {
  enum class Kind { Motion, Leave, Press, Release };
  Kind kind = Kind::Motion;
  int button = 0;  // Press and Release: 1 left, 2 middle, 3 right
  int x = 0;       // physical pixels from the window's top-left corner
  int y = 0;
  bool operator==(const PointerEvent&) const = default;
};
using PointerHandler = std::function<void(const PointerEvent& event)>;

// One call of a command from a page.
struct CommandCall {
  std::string window;          // label of the calling window
  std::string name;            // command name as the page gave it
  std::string args_json;       // JSON text of the argument object; "{}" when the page gave none
  bool bytes_payload = false;  // the page sent raw bytes in place of an argument object
};

// Settles one command call exactly once, from any thread: `resolve` with the JSON text of
// the answer or `reject` with the (already translated) text. Copies share the call; the
// first settle wins. A call that is never settled is rejected when the last copy goes, so
// that no page waits forever.
class Responder {
 public:
  using Settle = std::function<void(bool ok, std::string text)>;

  explicit Responder(Settle settle) : state_(std::make_shared<State>(std::move(settle))) {}

  void resolve(std::string json) { state_->settle(true, std::move(json)); }
  void reject(std::string text) { state_->settle(false, std::move(text)); }
  bool settled() const { return state_->done.load(); }

 private:
  struct State {
    explicit State(Settle s) : settle_fn(std::move(s)) {}
    ~State() { settle(false, "the command ended without an answer"); }
    void settle(bool ok, std::string text) {
      if (done.exchange(true)) return;
      if (settle_fn) settle_fn(ok, std::move(text));
    }
    Settle settle_fn;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

// Handles a command; false when the name is unknown (the shell then rejects the call with
// "Command {name} not found").
using CommandHandler = std::function<bool(const CommandCall& call, Responder responder)>;

enum class CloseDecision { allow, prevent };
// Called on a close request of a window (its close button, the window manager); `prevent`
// keeps the window. `destroy` raises no close request.
using CloseRequestHandler = std::function<CloseDecision(const std::string& label)>;

// A later launch of the program handed over to the running one.
struct SecondInstance {
  std::vector<std::string> args;
  std::string cwd;
};
using SecondInstanceHandler = std::function<void(const SecondInstance& launch)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the event loop on the calling thread until `exit`: builds the configured windows
  // marked create_at_start, calls `on_ready` once from inside the loop, and returns the exit
  // code given to `exit`. When another instance with the same identifier runs, hands this
  // launch to it and returns 0 before any window exists.
  virtual int run(std::function<void()> on_ready) = 0;
  // Ends the event loop; `run` returns `code`. Any thread.
  virtual void exit(int code) = 0;
  // Queues `job` to run on the main thread. Any thread; false once the loop has ended.
  virtual bool post(std::function<void()> job) = 0;
  virtual bool is_main_thread() const = 0;

  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_close_request_handler(CloseRequestHandler handler) = 0;
  virtual void set_second_instance_handler(SecondInstanceHandler handler) = 0;

  // The configured window entry of that label, if any.
  virtual std::optional<WindowConfig> window_config(std::string_view label) const = 0;
  // Builds a window and loads its page; fails when the label is taken.
  virtual ShellStatus create_window(const WindowConfig& config) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual ShellStatus show(std::string_view label) = 0;  // without activation when !focus
  virtual ShellStatus hide(std::string_view label) = 0;
  virtual ShellStatus unminimize(std::string_view label) = 0;
  virtual ShellStatus focus(std::string_view label) = 0;
  // Removes the window without a close request.
  virtual ShellStatus destroy(std::string_view label) = 0;
  virtual ShellResult<bool> is_visible(std::string_view label) = 0;
  virtual ShellStatus set_size(std::string_view label, LogicalSize size) = 0;
  virtual ShellStatus set_position(std::string_view label, PhysicalPosition position) = 0;
  virtual ShellResult<PhysicalRect> outer_rect(std::string_view label) = 0;
  // Mouse input passes through the window to whatever lies below it.
  virtual ShellStatus set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  // While mouse input passes through the window (`set_ignore_cursor_events`), it still takes
  // the pointer inside `region` (physical pixels from its top-left corner; none: nowhere).
  // What happens there goes to the window's pointer handler, never to its page.
  virtual ShellStatus set_pointer_region(std::string_view label,
                                         std::optional<PhysicalRect> region) = 0;
  // The part of a transparent window that its page paints (physical pixels from the
  // window's top-left corner; none: all of it). Where the screen has no compositing manager
  // the see-through rest would show black, so the window is then cut to this shape; with one,
  // the window keeps its full shape and its page's transparency.
  virtual ShellStatus set_painted_shape(std::string_view label,
                                        std::optional<RoundedRect> shape) = 0;
  // Receives the pointer events of the window's pointer region, on the main thread.
  virtual ShellStatus set_pointer_handler(std::string_view label, PointerHandler handler) = 0;
  // Whether the window is kept above the others.
  virtual ShellResult<bool> is_always_on_top(std::string_view label) = 0;
  // The window's native handle (the X11 window id); 0 while it has none.
  virtual ShellResult<std::uint64_t> native_handle(std::string_view label) = 0;

  // Runs a script in the window's page, not waiting for it.
  virtual ShellStatus eval(std::string_view label, std::string_view script) = 0;
  // Runs `function_body` as the body of an async function in the page and hands its value
  // (awaited) as JSON text to `done`, on the main thread; a thrown error fails.
  using EvalDone = std::function<void(ShellResult<std::string> json)>;
  virtual void evaluate(std::string_view label, std::string_view function_body, EvalDone done) = 0;

  // Events: `payload_json` is JSON text ("null" for none). The pages' listeners receive
  // {event, payload}. Any thread; windows without a loaded page miss the event.
  virtual void emit_all(std::string_view event, std::string payload_json) = 0;
  virtual void emit_to(std::string_view label, std::string_view event,
                       std::string payload_json) = 0;

  // The application-wide theme; pages see it as prefers-color-scheme.
  virtual void set_theme(Theme theme) = 0;

  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;

  // Tells the user of a failure in a plain message window of its own (`title` is the
  // window's title and its heading, `text` the reason under it) and returns once the user
  // has closed it. Main thread, also when no window of the program exists.
  virtual void show_error_message(std::string_view title, std::string_view text) = 0;
};

}  // namespace mirvel::platform
