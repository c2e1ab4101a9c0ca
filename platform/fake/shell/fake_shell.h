// An in-process shell for tests: no windows on screen, every request recorded, outcomes
// scripted, and the desktop's side (a page calling a command, a close button, a second
// launch) simulated on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mirvel/platform/shell.h"

namespace mirvel::platform::fake {

struct FakeWindow {
  WindowConfig config;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool ignore_cursor_events = false;
  std::optional<PhysicalRect> pointer_region;  // physical, from the window's top-left
  std::optional<RoundedRect> painted_shape;    // physical, from the window's top-left
  PointerHandler pointer_handler;
  LogicalSize size;
  PhysicalPosition position;
  std::uint64_t handle = 0;
  std::vector<std::string> scripts;  // scripts run in the page, in order
  // Events that reached the page, in order: event name and payload JSON.
  std::vector<std::pair<std::string, std::string>> events;
};

struct EmittedEvent {
  std::optional<std::string> target;  // none: to every window
  std::string event;
  std::string payload;
};

// The outcome of a simulated command call, settled from any thread.
class FakeReply {
 public:
  bool settled() const;
  bool ok() const;
  std::string text() const;  // the answer's JSON or the rejection text
  // Waits until the call is settled; false when `timeout` passed first.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  friend class FakeShell;
  void settle(bool ok, std::string text);
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool settled_ = false;
  bool ok_ = false;
  std::string text_;
};

class FakeShell : public Shell {
 public:
  explicit FakeShell(ShellConfig config = {});

  // Builds the create_at_start windows, calls on_ready and runs the posted jobs until the
  // queue is empty or `exit` was called; returns the exit code (0 when none was given). The
  // shell stays usable afterwards.
  int run(std::function<void()> on_ready) override;
  void exit(int code) override;
  bool post(std::function<void()> job) override;
  bool is_main_thread() const override;

  void set_command_handler(CommandHandler handler) override;
  void set_close_request_handler(CloseRequestHandler handler) override;
  void set_second_instance_handler(SecondInstanceHandler handler) override;

  std::optional<WindowConfig> window_config(std::string_view label) const override;
  ShellStatus create_window(const WindowConfig& config) override;
  bool has_window(std::string_view label) const override;
  ShellStatus show(std::string_view label) override;
  ShellStatus hide(std::string_view label) override;
  ShellStatus unminimize(std::string_view label) override;
  ShellStatus focus(std::string_view label) override;
  ShellStatus destroy(std::string_view label) override;
  ShellResult<bool> is_visible(std::string_view label) override;
  ShellStatus set_size(std::string_view label, LogicalSize size) override;
  ShellStatus set_position(std::string_view label, PhysicalPosition position) override;
  ShellResult<PhysicalRect> outer_rect(std::string_view label) override;
  ShellStatus set_ignore_cursor_events(std::string_view label, bool ignore) override;
  ShellStatus set_pointer_region(std::string_view label,
                                 std::optional<PhysicalRect> region) override;
  ShellStatus set_painted_shape(std::string_view label, std::optional<RoundedRect> shape) override;
  ShellStatus set_pointer_handler(std::string_view label, PointerHandler handler) override;
  ShellResult<bool> is_always_on_top(std::string_view label) override;
  ShellResult<std::uint64_t> native_handle(std::string_view label) override;
  ShellStatus eval(std::string_view label, std::string_view script) override;
  void evaluate(std::string_view label, std::string_view function_body, EvalDone done) override;
  void emit_all(std::string_view event, std::string payload_json) override;
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
  void set_theme(Theme theme) override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  // Recorded as "error_message <title>"; returns at once, as if closed.
  void show_error_message(std::string_view title, std::string_view text) override;

  // --- scripting ---
  // The next call of `operation` (the method's name: "show", "create_window", ...) fails
  // with `error`.
  void fail_next(std::string operation, std::string error);
  void set_monitors(std::vector<Monitor> monitors);
  // Answers `evaluate`; by default it fails with "no script result".
  using Evaluator =
      std::function<ShellResult<std::string>(const std::string& label, const std::string& body)>;
  void set_evaluator(Evaluator evaluator);

  // --- the desktop's side ---
  // A page of window `label` calls a command; the reply settles when the handler answers.
  std::shared_ptr<const FakeReply> invoke(std::string label, std::string name,
                                          std::string args_json = "{}");
  // The user closes the window (its close button): the close-request handler decides; on
  // allow the window goes. None when there is no such window.
  std::optional<CloseDecision> request_close(std::string_view label);
  // The pointer does something at window-relative `event.x`, `event.y` (physical pixels):
  // the window's pointer handler gets it when the window takes the pointer there (always
  // for a Release or Leave, which follow the pointer out of the region). False when the
  // event passed through to whatever lies below.
  bool pointer(std::string_view label, PointerEvent event);
  // The user minimises the window.
  void minimize(std::string_view label);
  // A later launch of the program reaches this one: the handler runs as a posted job.
  void launch_again(SecondInstance launch);
  // Runs the posted jobs, also those posted meanwhile, until none is left or `exit` was
  // called; returns how many ran.
  std::size_t run_posted();

  // --- what was asked ---
  std::optional<FakeWindow> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  std::vector<EmittedEvent> emitted() const;
  // Every request in order, as "operation label" ("show main", "theme dark").
  std::vector<std::string> requests() const;
  Theme theme() const;
  // The messages shown with `show_error_message`, as title and text, in order.
  std::vector<std::pair<std::string, std::string>> error_messages() const;
  std::optional<int> exit_code() const;
  std::size_t pending_jobs() const;

 private:
  ShellStatus check(const std::string& operation, std::string_view label);
  std::optional<std::string> take_failure(const std::string& operation);
  FakeWindow* find(std::string_view label);
  void record(std::string request);

  ShellConfig config_;
  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<EmittedEvent> emitted_;
  std::vector<std::string> requests_;
  std::vector<std::pair<std::string, std::string>> error_messages_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::string, std::deque<std::string>> failures_;
  std::vector<Monitor> monitors_;
  Evaluator evaluator_;
  CommandHandler command_handler_;
  CloseRequestHandler close_handler_;
  SecondInstanceHandler second_instance_handler_;
  Theme theme_ = Theme::system;
  std::optional<int> exit_code_;
  std::uint64_t next_handle_ = 0x1000;
};

}  // namespace mirvel::platform::fake
