#include "shell/fake_shell.h"

#include <utility>

namespace mirvel::platform::fake {

namespace {

const char* theme_name(Theme theme) {
  switch (theme) {
    case Theme::dark:
      return "dark";
    case Theme::light:
      return "light";
    case Theme::system:
      break;
  }
  return "system";
}

}  // namespace

bool FakeReply::settled() const {
  std::lock_guard lock(mutex_);
  return settled_;
}

bool FakeReply::ok() const {
  std::lock_guard lock(mutex_);
  return ok_;
}

std::string FakeReply::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

bool FakeReply::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return settled_; });
}

void FakeReply::settle(bool ok, std::string text) {
  {
    std::lock_guard lock(mutex_);
    settled_ = true;
    ok_ = ok;
    text_ = std::move(text);
  }
  cv_.notify_all();
}

FakeShell::FakeShell(ShellConfig config)
    : config_(std::move(config)),
      main_thread_(std::this_thread::get_id()),
      monitors_{Monitor{"fake-0", PhysicalRect{0, 0, 1920, 1080}, 1.0, true}} {}

int FakeShell::run(std::function<void()> on_ready) {
  for (const WindowConfig& window : config_.windows) {
    if (window.create_at_start) (void)create_window(window);
  }
  if (on_ready) on_ready();
  run_posted();
  std::lock_guard lock(mutex_);
  return exit_code_.value_or(0);
}

void FakeShell::exit(int code) {
  std::lock_guard lock(mutex_);
  requests_.push_back("exit " + std::to_string(code));
  if (!exit_code_) exit_code_ = code;
}

bool FakeShell::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (exit_code_) return false;
  jobs_.push_back(std::move(job));
  return true;
}

bool FakeShell::is_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

void FakeShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
}

void FakeShell::set_close_request_handler(CloseRequestHandler handler) {
  std::lock_guard lock(mutex_);
  close_handler_ = std::move(handler);
}

void FakeShell::set_second_instance_handler(SecondInstanceHandler handler) {
  std::lock_guard lock(mutex_);
  second_instance_handler_ = std::move(handler);
}

std::optional<WindowConfig> FakeShell::window_config(std::string_view label) const {
  for (const WindowConfig& window : config_.windows) {
    if (window.label == label) return window;
  }
  return std::nullopt;
}

void FakeShell::record(std::string request) {
  requests_.push_back(std::move(request));
}

std::optional<std::string> FakeShell::take_failure(const std::string& operation) {
  auto it = failures_.find(operation);
  if (it == failures_.end() || it->second.empty()) return std::nullopt;
  std::string error = std::move(it->second.front());
  it->second.pop_front();
  return error;
}

FakeWindow* FakeShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

// Records the request; fails with a scripted failure, or when the window is missing.
ShellStatus FakeShell::check(const std::string& operation, std::string_view label) {
  record(operation + " " + std::string(label));
  if (auto error = take_failure(operation)) return shell_error(*error);
  if (find(label) == nullptr) return shell_error("no window " + std::string(label));
  return {};
}

ShellStatus FakeShell::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  record("create_window " + config.label);
  if (auto error = take_failure("create_window")) return shell_error(*error);
  if (find(config.label) != nullptr) return shell_error("a window " + config.label + " exists");
  FakeWindow window;
  window.config = config;
  window.visible = config.visible;
  window.focused = config.visible && config.focus;
  window.size = config.size;
  window.handle = next_handle_++;
  windows_.emplace(config.label, std::move(window));
  return {};
}

bool FakeShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

ShellStatus FakeShell::show(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto status = check("show", label); !status) return status;
  FakeWindow* window = find(label);
  window->visible = true;
  if (window->config.focus) window->focused = true;
  return {};
}

ShellStatus FakeShell::hide(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto status = check("hide", label); !status) return status;
  FakeWindow* window = find(label);
  window->visible = false;
  window->focused = false;
  return {};
}

ShellStatus FakeShell::unminimize(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto status = check("unminimize", label); !status) return status;
  find(label)->minimized = false;
  return {};
}

