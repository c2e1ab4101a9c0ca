// The real GTK/WebKitGTK shell under a private Xvfb: pages served from the scheme, the
// bridge both ways, window requests, close requests, the theme, a second launch and the
// test switches.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/assets/assets.h"
#include "core/i18n.h"
#include "gtk/gtk_shell.h"
#include "main_loop.h"

// X11 last: its macros (Bool, None, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#undef Bool
#undef None
#undef Status
#include "xvfb.h"

// Declared here so Child::start can copy the test program's whole environment into each process it
// spawns, and then append that child's own entries.
extern char** environ;

namespace mirvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build supplies these three paths as macros: the fixture pages (served ahead of the asset
// table and passed as --root), the window program that the ShellProgram tests spawn, and the
// folder that receives the PNG pictures.
const fs::path kFixtures = MIRVEL_SHELL_FIXTURES;
const fs::path kWindowProgram = MIRVEL_SHELL_WINDOW;
const fs::path kOutputDir = MIRVEL_SHELL_OUTPUT;

// Reads a whole file as raw bytes. When the file cannot be opened, nothing is copied and the
// result is empty, so the PNG check below then fails on its size assertion rather than on bad
// data.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// One display and one private runtime folder for the whole test program.
class ShellEnvironment : public ::testing::Environment {
 public:
  // Runs once before all tests. XDG_RUNTIME_DIR points at a fresh folder readable only by the
  // owner, NO_AT_BRIDGE keeps the accessibility bus out, and GDK_BACKEND forces X11 because the
  // tests call Xlib and XShape on native handles. The MIRVEL_TEST_* switches are cleared because
  // Child::start passes environ on, so values inherited from the caller cannot reach the spawned
  // window programs.
  void SetUp() override {
    std::string error;
    // A failed assertion returns from SetUp at once, so no runtime folder is created when the
    // display could not start.
    ASSERT_TRUE(xvfb_.start(error)) << error;
    // The process id in the name keeps concurrent runs of the test program in separate folders.
    runtime_ = fs::temp_directory_path() / ("mirvel-shell-test-" + std::to_string(::getpid()));
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("MIRVEL_TEST_SCRIPT");
    ::unsetenv("MIRVEL_TEST_SNAPSHOT");
    ::unsetenv("MIRVEL_TEST_WINDOW");
  }
  // Runs once after all tests. Removal takes an error_code, so a folder that cannot be removed
  // does not throw at exit.
  void TearDown() override {
    xvfb_.stop();
    std::error_code ec;
    fs::remove_all(runtime_, ec);
  }

 private:
  // Owns the private X server for the lifetime of the environment.
  test::Xvfb xvfb_;
  fs::path runtime_;
};

using test::spin_until;

// evaluate answers through a callback on the main loop, so this spins the loop until the callback
// has stored its result. After spin_until's default of twenty seconds it returns a shell error
// instead. The result is the script's return value as JSON text.
ShellResult<std::string> run_js(Shell& shell, std::string_view label, std::string_view body) {
  std::optional<ShellResult<std::string>> result;
  shell.evaluate(label, body, [&](ShellResult<std::string> json) { result = std::move(json); });
  if (!spin_until([&] { return result.has_value(); })) return shell_error("the script timed out");
  return *result;
}

// Waits until the page's script `condition` (an expression) holds.
bool page_holds(Shell& shell, std::string_view label, const std::string& condition) {
  // Each poll runs a nested run_js, which spins the loop itself. Wrapping the expression in
  // Boolean makes the JSON exactly "true" or "false". For example, "received.length === 2" becomes
  // "return Boolean(received.length === 2);". A failing script counts as false, and the outcome is
  // false on timeout.
  bool held = false;
  spin_until([&] {
    auto json = run_js(shell, label, "return Boolean(" + condition + ");");
    held = json && *json == "true";
    return held;
  });
  return held;
}

// The same JSON value, whatever the order of object members.
::testing::AssertionResult same_json(const ShellResult<std::string>& actual,
                                     std::string_view expected) {
  // A missing result is reported with its error instead of being parsed.
  if (!actual) return ::testing::AssertionFailure() << "no result: " << actual.error();
  // Parsing without exceptions turns malformed text into a discarded value; the check below turns
  // that into a failure.
  auto a = nlohmann::json::parse(*actual, nullptr, false);
  auto e = nlohmann::json::parse(expected, nullptr, false);
  // nlohmann::json stores objects in a sorted map, so equality ignores member order, as in
  // {"a":1,"s":...} against {"s":...,"a":1}.
  if (!a.is_discarded() && a == e) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << *actual << " is not " << expected;
}

// The fixture folder first, then the embedded asset table.
AssetSource fixtures_then_assets() {
  // relative_path drops the leading slash, so "/bridge.html" resolves under kFixtures. Any path
  // containing ".." skips the fixture folder. Paths that are not a regular file there fall through
  // to the embedded table, which decides the 404 case.
  return [](std::string_view path) -> std::optional<ServedAsset> {
    fs::path file = kFixtures / fs::path(path).relative_path();
    if (path.find("..") == std::string_view::npos && fs::is_regular_file(file)) {
      // The content type comes from the request path, the same mapping the embedded assets use.
      return ServedAsset{read_file(file), std::string(assets::content_type_for(path))};
    }
    return assets::serve_asset(path);
  };
}

// A plain, visible 480 by 320 window. The tests give it a label and a page relative to the
// scheme's root.
WindowConfig page_window(std::string label, std::string page) {
  WindowConfig window;
  window.label = std::move(label);
  window.page = std::move(page);
  window.title = "Mirvel test";
  window.size = {480, 320};
  window.visible = true;
  return window;
}

// A window built as the pill's is: hidden, frameless, see-through, above the others.
WindowConfig overlay_window(std::string page, LogicalSize size) {
  // The label is always "overlay", so one shell can hold only one such window; a second
  // create_window with it fails, as OverlayStyleWindowAndMonitors checks.
  WindowConfig overlay = page_window("overlay", std::move(page));
  overlay.visible = false;
  overlay.focus = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.resizable = false;
  overlay.size = size;
  return overlay;
}

// Each test gets a fresh fixture. Tests that need handlers install them through setup_ before the
// shell's loop runs.
class ShellGui : public ::testing::Test {
 protected:
  // single_instance is off, so the in-process shells do not take part in second-launch handling.
  // That path is covered by the window program in ShellProgram.
  ShellGui() {
    config_.identifier = "com.tallowmere.gui-test";
    config_.product_name = "Mirvel";
    config_.single_instance = false;
    config_.assets = fixtures_then_assets();
  }

  // Runs `body` inside the shell's event loop, then ends the loop.
  void with_shell(const std::function<void(GtkShell&)>& body) {
    // Every call builds a new GtkShell, and its log lines go to log_ for the assertions. setup_
    // runs before run, so command and close handlers are in place before any page loads. body runs
    // inside the loop and spins nested iterations itself; exit(0) then ends run, and its return
    // code must be 0.
    GtkShell shell(config_, [this](std::string_view line) { log_.emplace_back(line); });
    if (setup_) setup_(shell);
    int code = shell.run([&] {
      body(shell);
      shell.exit(0);
    });
    EXPECT_EQ(code, 0);
  }

  // Builds a window and waits for its page.
  static void open(GtkShell& shell, const WindowConfig& window) {
    // Waiting for page_loaded makes sure the scripts that follow run against the finished page,
    // not a blank view.
    ASSERT_TRUE(shell.create_window(window));
    // The wait stops on the first of page_loaded and the default timeout.
    ASSERT_TRUE(spin_until([&] { return shell.page_loaded(window.label); }));
  }

  // Filled by the constructor; tests may change it before with_shell.
  ShellConfig config_;
  // Optional; empty means the shell runs with no handlers.
  std::function<void(GtkShell&)> setup_;
  // Every line the shell logs during with_shell, in order.
  std::vector<std::string> log_;
};

// Exercises the command bridge: resolve, reject, unknown command, a late answer from another
// thread, and calls from a second window.
TEST_F(ShellGui, InvokeAnswersRejectsAndKnowsTheCallingWindow) {
  std::vector<CommandCall> calls;
  std::vector<std::thread> workers;
  setup_ = [&](GtkShell& shell) {
    shell.set_command_handler([&](const CommandCall& call, Responder responder) {
      // Every call is recorded before dispatch, unknown ones too, which is why the count at the
      // end is five.
      calls.push_back(call);
      if (call.name == "echo") {
        responder.resolve(call.args_json);
      } else if (call.name == "fail") {
        // The rejection text must reach the page unchanged, including the non-ASCII characters and
        // the dash.
        responder.reject("Δεν υπάρχει κλειδί API — πρόσθεσέ το στις Ρυθμίσεις");
      } else if (call.name == "later") {
        // Answered from another thread, as the asynchronous commands are.
        workers.emplace_back([responder]() mutable {
          std::this_thread::sleep_for(20ms);
          responder.resolve(R"({"from":"worker"})");
        });
      } else {
        // Returning false marks the command as unknown; the shell then rejects with "Command nope
        // not found".
        return false;
      }
      return true;
    });
  };
  with_shell([&](GtkShell& shell) {
    open(shell, page_window("main", "bridge.html"));
    EXPECT_EQ(*run_js(shell, "main", "return window.bridgeSeenFirst;"), "true");

    auto echo =
        run_js(shell, "main", R"(return await mirvel.invoke('echo', {a: 1, s: 'x"</script>'});)");
    EXPECT_TRUE(same_json(echo, R"({"a":1,"s":"x\"</script>"})"));

    auto failed = run_js(shell, "main", R"(
      try { await mirvel.invoke('fail', {}); return 'resolved'; }
      catch (e) { return {type: typeof e, text: e}; })");
    EXPECT_TRUE(same_json(
        failed,
        R"({"type":"string","text":"Δεν υπάρχει κλειδί API — πρόσθεσέ το στις Ρυθμίσεις"})"));

    auto unknown = run_js(shell, "main", R"(
      try { await mirvel.invoke('nope'); } catch (e) { return e; })");
    EXPECT_EQ(*unknown, R"("Command nope not found")");

    // Resolves only once the worker thread answers, which tests answers that arrive off the main
    // thread.
    auto later = run_js(shell, "main", "return await mirvel.invoke('later');");
    EXPECT_TRUE(same_json(later, R"({"from":"worker"})"));

    open(shell, page_window("approve", "bridge.html"));
    // invoke with no arguments arrives as the empty object "{}".
    EXPECT_EQ(*run_js(shell, "approve", "return await mirvel.invoke('echo');"), "{}");
  });
  // Workers are joined only after the shell has ended; every one of them has resolved by then,
  // since the "later" result was awaited.
  for (auto& worker : workers) worker.join();
  // The five calls in order: echo, fail, nope and later from main, then echo from approve.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].window, "main");
  EXPECT_EQ(calls[2].name, "nope");
  EXPECT_EQ(calls[4].window, "approve");
  EXPECT_EQ(calls[4].args_json, "{}");
}

// Exercises event delivery to every window, to one window, to an unknown label, and after a
// listener is removed.
TEST_F(ShellGui, EventsReachListenersOfAllWindowsOrOne) {
  with_shell([&](GtkShell& shell) {
    open(shell, page_window("main", "bridge.html"));
    open(shell, page_window("overlay", "bridge.html"));
    for (const char* label : {"main", "overlay"}) {
      // listen resolves to an unlisten function, kept as window.stop for the end of the test.
      ASSERT_TRUE(run_js(shell, label, R"(
        window.stop = await mirvel.listen('ping', e => received.push([e.event, e.payload]));
        return true;)"));
    }
    // The payload holds a closing script tag, U+2028 and both quote kinds, so the event must
    // arrive as the same JSON value.
    shell.emit_all("ping", R"({"n":1,"text":"</script>\u2028'\""})");
    // emit_to is called from another thread and joined at once; delivery still happens on the
    // page.
    std::thread([&] { shell.emit_to("overlay", "ping", "null"); }).join();  // from another thread
    // An unknown label delivers nothing, and the counts below show that.
    shell.emit_to("nobody", "ping", "2");
    // No page listens for "other", so no list grows from it.
    shell.emit_all("other", "3");
    // The overlay expects two events: the broadcast and its own null.
    ASSERT_TRUE(page_holds(shell, "overlay", "received.length === 2"));
    EXPECT_TRUE(same_json(run_js(shell, "overlay", "return received;"),
                          R"([["ping",{"n":1,"text":"</script>\u2028'\""}],["ping",null]])"));
    EXPECT_TRUE(same_json(run_js(shell, "main", "return received;"),
                          R"([["ping",{"n":1,"text":"</script>\u2028'\""}]])"));

    // After unlisten nothing more arrives.
    ASSERT_TRUE(run_js(shell, "main", "stop(); return true;"));
    // Only the overlay still listens. Waiting for its third entry first ensures the broadcast was
    // delivered before main is checked.
    shell.emit_all("ping", "4");
    ASSERT_TRUE(page_holds(shell, "overlay", "received.length === 3"));
    // Main keeps its single entry, so stop() took effect.
    EXPECT_EQ(*run_js(shell, "main", "return received.length;"), "1");
  });
}

// A close button on main becomes a hide, a close on another window really closes it, and destroy
// raises no close request.
TEST_F(ShellGui, CloseOfMainBecomesAHideAndDestroyRaisesNoCloseRequest) {
  std::vector<std::string> requests;
  // Set in setup_ so the close handler can reach the shell that with_shell creates.
  GtkShell* running = nullptr;
  setup_ = [&](GtkShell& shell) {
    running = &shell;
    // As the application does it: main only hides, other windows close.
    shell.set_close_request_handler([&](const std::string& label) {
      requests.push_back(label);
      // Main is hidden and kept; every other label is allowed to close.
      if (label == "main") {
        (void)running->hide(label);
        return CloseDecision::prevent;
      }
      return CloseDecision::allow;
    });
  };
  with_shell([&](GtkShell& shell) {
    open(shell, page_window("main", "bridge.html"));
    open(shell, page_window("approve", "bridge.html"));
    ASSERT_EQ(*shell.is_visible("main"), true);

    auto main_xid = shell.native_handle("main");
    ASSERT_TRUE(main_xid && *main_xid != 0);
    // press_close_button comes from xvfb.h and acts on the window's X id.
    ASSERT_TRUE(test::press_close_button(*main_xid));
    // The request is handled asynchronously, so the loop runs until the handler has recorded it.
    ASSERT_TRUE(spin_until([&] { return !requests.empty(); }));
    EXPECT_TRUE(shell.has_window("main"));
    EXPECT_EQ(*shell.is_visible("main"), false);
    // Shown again, with its page as it was.
    ASSERT_TRUE(run_js(shell, "main", "window.kept = 7; return 1;"));
    ASSERT_TRUE(shell.show("main"));
    ASSERT_TRUE(shell.unminimize("main"));
    ASSERT_TRUE(shell.focus("main"));
    EXPECT_EQ(*run_js(shell, "main", "return window.kept;"), "7");

    // The approve window closes for real because its handler returns allow.
    ASSERT_TRUE(test::press_close_button(*shell.native_handle("approve")));
    // The window disappears only after the loop processes the close.
    ASSERT_TRUE(spin_until([&] { return !shell.has_window("approve"); }));

    // destroy skips the close handler, so requests still holds only "main" and "approve" at the
    // end.
    ASSERT_TRUE(shell.destroy("main"));
    EXPECT_FALSE(shell.has_window("main"));
    // A second destroy fails because the label is gone, and show on it fails for the same reason.
    EXPECT_FALSE(shell.destroy("main"));
    EXPECT_FALSE(shell.show("main"));
  });
  EXPECT_EQ(requests, (std::vector<std::string>{"main", "approve"}));
}

// Each switch is awaited through page_holds, since the page sees the scheme change asynchronously.
TEST_F(ShellGui, ThemeSwitchFlipsPrefersColorScheme) {
  with_shell([&](GtkShell& shell) {
    open(shell, page_window("main", "bridge.html"));
    const std::string dark = "matchMedia('(prefers-color-scheme: dark)').matches";
    shell.set_theme(Theme::dark);
    EXPECT_TRUE(page_holds(shell, "main", dark));
    shell.set_theme(Theme::light);
    EXPECT_TRUE(page_holds(shell, "main", "!" + dark));
    shell.set_theme(Theme::dark);
    EXPECT_TRUE(page_holds(shell, "main", dark));
    // system follows the desktop setting.
    shell.set_theme(Theme::system);  // Xvfb's desktop has a light theme
    EXPECT_TRUE(page_holds(shell, "main", "!" + dark));
  });
}

// Checks that scheme requests are answered from the asset table and that navigation away from the
// scheme and window.open are refused.
TEST_F(ShellGui, ServesTheAssetTableAndRefusesEverythingElse) {
  with_shell([&](GtkShell& shell) {
    open(shell, page_window("main", "bridge.html"));
    auto fetched = run_js(shell, "main", R"(
      const en = await fetch('i18n/en.json');
      const missing = await fetch('i18n/fr.json');
      return [en.status, en.headers.get('content-type'), (await en.arrayBuffer()).byteLength,
              missing.status];)");
    ASSERT_TRUE(fetched) << fetched.error();
    // The result is the compact JSON array the script returns.
    EXPECT_EQ(*fetched, "[200,\"application/json\"," +
                            std::to_string(dictionary_bytes(Language::English).size()) + ",404]");

    // Leaving the scheme and opening windows are refused; the page stays.
    ASSERT_TRUE(run_js(shell, "main", "location.href = 'data:text/html,elsewhere'; return 1;"));
    ASSERT_TRUE(run_js(shell, "main", "location.href = 'http://127.0.0.1:9/'; return 1;"));
    // A refused window.open returns null to the page.
    auto opened = run_js(shell, "main", "return window.open('bridge.html') === null;");
    EXPECT_EQ(*opened, "true");
    // The condition never holds, so this only runs the loop for 300 ms to let the refused
    // navigations settle; its result is ignored on purpose.
    spin_until([] { return false; }, 300ms);
    // The page is still the one loaded from the scheme.
    EXPECT_EQ(*run_js(shell, "main", "return location.href;"),
              R"("mirvel://localhost/bridge.html")");
    // No window was created with the page name as its label.
    EXPECT_FALSE(shell.has_window("bridge.html"));
    bool refused = false;
    // At least one logged line must mention a refusal.
    for (const auto& line : log_) refused |= line.find("refused") != std::string::npos;
    EXPECT_TRUE(refused);
  });
}

// The page asks for settings through get_settings, gets "el", and marks the root element with
// i18n-ready once its texts are filled.
TEST_F(ShellGui, RealPagesFillTheirTextsInTheLanguageOfTheSettings) {
  setup_ = [](GtkShell& shell) {
    shell.set_command_handler([](const CommandCall& call, Responder responder) {
      // Every other command is reported unknown.
      if (call.name != "get_settings") return false;
      responder.resolve(R"({"ui_language":"el"})");
      return true;
    });
  };
  with_shell([&](GtkShell& shell) {
    open(shell, page_window("main", "index.html"));
    ASSERT_TRUE(
        page_holds(shell, "main", "document.documentElement.classList.contains('i18n-ready')"));
    EXPECT_EQ(*run_js(shell, "main", "return document.documentElement.lang;"), "\"el\"");
    auto text =
        run_js(shell, "main",
               "return document.querySelector('[data-i18n=\"nav.settings\"]').textContent;");
    ASSERT_TRUE(text);
    // The expected text comes from the same translation table the program uses, wrapped in quotes
    // as a JSON string.
    EXPECT_EQ(*text, "\"" + translate(Language::Greek, "nav.settings") + "\"");
  });
}

// Checks monitor reporting and the overlay window's switches: hidden with a handle, click-through,
// resize, move, no focus, and a duplicate label.
TEST_F(ShellGui, OverlayStyleWindowAndMonitors) {
  with_shell([&](GtkShell& shell) {
    auto monitors = shell.monitors();
    ASSERT_FALSE(monitors.empty());
    auto primary = shell.primary_monitor();
    ASSERT_TRUE(primary);
    // The expected screen is 1280 by 800 at scale 1, which the position checks below depend on.
    EXPECT_EQ(primary->rect, (PhysicalRect{0, 0, 1280, 800}));
    EXPECT_EQ(primary->scale, 1.0);

    WindowConfig overlay = overlay_window("bridge.html", {320, 64});
    open(shell, overlay);
    EXPECT_EQ(*shell.is_visible("overlay"), false);
    // The native handle exists before the first show, so shaping and positioning can happen while
    // the window is still hidden.
    EXPECT_NE(*shell.native_handle("overlay"), 0u);  // hidden, yet it has its handle
    // Makes the window click-through; the call must succeed even before the window is shown.
    ASSERT_TRUE(shell.set_ignore_cursor_events("overlay", true));
    ASSERT_TRUE(shell.set_size("overlay", {400, 64}));
    ASSERT_TRUE(shell.set_position("overlay", {440, 636}));
    ASSERT_TRUE(shell.show("overlay"));
    EXPECT_EQ(*shell.is_visible("overlay"), true);
    // focus fails because the window was built with focus off.
    EXPECT_FALSE(shell.focus("overlay"));  // it never takes the focus
    PhysicalRect rect;
    // The window manager applies size and position asynchronously, so outer_rect is polled; on
    // failure the message prints the last rectangle seen.
    EXPECT_TRUE(spin_until([&] {
      auto r = shell.outer_rect("overlay");
      if (r) rect = *r;
      return r && *r == PhysicalRect{440, 636, 400, 64};
    })) << rect.x
        << "," << rect.y << " " << rect.width << "x" << rect.height;
    ASSERT_TRUE(shell.hide("overlay"));
    EXPECT_EQ(*shell.is_visible("overlay"), false);
    // The label is still taken while the window exists hidden, so a second create fails.
    EXPECT_FALSE(shell.create_window(overlay));  // the label is taken
  });
}

// --- whole programs ------------------------------------------------------------------------

struct Child {
  // -1 means no process, or one that has already been reaped.
  pid_t pid = -1;
  // Read end of the pipe that carries the child's standard output.
  int out = -1;
  // Bytes already read that follow the last returned line.
  std::string buffer;

  // The pipe is close-on-exec, and only the dup2 onto descriptor 1 carries its write end into the
  // child; standard error is inherited. The parent closes its write end, so reads reach EOF once
  // the child exits. argv[0] is used as the program path, and extra env entries are appended after
  // a copy of environ. Spawn failures are recorded as test failures, not thrown.
  static Child start(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
    Child child;
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    child.out = fds[0];
    return child;
  }

  // The next line of its standard output, or none at the end or after `timeout`.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string text = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return text;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{out, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return {};
      buffer.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Its exit code, or none when it did not end within `timeout` (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // Clearing pid keeps the destructor from signalling a reaped process.
        pid = -1;
        return {};
      }
      std::this_thread::sleep_for(10ms);
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // A child still running at the end of its scope is killed and reaped, so a failed assertion
  // leaves no stray process.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

// The first instance prints "ready" once it is running. The second, with the same identifier,
// hands its trailing arguments to the first and exits 0. The first reports them and, because of
// --exit-on-second-instance, ends.
TEST(ShellProgram, ASecondInstanceSignalsTheFirstAndEnds) {
  // The process id keeps the identifier apart from other runs sharing the session.
  const std::string id = "com.tallowmere.gui-test-" + std::to_string(::getpid());
  Child first =
      Child::start({kWindowProgram.string(), "--identifier", id, "--root", kFixtures.string(),
                    "--page", "bridge.html", "--exit-on-second-instance"});
  ASSERT_EQ(first.line(), "ready");

  Child second = Child::start({kWindowProgram.string(), "--identifier", id, "--root",
                               kFixtures.string(), "--page", "bridge.html", "from", "second"});
  EXPECT_EQ(second.wait(60s), 0);
  // The second's pipe is at EOF by now, so an empty result shows it never printed "ready".
  EXPECT_EQ(second.line(5s), std::nullopt);  // it never got as far as its event loop

  EXPECT_EQ(first.line(), "second instance: from second");
  EXPECT_EQ(first.wait(), 0);
}

// A script given in MIRVEL_TEST_SCRIPT must print its result on a MIRVEL_TEST_RESULT line, and
// MIRVEL_TEST_SNAPSHOT must produce a PNG of the window's page.
TEST(ShellProgram, TestSwitchesPrintTheScriptsResultAndWriteASnapshot) {
  fs::create_directories(kOutputDir);
  fs::path png = kOutputDir / "index-el.png";
  // An old picture is removed so the checks only see what this run writes.
  fs::remove(png);
  // Polls every 20 ms for i18n-ready, then returns the title and language as a JSON array.
  const std::string wait_ready = R"(
    await new Promise(resolve => {
      const check = () => document.documentElement.classList.contains('i18n-ready')
        ? resolve() : setTimeout(check, 20);
      check();
    });
    return [document.title, document.documentElement.lang];)";
  // Hidden, as the main window is at start: its page is drawn all the same.
  Child child = Child::start(
      {kWindowProgram.string(), "--identifier",
       "com.tallowmere.gui-snap-" + std::to_string(::getpid()), "--language", "el", "--hidden"},
      {"MIRVEL_TEST_SCRIPT=" + wait_ready, "MIRVEL_TEST_SNAPSHOT=" + png.string()});
  ASSERT_EQ(child.line(), "ready");
  // The result follows the prefix as compact JSON.
  EXPECT_EQ(child.line(), R"(MIRVEL_TEST_RESULT ["Mirvel","el"])");
  EXPECT_EQ(child.wait(), 0);

  // A PNG of the window's page: its signature, then the size in the header chunk.
  std::string bytes = read_file(png);
  // 24 bytes cover the 8-byte signature, the chunk length and type (4 each), then width and height
  // (4 each).
  ASSERT_GT(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Reads an unsigned big-endian 32-bit number; the header's width sits at byte 16 and its height
  // at byte 20.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(bytes[at]) << 24) |
           (static_cast<unsigned char>(bytes[at + 1]) << 16) |
           (static_cast<unsigned char>(bytes[at + 2]) << 8) |
           static_cast<unsigned char>(bytes[at + 3]);
  };
  EXPECT_EQ(be32(16), 640u);
  // The width is checked exactly, the height only as a lower bound.
  EXPECT_GE(be32(20), 480u);
}

// A script that throws produces a MIRVEL_TEST_ERROR line carrying the message, and exit code 1.
TEST(ShellProgram, AFailingTestScriptEndsWithAnError) {
  Child child = Child::start({kWindowProgram.string(), "--identifier",
                              "com.tallowmere.gui-fail-" + std::to_string(::getpid()), "--root",
                              kFixtures.string(), "--page", "bridge.html"},
                             {"MIRVEL_TEST_SCRIPT=throw new Error('broken on purpose');"});
  ASSERT_EQ(child.line(), "ready");
  auto line = child.line();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("MIRVEL_TEST_ERROR script: ")) << *line;
  EXPECT_NE(line->find("broken on purpose"), std::string::npos) << *line;
  EXPECT_EQ(child.wait(), 1);
}

// --- a transparent window with and without a compositing manager --------------------------

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// What the screen shows at one point (the root window's picture, as a person sees it).
Rgb screen_pixel(int x, int y) {
  GdkPixbuf* pixel = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (!pixel) return {-1, -1, -1};
  const guchar* p = gdk_pixbuf_get_pixels(pixel);
  Rgb rgb{p[0], p[1], p[2]};
  g_object_unref(pixel);
  return rgb;
}

// One row of the screen, from x on, as bytes (three to a pixel).
std::string screen_row(int x, int y, int width) {
  // The pixbuf may carry an alpha channel, so pixels are stepped by the channel count and three
  // bytes are kept from each. Failure yields an empty string.
  GdkPixbuf* row = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, 1);
  if (!row) return {};
  const int channels = gdk_pixbuf_get_n_channels(row);
  const guchar* p = gdk_pixbuf_get_pixels(row);
  std::string bytes;
  for (int i = 0; i < width; ++i) bytes.append(reinterpret_cast<const char*>(p + i * channels), 3);
  g_object_unref(row);
  return bytes;
}

// A tolerance of 12 per channel absorbs rounding and antialiasing; for example (40,44,50) is near
// graphite (31,35,40), with differences of 9, 9 and 10.
bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 12 && std::abs(a.g - b.g) <= 12 && std::abs(a.b - b.b) <= 12;
}

// Writes the given screen area as a PNG and reports whether the save succeeded.
bool save_screen(const fs::path& png, const PhysicalRect& area) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y,
                                               area.width, area.height);
  if (!shot) return false;
  const bool saved = gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return saved;
}

// The window's bounding shape as the X server holds it: whether it is cut, and to what.
struct BoundingShape {
  // Whether the X server holds a bounding shape for the window at all.
  bool shaped = false;
  // Bounding box of the shape, relative to the window.
  PhysicalRect extents;
  // Width of the topmost shape rectangle; it is narrower than the extents when the corners are
  // rounded.
  int first_row_width = 0;
};

// Asks the SHAPE extension for the bounding shape's flag and extents, then scans its rectangles
// for the one with the smallest y. On a tie the earlier rectangle wins, because the comparison is
// strict.
BoundingShape bounding_shape(std::uint64_t xid) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  int bounding = False;
  int clip = False;
  int x = 0, y = 0, cx = 0, cy = 0;
  unsigned w = 0, h = 0, cw = 0, ch = 0;
  XShapeQueryExtents(display, static_cast<Window>(xid), &bounding, &x, &y, &w, &h, &clip, &cx, &cy,
                     &cw, &ch);
  BoundingShape shape{bounding != 0, {x, y, static_cast<int>(w), static_cast<int>(h)}, 0};
  int count = 0;
  int ordering = 0;
  XRectangle* rects =
      XShapeGetRectangles(display, static_cast<Window>(xid), ShapeBounding, &count, &ordering);
  int top = INT32_MAX;
  for (int i = 0; i < count; ++i) {
    if (rects[i].y < top) {
      top = rects[i].y;
      shape.first_row_width = rects[i].width;
    }
  }
  if (rects) XFree(rects);
  return shape;
}

// Without a compositing manager the clear parts of the pill's window would show black: the
// window is cut to the pill, so the desktop shows around it. With one, the window keeps its
// shape and the desktop shows through. Pictures of both go under the build folder.
TEST_F(ShellGui, ATransparentWindowShowsOnlyWhatItPaintsWithAndWithoutACompositor) {
  // The compositing manager binary is required, and the assertion message says which package
  // provides it.
  const fs::path compositor = "/usr/bin/xcompmgr";
  ASSERT_TRUE(fs::exists(compositor)) << "xcompmgr is missing (Debian package xcompmgr)";
  fs::create_directories(kOutputDir);
  with_shell([&](GtkShell& shell) {
    // A light desktop, so that a black box would show. It is a wallpaper pixmap named by
    // _XROOTPMAP_ID, as desktops publish it: a compositing manager paints that behind the
    // windows, and without one its own grey.
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    // An 8 by 8 pixmap filled with one colour is tiled as the root background and published under
    // _XROOTPMAP_ID, as one 32-bit item holding the pixmap id. The fill pixel carries the same
    // three components as desktop below.
    const Window root = DefaultRootWindow(display);
    const int depth = DefaultDepth(display, DefaultScreen(display));
    Pixmap wallpaper = XCreatePixmap(display, root, 8, 8, static_cast<unsigned>(depth));
    GC gc = XCreateGC(display, wallpaper, 0, nullptr);
    XSetForeground(display, gc, 0xd8d4cc);
    XFillRectangle(display, wallpaper, gc, 0, 0, 8, 8);
    XFreeGC(display, gc);
    XChangeProperty(display, root, XInternAtom(display, "_XROOTPMAP_ID", False), XA_PIXMAP, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&wallpaper), 1);
    XSetWindowBackgroundPixmap(display, root, wallpaper);
    // Repaints the root with its new background so the screen shows it at once.
    XClearWindow(display, root);
    XFlush(display);
    const Rgb desktop{0xd8, 0xd4, 0xcc};

    // The window spans x 220 to 1060 and y 600 to 664 on the screen.
    open(shell, overlay_window("overlay.html", {840, 64}));
    ASSERT_TRUE(shell.set_position("overlay", {220, 600}));
    ASSERT_TRUE(shell.show("overlay"));
    // Waits until the page has drawn its bar spans, so the event below reaches a page that is
    // ready for it.
    ASSERT_TRUE(page_holds(shell, "overlay", "document.querySelectorAll('#bars span').length"));
    const std::string error =
        "Η μεταγραφή από το OpenAI απέτυχε (503 Service Unavailable): δοκίμασε ξανά.";
    // A long error text makes the pill wide; the page lays it out before its rectangle is read.
    shell.emit_to("overlay", "overlay-state",
                  nlohmann::json{{"state", "error"}, {"text", error}}.dump());
    ASSERT_TRUE(page_holds(shell, "overlay", "document.getElementById('label').textContent"));
    // CSS pixels of the pill inside the window, rounded; at scale 1 they are window pixels.
    auto rect = run_js(shell, "overlay", R"(const r = document.getElementById('pill')
      .getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round);)");
    ASSERT_TRUE(rect) << rect.error();
    auto r = nlohmann::json::parse(*rect);
    // The 24-pixel radius is what makes the first shape row shorter.
    const RoundedRect pill{{r[0], r[1], r[2], r[3]}, 24};
    ASSERT_TRUE(shell.set_painted_shape("overlay", pill));
    const std::uint64_t xid = *shell.native_handle("overlay");
    GdkScreen* screen = gdk_screen_get_default();

    // The window's corner, outside the pill, and the pill's middle, on the screen.
    const int corner_x = 220 + 2;
    const int corner_y = 600 + 2;
    const int middle_x = 220 + pill.rect.x + pill.rect.width / 2;
    // Horizontal centre of the pill, four pixels below its top edge.
    const int middle_y = 600 + pill.rect.y + 4;
    // The colour the pill is expected to paint.
    const Rgb graphite{31, 35, 40};
    // The window with a 20-pixel margin on every side: 220 - 20 = 200 and 840 + 40 = 880, and
    // likewise vertically.
    const PhysicalRect area{200, 580, 880, 104};

    // The shape test below only means something while no compositor is running yet.
    ASSERT_FALSE(gdk_screen_is_composited(screen));
    BoundingShape cut = bounding_shape(xid);
    EXPECT_TRUE(cut.shaped);
    EXPECT_EQ(cut.extents, pill.rect);
    // With a 24-pixel radius, the top row is shorter than the full width by more than 20 pixels.
    EXPECT_LT(cut.first_row_width, pill.rect.width - 20);  // the round end
    // The desktop around the pill, and the pill itself, show on the screen.
    auto only_the_pill_shows = [&]() -> ::testing::AssertionResult {
      Rgb at_corner, at_middle;
      // The corner must show the desktop, and both the middle and a point 40 pixels into the pill
      // must show graphite, since the page repaints a moment after shaping.
      if (spin_until([&] {
            at_corner = screen_pixel(corner_x, corner_y);
            at_middle = screen_pixel(middle_x, middle_y);
            // The page paints the wide pill a moment after the shape is set: its left part too.
            const Rgb left = screen_pixel(220 + pill.rect.x + 40, middle_y);
            return near(at_corner, desktop) && near(at_middle, graphite) && near(left, graphite);
          })) {
        return ::testing::AssertionSuccess();
      }
      return ::testing::AssertionFailure()
             << "corner " << at_corner.r << "," << at_corner.g << "," << at_corner.b << " middle "
             << at_middle.r << "," << at_middle.g << "," << at_middle.b;
    };
    EXPECT_TRUE(only_the_pill_shows());
    EXPECT_TRUE(save_screen(kOutputDir / "pill-without-compositor.png", area));

    {
      // Scoped, so its destructor kills the manager if an assertion leaves early.
      Child manager = Child::start({compositor.string()});
      ASSERT_TRUE(spin_until([&] { return gdk_screen_is_composited(screen); }));
      // Once composited, the window drops its cut and relies on transparency instead.
      EXPECT_FALSE(bounding_shape(xid).shaped);
      EXPECT_TRUE(only_the_pill_shows());
      EXPECT_TRUE(save_screen(kOutputDir / "pill-with-compositor.png", area));
      ::kill(manager.pid, SIGTERM);
      EXPECT_TRUE(manager.wait().has_value());
    }
    // The compositor gone, the window is cut again.
    ASSERT_TRUE(spin_until([&] { return !gdk_screen_is_composited(screen); }));
    EXPECT_TRUE(bounding_shape(xid).shaped);

    // The same error in English, for the picture of both languages. The screen shows it once
    // the row through the text no longer holds the Greek one.
    const int text_y = 600 + pill.rect.y + pill.rect.height / 2;
    // The Greek rendering of the row is captured so the English one can be told apart.
    const std::string greek_row = screen_row(area.x, text_y, area.width);
    const std::string english = "OpenAI transcription failed (503 Service Unavailable): try again.";
    shell.emit_to("overlay", "overlay-state",
                  nlohmann::json{{"state", "error"}, {"text", english}}.dump());
    ASSERT_TRUE(page_holds(shell, "overlay",
                           "document.getElementById('label').textContent.startsWith('OpenAI')"));
    rect = run_js(shell, "overlay", R"(const r = document.getElementById('pill')
      .getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round);)");
    ASSERT_TRUE(rect) << rect.error();
    r = nlohmann::json::parse(*rect);
    const RoundedRect english_pill{{r[0], r[1], r[2], r[3]}, 24};
    ASSERT_TRUE(shell.set_painted_shape("overlay", english_pill));
    // The window's cut follows the new pill rectangle asynchronously.
    EXPECT_TRUE(spin_until([&] { return bounding_shape(xid).extents == english_pill.rect; }));
    EXPECT_TRUE(spin_until([&] {
      const int y = 600 + english_pill.rect.y + 4;
      const int inside = 220 + english_pill.rect.x + 30;
      // A byte offset into the row, three bytes to a pixel: with pill.rect.x 0, inside is 250, so
      // from is (250 - 200) * 3 = 150. The slice leaves 30 pixels out at each end of the pill.
      const std::size_t from = static_cast<std::size_t>(inside - area.x) * 3;
      const std::size_t length = static_cast<std::size_t>(english_pill.rect.width - 60) * 3;
      return near(screen_pixel(inside, y), graphite) &&
             screen_row(area.x, text_y, area.width)
                     .compare(from, length, greek_row, from, length) != 0;
    }));
    EXPECT_TRUE(save_screen(kOutputDir / "pill-error-en.png", area));
    // Prints the paths of the three pictures for whoever runs the tests.
    std::cout << "picture: " << (kOutputDir / "pill-without-compositor.png").string()
              << "\npicture: " << (kOutputDir / "pill-with-compositor.png").string()
              << "\npicture: " << (kOutputDir / "pill-error-en.png").string() << "\n";
  });
}

}  // namespace
}  // namespace mirvel::platform

// googletest owns the registered environment and runs its SetUp before the first test and its
// TearDown after the last.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new mirvel::platform::ShellEnvironment);
  return RUN_ALL_TESTS();
}
