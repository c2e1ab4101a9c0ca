// The desktop shell on GTK3 and WebKitGTK 4.1 (X11): one GtkWindow with one web view per
// window, pages served from the asset source under the scheme "mirvel", the page bridge
// (`window.mirvel.invoke` / `window.mirvel.listen`) put into every page before its own
// scripts, navigation outside the scheme and new windows refused.
//
// Test switches, read from the environment when the shell is built:
//   MIRVEL_TEST_WINDOW    the window they act on (default "main")
//   MIRVEL_TEST_SCRIPT    the body of an async function, run once that window's page has
//                         loaded; its value is printed on standard output as one line
//                         "MIRVEL_TEST_RESULT " + JSON
//   MIRVEL_TEST_SNAPSHOT  a PNG file written from the window's page after the script
//   MIRVEL_TEST_RESULT_FILE  a file that gets the script's value too (for a program whose
//                         output nobody reads, such as one an installer started)
//   MIRVEL_TEST_STAY      when "1", the program goes on running after a script that
//                         answered (for tests that drive a window and then talk to the
//                         running program)
// With either of the first two set the program ends afterwards (unless told to stay): exit
// code 0, or 1 after printing "MIRVEL_TEST_ERROR " + the reason.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mirvel/platform/shell.h"

namespace mirvel::platform {

class GtkShell : public Shell {
 public:
  // `log` receives the shell's diagnostic lines ("shell: ..."); standard error when empty.
  explicit GtkShell(ShellConfig config, std::function<void(std::string_view)> log = {});
  ~GtkShell() override;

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
  void show_error_message(std::string_view title, std::string_view text) override;
  std::optional<Monitor> primary_monitor() override;

  // Whether the window's page has finished loading at least once.
  bool page_loaded(std::string_view label) const;
  // Writes the window's page as a PNG file; `done` runs on the main thread.
  void snapshot(std::string_view label, const std::filesystem::path& png,
                std::function<void(ShellStatus)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirvel::platform