ShellStatus FakeShell::focus(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto status = check("focus", label); !status) return status;
  for (auto& [name, window] : windows_) window.focused = false;
  find(label)->focused = true;
  return {};
}

ShellStatus FakeShell::destroy(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto status = check("destroy", label); !status) return status;
  windows_.erase(windows_.find(label));
  return {};
}

ShellResult<bool> FakeShell::is_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto error = take_failure("is_visible")) return shell_error(*error);
  FakeWindow* window = find(label);
  if (window == nullptr) return shell_error("no window " + std::string(label));
  return window->visible;
}

ShellStatus FakeShell::set_size(std::string_view label, LogicalSize size) {
  std::lock_guard lock(mutex_);
  if (auto status = check("set_size", label); !status) return status;
  find(label)->size = size;
  return {};
}

ShellStatus FakeShell::set_position(std::string_view label, PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  if (auto status = check("set_position", label); !status) return status;
  find(label)->position = position;
  return {};
}

ShellResult<PhysicalRect> FakeShell::outer_rect(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto error = take_failure("outer_rect")) return shell_error(*error);
  FakeWindow* window = find(label);
  if (window == nullptr) return shell_error("no window " + std::string(label));
  double scale = monitors_.empty() ? 1.0 : monitors_.front().scale;
  return PhysicalRect{window->position.x, window->position.y,
                      static_cast<int>(window->size.width * scale),
                      static_cast<int>(window->size.height * scale)};
}

ShellStatus FakeShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  std::lock_guard lock(mutex_);
  if (auto status = check("set_ignore_cursor_events", label); !status) return status;
  find(label)->ignore_cursor_events = ignore;
  return {};
}

ShellStatus FakeShell::set_pointer_region(std::string_view label,
                                          std::optional<PhysicalRect> region) {
  std::lock_guard lock(mutex_);
  if (auto status = check("set_pointer_region", label); !status) return status;
  find(label)->pointer_region = region;
  return {};
}

ShellStatus FakeShell::set_painted_shape(std::string_view label, std::optional<RoundedRect> shape) {
  std::lock_guard lock(mutex_);
  if (auto status = check("set_painted_shape", label); !status) return status;
  find(label)->painted_shape = shape;
  return {};
}

ShellStatus FakeShell::set_pointer_handler(std::string_view label, PointerHandler handler) {
  std::lock_guard lock(mutex_);
  if (auto status = check("set_pointer_handler", label); !status) return status;
  find(label)->pointer_handler = std::move(handler);
  return {};
}

ShellResult<bool> FakeShell::is_always_on_top(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto error = take_failure("is_always_on_top")) return shell_error(*error);
  FakeWindow* window = find(label);
  if (window == nullptr) return shell_error("no window " + std::string(label));
  return window->config.always_on_top && window->visible;
}

bool FakeShell::pointer(std::string_view label, PointerEvent event) {
  PointerHandler handler;
  {
    std::lock_guard lock(mutex_);
    FakeWindow* window = find(label);
    if (window == nullptr || !window->pointer_region || !window->pointer_handler) return false;
    const PhysicalRect& r = *window->pointer_region;
    bool inside =
        event.x >= r.x && event.x < r.x + r.width && event.y >= r.y && event.y < r.y + r.height;
    bool follows =
        event.kind == PointerEvent::Kind::Release || event.kind == PointerEvent::Kind::Leave;
    if (!inside && !follows) return false;
    handler = window->pointer_handler;
  }
  handler(event);
  return true;
}

ShellResult<std::uint64_t> FakeShell::native_handle(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto error = take_failure("native_handle")) return shell_error(*error);
  FakeWindow* window = find(label);
  if (window == nullptr) return shell_error("no window " + std::string(label));
  return window->handle;
}

ShellStatus FakeShell::eval(std::string_view label, std::string_view script) {
  std::lock_guard lock(mutex_);
  if (auto status = check("eval", label); !status) return status;
  find(label)->scripts.emplace_back(script);
  return {};
}

void FakeShell::evaluate(std::string_view label, std::string_view function_body, EvalDone done) {
  ShellResult<std::string> result = shell_error("no script result");
  Evaluator evaluator;
  {
    std::lock_guard lock(mutex_);
    record("evaluate " + std::string(label));
    FakeWindow* window = find(label);
    if (window == nullptr) {
      result = shell_error("no window " + std::string(label));
    } else {
      window->scripts.emplace_back(function_body);
      evaluator = evaluator_;
    }
  }
  if (evaluator) result = evaluator(std::string(label), std::string(function_body));
  if (done) done(std::move(result));
}

void FakeShell::emit_all(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  for (auto& [name, window] : windows_) window.events.emplace_back(event, payload_json);
  emitted_.push_back(EmittedEvent{std::nullopt, std::string(event), std::move(payload_json)});
}

void FakeShell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  if (FakeWindow* window = find(label)) window->events.emplace_back(event, payload_json);
  emitted_.push_back(EmittedEvent{std::string(label), std::string(event), std::move(payload_json)});
}

void FakeShell::set_theme(Theme theme) {
  std::lock_guard lock(mutex_);
  record(std::string("theme ") + theme_name(theme));
  theme_ = theme;
}

void FakeShell::show_error_message(std::string_view title, std::string_view text) {
  std::lock_guard lock(mutex_);
  record("error_message " + std::string(title));
  error_messages_.emplace_back(title, text);
}

std::vector<std::pair<std::string, std::string>> FakeShell::error_messages() const {
  std::lock_guard lock(mutex_);
  return error_messages_;
}

std::vector<Monitor> FakeShell::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<Monitor> FakeShell::primary_monitor() {
  std::lock_guard lock(mutex_);
  for (const Monitor& monitor : monitors_) {
    if (monitor.primary) return monitor;
  }
  return std::nullopt;
}

void FakeShell::fail_next(std::string operation, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[std::move(operation)].push_back(std::move(error));
}

void FakeShell::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

void FakeShell::set_evaluator(Evaluator evaluator) {
  std::lock_guard lock(mutex_);
  evaluator_ = std::move(evaluator);
}

std::shared_ptr<const FakeReply> FakeShell::invoke(std::string label, std::string name,
                                                   std::string args_json) {
  auto reply = std::make_shared<FakeReply>();
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = command_handler_;
  }
  Responder responder([reply](bool ok, std::string text) { reply->settle(ok, std::move(text)); });
  CommandCall call{std::move(label), std::move(name), std::move(args_json), false};
  if (!handler || !handler(call, responder)) {
    responder.reject("Command " + call.name + " not found");
  }
  return reply;
}

std::optional<CloseDecision> FakeShell::request_close(std::string_view label) {
  CloseRequestHandler handler;
  {
    std::lock_guard lock(mutex_);
    record("close_request " + std::string(label));
    if (find(label) == nullptr) return std::nullopt;
    handler = close_handler_;
  }
  CloseDecision decision = handler ? handler(std::string(label)) : CloseDecision::allow;
  if (decision == CloseDecision::allow) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
  }
  return decision;
}

void FakeShell::minimize(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (FakeWindow* window = find(label)) {
    window->minimized = true;
    window->focused = false;
  }
}

void FakeShell::launch_again(SecondInstance launch) {
  post([this, launch = std::move(launch)] {
    SecondInstanceHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = second_instance_handler_;
    }
    if (handler) handler(launch);
  });
}

std::size_t FakeShell::run_posted() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty() || exit_code_) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++ran;
  }
}

std::optional<FakeWindow> FakeShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [name, window] : windows_) labels.push_back(name);
  return labels;
}

std::vector<EmittedEvent> FakeShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<std::string> FakeShell::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

Theme FakeShell::theme() const {
  std::lock_guard lock(mutex_);
  return theme_;
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::size_t FakeShell::pending_jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace mirvel::platform::fake
