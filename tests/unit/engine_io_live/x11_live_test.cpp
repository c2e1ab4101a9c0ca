/*
 * Live tests that drive a real X server. TestClient is the test's own X client: it types keys
 * either through the server's keyboard device or through XTest, owns windows that record the key
 * presses they receive, and asks the window manager to activate them. The keyboard hook,
 * foreground inspection, focus classifier, text insertion and clipboard are then checked against
 * what those windows and separate clipboard readers observe. PasteDesk bundles one server that has
 * a window manager, the client, and three clipboard connections: one handed to insertion, one
 * acting as the user, and one that only reads. Helper programs run as children and write their
 * window id to a log that the tests poll. ClipboardManagerStandIn answers SAVE_TARGETS on its own
 * thread, so the hand-over at exit can be tested with a responsive, a hung and an absent manager.
 */
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "core/focus/focus_target.h"
#include "core/hotkey/hotkey_hook.h"
#include "core/insertion/insertion.h"
#include "live_env.h"
#include "platform/linux/atspi/atspi_accessibility.h"
#include "platform/linux/proc_info/linux_processes.h"
#include "platform/linux/x11/x11_common.h"
#include "platform/linux/x11/x11_desktop.h"

namespace mirvel {
namespace {

using namespace std::chrono_literals;
using platform::Selection;
using platform::x11::Connection;
using test::wait_until;

// Lets std::unique_ptr own replies and events that xcb allocates with malloc, so they are released
// with free rather than delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// X keysyms. They are turned into keycodes through the loaded KeyMap whenever a key is sent.
constexpr std::uint32_t kShiftR = 0xffe2, kEscape = 0xff1b, kControlL = 0xffe3, kV = 0x76,
                        kA = 0x61;

// A client of the test's own: types keys as a person would (through the Xvfb keyboard)
// or as a program would (through XTest), and owns windows that record what they get.
class TestClient {
 public:
  // Opens its own connection. If that fails, or no suitable keyboard device is found, conn_ or
  // keyboard_ stays empty and ok() reports false, so tests must check ok() before calling anything
  // else.
  explicit TestClient(const std::string& display) {
    auto c = Connection::open(display);
    if (!c) return;
    conn_ = std::make_unique<Connection>(std::move(*c));
    keymap_ = platform::x11::KeyMap::load(*conn_);
    // typed() builds device key events relative to the XInput extension's first event code; the
    // code is 0 when the extension is absent.
    const auto* xi = xcb_get_extension_data(conn_->get(), &xcb_input_id);
    xi_first_event_ = xi ? xi->first_event : 0;
    std::unique_ptr<xcb_input_xi_query_device_reply_t, FreeDeleter> reply(
        xcb_input_xi_query_device_reply(
            conn_->get(), xcb_input_xi_query_device(conn_->get(), XCB_INPUT_DEVICE_ALL), nullptr));
    // Keeps the slave keyboard whose name lacks "XTEST", i.e. the server's own keyboard rather
    // than the XTest device; if several qualify, the last one listed wins.
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem;
         xcb_input_xi_device_info_next(&it)) {
      const std::string name(xcb_input_xi_device_info_name(it.data), it.data->name_len);
      if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD &&
          name.find("XTEST") == std::string::npos) {
        keyboard_ = it.data->deviceid;
      }
    }
  }

  bool ok() const { return conn_ && keyboard_ != 0; }
  const Connection& conn() const { return *conn_; }
  // Takes the first keycode mapped to the keysym, so the keysym must be present in the keymap.
  xcb_keycode_t keycode(std::uint32_t keysym) const { return keymap_.keycodes(keysym).front(); }

  // A key of the physical keyboard (the Xvfb keyboard device).
  void typed(std::uint32_t keysym, bool press) {
    // Sending a device event with keyboard_ as the device makes the press look as if it came from
    // the physical keyboard, which is what separates typed() from injected().
    const std::uint8_t type = xi_first_event_ + (press ? 1 : 2);  // DeviceKeyPress/Release
    xcb_test_fake_input(conn_->get(), type, keycode(keysym), XCB_CURRENT_TIME, conn_->root(), 0, 0,
                        keyboard_);
    // Syncing after each event makes the server process it before the next one is sent, so the
    // hook sees presses in the order the test issues them.
    conn_->sync();
  }
  void tap(std::uint32_t keysym) {
    typed(keysym, true);
    typed(keysym, false);
  }
  // A key simulated through XTest.
  void injected(std::uint32_t keysym, bool press) {
    // Core key events with no device id are attributed to the XTest device.
    xcb_test_fake_input(conn_->get(), press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode(keysym),
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    conn_->sync();
  }

  xcb_window_t window(const std::string& title, bool focus) {
    xcb_connection_t* c = conn_->get();
    const xcb_window_t w = xcb_generate_id(c);
    // Selecting KeyPress on the window is what lets key_presses() observe what reached it.
    const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, conn_->root(), 10, 10, 400, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &mask);
    // sizeof counts the terminating NUL, so both the instance string and the class string go out
    // NUL-terminated, instance first, as WM_CLASS lays them out.
    const char wm_class[] = "mirvel-test\0MirvelTest";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof wm_class, wm_class);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, conn_->atom("_NET_WM_NAME"),
                        conn_->atom("UTF8_STRING"), 8, static_cast<std::uint32_t>(title.size()),
                        title.data());
    // The pid of this test process, which window_info() is expected to report back for this
    // window.
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, conn_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL,
                        32, 1, &pid);
    // WM_HINTS with the input hint: the window takes the keyboard focus.
    const std::uint32_t hints[9] = {1, 1, 0, 0, 0, 0, 0, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9,
                        hints);
    xcb_map_window(c, w);
    conn_->sync();
    if (focus) {
      // SetInputFocus fails on a window that is not yet viewable, so focusing waits until the map
      // has taken effect; the result of the wait is not checked.
      wait_until([&] { return viewable(w); }, 20s);
      xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
      conn_->sync();
    }
    return w;
  }

  // Asks the window manager to bring the window to the front, as a task bar would.
  void activate(xcb_window_t w) {
    // An EWMH _NET_ACTIVE_WINDOW client message. It is sent to the root with the substructure
    // masks so that the window manager, which listens for substructure redirects there, receives
    // it.
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = w;
    m.type = conn_->atom("_NET_ACTIVE_WINDOW");
    m.data.data32[0] = 2;  // the request comes from a pager
    m.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn_->get(), 0, conn_->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&m));
    conn_->sync();
  }

  // Queries the server on each call; a failed query counts as not viewable.
  bool viewable(xcb_window_t w) {
    std::unique_ptr<xcb_get_window_attributes_reply_t, FreeDeleter> a(
        xcb_get_window_attributes_reply(conn_->get(), xcb_get_window_attributes(conn_->get(), w),
                                        nullptr));
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  struct Key {
    xcb_keycode_t keycode;
    std::uint16_t state;
  };
  // Key presses that reached the test's windows since the last call.
  std::vector<Key> key_presses() {
    std::vector<Key> out;
    // Drains every queued event without blocking and discards everything except key presses, so a
    // later call sees only what arrived afterwards.
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_->get())) {
      std::unique_ptr<xcb_generic_event_t, FreeDeleter> owned(e);
      // The high bit of response_type marks events sent with SendEvent; masking it off counts
      // those key presses too.
      if ((e->response_type & 0x7f) == XCB_KEY_PRESS) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        out.push_back({k->detail, k->state});
      }
    }
    return out;
  }

 private:
  std::unique_ptr<Connection> conn_;
  platform::x11::KeyMap keymap_;
  std::uint8_t xi_first_event_ = 0;
  xcb_input_device_id_t keyboard_ = 0;
};

// Collects up to `want` events before one shared deadline and stops early on the first status that
// is not an event. Tests ask for one more event than they expect. For example, asking for 3 when
// only Press and Release come returns those two, and the comparison fails if a third one turns up.
std::vector<hotkey::HotkeyEvent> events_within(hotkey::HotkeyReceiver& receiver, std::size_t want,
                                               std::chrono::milliseconds limit) {
  std::vector<hotkey::HotkeyEvent> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < want) {
    const auto r = receiver.recv_until(deadline);
    if (r.status != hotkey::HotkeyReceiver::Status::Event) break;
    out.push_back(r.event);
  }
  return out;
}

using HE = hotkey::HotkeyEvent;

// Injected presses alone produce no event. A typed Right Shift hold gives Press and Release even
// with an injected Ctrl+V inside it, and hotkey_down() is false afterwards. A typed 'a' during a
// second hold turns that hold into Press then OtherKey, and the release that follows adds nothing
// within the limit.
TEST(X11Hook, InjectedPressesChangeNoHookStateAndTypedOnesDo) {
  test::XServer x(false);
  ASSERT_TRUE(x.ok());
  TestClient client(x.display());
  ASSERT_TRUE(client.ok());
  hotkey::HotkeyHook hook;
  platform::X11KeyboardHook xhook(x.display());
  auto channel = hotkey::make_hotkey_channel();
  ASSERT_TRUE(hook.start(161, channel.sender, xhook));

  // Simulated Right Shift, and a simulated Ctrl+V during a typed hold: none of it counts.
  client.injected(kShiftR, true);
  client.injected(kShiftR, false);
  client.typed(kShiftR, true);
  client.injected(kControlL, true);
  client.injected(kV, true);
  client.injected(kV, false);
  client.injected(kControlL, false);
  client.typed(kShiftR, false);
  // Three events are asked for and two expected, so the injected Right Shift before the hold and
  // the injected Ctrl+V inside it must add nothing.
  EXPECT_EQ(events_within(channel.receiver, 3, 700ms), (std::vector<HE>{HE::Press, HE::Release}));
  EXPECT_FALSE(hook.hotkey_down());

  // A typed key during a hold is another key.
  client.typed(kShiftR, true);
  client.tap(kA);
  client.typed(kShiftR, false);
  EXPECT_EQ(events_within(channel.receiver, 3, 700ms), (std::vector<HE>{HE::Press, HE::OtherKey}));
}

TEST(X11Hook, ArmedEscIsWithheldFromTheFocusedWindowOnce) {
  test::XServer x(false);
  ASSERT_TRUE(x.ok());
  TestClient client(x.display());
  ASSERT_TRUE(client.ok());
  // A focused window of the test's own, which records the keys that reach it.
  client.window("esc target", true);
  hotkey::HotkeyHook hook;
  platform::X11KeyboardHook xhook(x.display());
  auto channel = hotkey::make_hotkey_channel();
  ASSERT_TRUE(hook.start(161, channel.sender, xhook));
  const xcb_keycode_t esc = client.keycode(kEscape);

  // Not armed: Esc reaches the window.
  client.tap(kEscape);
  // Each poll drains key_presses(), so earlier key presses are consumed here and do not show up in
  // later checks.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& k : client.key_presses()) {
      if (k.keycode == esc) return true;
    }
    return false;
  }));

  // The hook has seen every key before a hotkey tap once that tap comes through.
  client.tap(kShiftR);
  ASSERT_EQ(events_within(channel.receiver, 2, 1500ms), (std::vector<HE>{HE::Press, HE::Release}));

  // Arming takes effect asynchronously, so the test waits for the grab before typing; an Esc typed
  // earlier would reach the window.
  hook.set_esc_armed(true);
  ASSERT_TRUE(wait_until([&] { return xhook.escape_grabbed(); }));
  client.typed(kEscape, true);
  client.typed(kEscape, true);  // a repeat
  client.typed(kEscape, false);
  // Two events are asked for and one expected, so the repeated press must not produce a second
  // Escape event.
  EXPECT_EQ(events_within(channel.receiver, 2, 1500ms), (std::vector<HE>{HE::Escape}));
  // The grab is dropped after a single Esc, which is what limits the withholding to one press.
  ASSERT_TRUE(wait_until([&] { return !xhook.escape_grabbed(); }));
  // Syncing first means any Esc the server delivered to the window is already queued when
  // key_presses() drains it.
  client.conn().sync();
  for (const auto& k : client.key_presses()) EXPECT_NE(k.keycode, esc) << "armed Esc leaked";

  // The next press reaches the window again.
  client.tap(kEscape);
  EXPECT_TRUE(wait_until([&] {
    for (const auto& k : client.key_presses()) {
      if (k.keycode == esc) return true;
    }
    return false;
  }));
}

// A desktop with a window manager, Mirvel's X11 pieces and a user with a clipboard.
struct PasteDesk {
  // Member order matters: x is declared first so that the server exists before the members below
  // open connections to x.display().
  test::XServer x{true};
  std::unique_ptr<TestClient> client;
  platform::X11Foreground foreground{x.display()};
  platform::X11KeyInjector injector{x.display()};
  // Held by shared_ptr and passed that way in platform(), while foreground and injector go as raw
  // pointers; tests also read its sequence numbers directly.
  std::shared_ptr<platform::X11Clipboard> mirvel =
      std::make_shared<platform::X11Clipboard>(x.display());
  // user sets clipboard contents the way a person would; reader is a separate connection used only
  // to read, both the user's text and what insertion leaves behind.
  platform::X11Clipboard user{x.display()};
  platform::X11Clipboard reader{x.display()};

  PasteDesk() {
    // The client is created only once the server runs; ok() then checks the client as well.
    if (x.ok()) client = std::make_unique<TestClient>(x.display());
  }
  bool ok() const {
    // Each clipboard reports a startup problem as a non-empty string, so all three must be empty.
    return x.ok() && client && client->ok() && mirvel->startup_error().empty() &&
           user.startup_error().empty() && reader.startup_error().empty();
  }
  insertion::InsertionPlatform platform() {
    return {&foreground, mirvel, &injector, nullptr, nullptr};
  }
  // Turns both a failed read (outer optional empty) and an empty selection (inner optional empty)
  // into nullopt, so callers can compare against plain strings.
  std::optional<std::string> clipboard_text(Selection s = Selection::Clipboard) {
    auto text = reader.read_text(s);
    return text ? *text : std::nullopt;
  }
  // Maps the window without focusing it. Then, on each poll, it asks the window manager to
  // activate the window until foreground reports it. The caller checks the outcome, since the
  // result of the wait is ignored here.
  xcb_window_t front_window(const std::string& title) {
    const xcb_window_t w = client->window(title, false);
    // A window manager that is still starting up may not focus a new window by itself.
    wait_until([&] {
      if (foreground.foreground_window() == w) return true;
      client->activate(w);
      return foreground.foreground_window() == w;
    });
    return w;
  }
};

// window_info is expected to return the class part of WM_CLASS, the _NET_WM_NAME title unchanged,
// and this process's pid.
TEST(X11Desktop, ForegroundWindowIsDescribedAndClassified) {
  PasteDesk desk;
  ASSERT_TRUE(desk.ok());
  // The non-ASCII letters and the em dash check that the title comes back as UTF-8 without loss.
  const std::string title = "Υπαγόρευση — target";
  const xcb_window_t w = desk.front_window(title);
  ASSERT_EQ(desk.foreground.foreground_window(), w);
  const auto info = desk.foreground.window_info(w);
  EXPECT_EQ(info.window_class, "MirvelTest");
  EXPECT_EQ(info.title, title);
  EXPECT_EQ(info.pid, ::getpid());

  platform::LinuxProcesses processes;
  focus::FocusPlatform p{&desk.foreground, &processes, nullptr, nullptr, nullptr};
  // The rule names the test binary with a ".exe" suffix, yet the exe is expected back without it
  // and the reason is expected to be "app rule", with the window classified as Text.
  auto classifier = focus::new_focus_classifier(p, {"mirvel_engine_io_live_tests.exe"});
  const auto t = classifier.classify_focus_target();
  EXPECT_EQ(t.kind, focus::TargetKind::Text);
  EXPECT_EQ(t.reason, "app rule");
  EXPECT_EQ(t.exe, "mirvel_engine_io_live_tests");
  EXPECT_EQ(t.hwnd, w);
  EXPECT_FALSE(t.elevated);
}

// Mirvel as a user without extra rights would run it; the processes as /proc tells them.
class UnelevatedProcesses : public platform::Processes {
 public:
  // Forwards to the /proc-based lookup; only current_process_elevated is fixed.
  platform::ProcessInfo inspect(std::int64_t pid) override { return real_.inspect(pid); }
  // Reports the running process as not elevated whatever its real rights are, so a target's
  // elevation is judged against an ordinary user.
  bool current_process_elevated() override { return false; }

 private:
  platform::LinuxProcesses real_;
};

// The process (of this PID namespace) running `program` whose command line has `argument`.
std::optional<pid_t> process_running(const std::string& program, const std::string& argument) {
  // Walks /proc as this test's PID namespace shows it, so the pids found are numbered as this
  // namespace numbers them, not as a sandbox does.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes; entries such as "self" or "cpuinfo" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A failed readlink yields an empty path, which never equals program, and ec is checked as
    // well. Wrappers such as unshare are passed over because their exe is not the helper.
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) != program || ec) continue;
    std::string cmdline = test::read_file(entry.path() / "cmdline");
    // The NULs between arguments become spaces, so "helper\0Sandboxed\0" reads "helper Sandboxed "
    // and " Sandboxed" matches. The leading space keeps " Sandboxed" from matching inside
    // "Unsandboxed".
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // Returns the first match in directory order.
    if (cmdline.find(" " + argument) != std::string::npos) return std::stoi(name);
  }
  return std::nullopt;
}

// A window of a program in a sandbox names its process by the sandbox's number for it; what
// counts is the process that really owns the window, and in another PID namespace its
// rights are not judged (an unrelated process of this namespace would have been).
TEST(X11Desktop, AWindowIsJudgedByTheProcessThatReallyOwnsIt) {
  // Both tools are required up front, because the sandbox and nobody command prefixes are built
  // from them.
  for (const char* tool : {"unshare", "setpriv"}) {
    ASSERT_TRUE(test::program_exists(tool)) << tool << " is not installed (package util-linux)";
  }
  PasteDesk desk;
  ASSERT_TRUE(desk.ok());
  const std::string helper = MIRVEL_WINDOW_HELPER;
  const bool root = ::geteuid() == 0;
  // As root the helpers run as "nobody": judged as a process here, its windows are elevated.
  std::vector<std::string> as_nobody;
  // Sets uid and gid 65534 with supplementary groups cleared; this prefix is used only when the
  // test runs as root.
  if (root) as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // --fork makes the helper a child inside the new PID namespace, and --kill-child ends it when
  // unshare exits.
  std::vector<std::string> sandbox = {"unshare", "--pid", "--fork", "--kill-child"};
  // A non-root user cannot create a PID namespace alone; mapping root inside a new user namespace
  // gives unshare the right to do so.
  if (!root) sandbox.push_back("--map-root-user");
  // As root, setpriv runs inside unshare, so the sandboxed helper also drops to nobody.
  sandbox.insert(sandbox.end(), as_nobody.begin(), as_nobody.end());
  struct Case {
    std::string name;
    std::vector<std::string> prefix;
    bool elevated;
  };
  // Sandboxed is never expected to be elevated; Unsandboxed is expected to be elevated exactly
  // when the test runs as root, as the check on processes.inspect below requires.
  const std::vector<Case> cases = {
      {"Sandboxed", sandbox, false},
      {"Unsandboxed", as_nobody, root},
  };
  platform::LinuxProcesses processes;
  UnelevatedProcesses unelevated;
  // The classifier uses the unelevated view; processes, the plain LinuxProcesses, is used only to
  // check elevation directly.
  focus::FocusPlatform p{&desk.foreground, &unelevated, nullptr, nullptr, nullptr};
  auto classifier = focus::new_focus_classifier(p, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = c.prefix;
    // The helper's command line ends with the case name, which is what process_running searches
    // for.
    argv.insert(argv.end(), {helper, c.name});
    const auto log = desk.x.folder() / (c.name + ".log");
    test::Child child(argv, desk.x.env(), log);
    xcb_window_t w = 0;
    // The helper writes "window <id>" to its log once its window is mapped; if it never does, the
    // log contents are printed.
    ASSERT_TRUE(wait_until([&] {
      return std::sscanf(test::read_file(log).c_str(), "window %u", &w) == 1;
    })) << test::read_file(log);
    const auto owner = process_running(helper, c.name);
    ASSERT_TRUE(owner);
    // What the window says of itself: its number inside the sandbox.
    const auto said = platform::x11::get_property(desk.client->conn(), w,
                                                  desk.client->conn().atom("_NET_WM_PID"));
    // _NET_WM_PID is a single 32-bit CARDINAL, so exactly 4 bytes are required before copying.
    ASSERT_TRUE(said && said->bytes.size() == 4);
    std::uint32_t said_pid;
    std::memcpy(&said_pid, said->bytes.data(), 4);
    // Inside the sandbox the helper states its pid as its own namespace counts it, which differs
    // from owner; unsandboxed, the two numbers agree.
    EXPECT_EQ(said_pid == static_cast<std::uint32_t>(*owner), c.name == "Unsandboxed");

    // window_info must resolve the real owner, not the pid the window states.
    EXPECT_EQ(desk.foreground.window_info(w).pid, *owner);
    EXPECT_EQ(processes.inspect(*owner).elevation,
              c.elevated ? platform::Elevation::Yes : platform::Elevation::No);
    focus::FocusTarget t;
    // Activation is repeated on each poll until the classifier reports this window, since the
    // window manager may not raise it at once.
    ASSERT_TRUE(wait_until([&] {
      if (desk.foreground.foreground_window() != w) desk.client->activate(w);
      t = classifier.classify_focus_target();
      return t.hwnd == w;
    }));
    EXPECT_EQ(t.exe, "mirvel_window_helper");
    // The helper sets its argument, here the case name, as its WM_CLASS class.
    EXPECT_EQ(t.window_class, c.name);
    EXPECT_EQ(t.elevated, c.elevated);
  }
}

TEST(X11Desktop, WithoutAnAccessibilityBusTheProbeIsUnavailable) {
  PasteDesk desk;
  ASSERT_TRUE(desk.ok());
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const xcb_window_t w = desk.front_window("no accessibility");
  platform::LinuxProcesses processes;
  platform::AtspiAccessibility accessibility;
  focus::FocusPlatform p{&desk.foreground, &processes, &accessibility, nullptr, nullptr};
  auto classifier = focus::new_focus_classifier(p, {});
  const auto t = classifier.classify_focus_target();
  EXPECT_EQ(t.hwnd, w);
  EXPECT_EQ(t.kind, focus::TargetKind::None);
  EXPECT_EQ(t.reason, "focused element not editable");
  EXPECT_EQ(t.uia, "uia unavailable");
}

// A helper's window, once it says which it is.
std::optional<xcb_window_t> helper_window(const std::filesystem::path& log) {
  // Returns nullopt if the log shows no window id within wait_until's default time.
  std::optional<xcb_window_t> found;
  wait_until([&] {
    const std::string text = test::read_file(log);
    // Searches for "window " anywhere in the log rather than only at its start, so output written
    // before the id does not get in the way.
    const auto at = text.find("window ");
    unsigned long id = 0;
    // Parses into an unsigned long with %lu and narrows the result to xcb_window_t afterwards.
    if (at != std::string::npos && std::sscanf(text.c_str() + at, "window %lu", &id) == 1) {
      found = static_cast<xcb_window_t>(id);
    }
    return found.has_value();
  });
  return found;
}

// The accessibility probe against a real accessibility bus: a GTK text field is found, and an
// application that answers slowly costs the probe its budget, not more.
TEST(X11Desktop, TheProbeFindsAGtkTextFieldAndGivesUpOnASlowApplicationInTime) {
  ASSERT_TRUE(test::program_exists("dbus-daemon")) << "dbus-daemon is not installed";
  ASSERT_TRUE(std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
      << "at-spi-bus-launcher is not installed (package at-spi2-core)";
  PasteDesk desk;
  ASSERT_TRUE(desk.ok());
  // A private session bus; its environment is handed to the helpers so they join it.
  test::SessionBus bus(desk.x.folder(), desk.x.env());
  ASSERT_TRUE(bus.ok()) << test::read_file(desk.x.folder() / "dbus.log");
  platform::LinuxProcesses processes;
  platform::AtspiAccessibility accessibility;
  focus::FocusPlatform p{&desk.foreground, &processes, &accessibility, nullptr, nullptr};
  auto classifier = focus::new_focus_classifier(p, {});
  // Brings the window to the front and classifies it (the accessibility library hears of
  // applications that joined the bus through the main context).
  auto classify = [&](xcb_window_t w) {
    // Dispatches every pending GLib source without blocking (may_block is FALSE) until none is
    // left, and only then activates and classifies.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (desk.foreground.foreground_window() != w) desk.client->activate(w);
    return classifier.classify_focus_target();
  };

  const auto entry_log = desk.x.folder() / "entry.log";
  test::Child entry({MIRVEL_A11Y_HELPER, "entry"}, bus.env(), entry_log);
  const auto field = helper_window(entry_log);
  ASSERT_TRUE(field) << test::read_file(entry_log);
  focus::FocusTarget t;
  // Retried until the probe reports the field as "uia edit"; if it never does, the last result is
  // logged.
  EXPECT_TRUE(wait_until([&] {
    t = classify(*field);
    return t.hwnd == *field && t.reason == "uia edit";
  })) << focus::focus_log_line(t);
  EXPECT_EQ(t.kind, focus::TargetKind::Text);
  EXPECT_EQ(t.exe, "mirvel_a11y_helper");

  const auto slow_log = desk.x.folder() / "slow.log";
  test::Child slow({MIRVEL_A11Y_HELPER, "slow"}, bus.env(), slow_log);
  const auto window = helper_window(slow_log);
  ASSERT_TRUE(window) << test::read_file(slow_log);
  // Probing starts only after the slow helper's log contains "embedded".
  ASSERT_TRUE(wait_until([&] {
    return test::read_file(slow_log).find("embedded") != std::string::npos;
  })) << test::read_file(slow_log);
  // Probes until one reaches the slow application (the first may not know it yet).
  auto calls = [&] {
    const std::string text = test::read_file(slow_log);
    std::size_t n = 0;
    // Each search resumes one character past the previous hit; e.g. "call 1 call 2" counts 2.
    for (auto at = text.find("call "); at != std::string::npos; at = text.find("call ", at + 1)) {
      ++n;
    }
    return n;
  };
  // Holds the duration of the last classify, the one that produced the new call.
  std::chrono::steady_clock::duration took{};
  ASSERT_TRUE(wait_until([&] {
    const std::size_t before = calls();
    const auto start = std::chrono::steady_clock::now();
    t = classify(*window);
    took = std::chrono::steady_clock::now() - start;
    // Both conditions must hold: the window was classified and the log grew. So `took` measures a
    // probe that actually waited on the slow application.
    return t.hwnd == *window && calls() > before;
  })) << test::read_file(slow_log);
  // It answers each question after two seconds: the probe stops at its budget and does not
  // know (a generous bound; the budget itself is far smaller).
  EXPECT_EQ(t.uia, "uia unavailable");
  EXPECT_EQ(t.kind, focus::TargetKind::None);
  EXPECT_LT(took, 1900ms) << focus::focus_log_line(t);
}

TEST(X11Desktop, TextIsPastedWithCtrlVAndTheEarlierTextComesBack) {
  PasteDesk desk;
  ASSERT_TRUE(desk.ok());
  const xcb_window_t w = desk.front_window("paste target");
  ASSERT_EQ(desk.foreground.foreground_window(), w);
  ASSERT_TRUE(desk.user.set_text(Selection::Clipboard, "earlier user text", false));
  ASSERT_EQ(desk.clipboard_text(), "earlier user text");

  ASSERT_TRUE(insertion::insert_text(desk.platform(), "dictated κείμενο", w, false));
  // The window sees Ctrl+V and pastes what the clipboard holds.
  const xcb_keycode_t v = desk.client->keycode(kV);
  std::optional<std::string> pasted;
  // The clipboard is read at the moment a Control+V press is seen, so it must still hold the
  // dictated text at that point.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& k : desk.client->key_presses()) {
      if (k.keycode == v && (k.state & XCB_MOD_MASK_CONTROL)) pasted = desk.clipboard_text();
    }
    return pasted.has_value();
  }));
  EXPECT_EQ(pasted, "dictated κείμενο");
  // Afterwards the user's earlier text must come back, within 20s.
  EXPECT_TRUE(wait_until([&] { return desk.clipboard_text() == "earlier user text"; }, 20s));
}

// A copy the user makes after insertion must survive the restore: kRestoreDelay plus a 400ms
// margin later, the clipboard still holds the newer text.
TEST(X11Desktop, CopyWithinTheDelayIsKept) {
  PasteDesk desk;
  ASSERT_TRUE(desk.ok());
  const xcb_window_t w = desk.front_window("paste target");
  ASSERT_TRUE(desk.user.set_text(Selection::Clipboard, "earlier user text", false));
  ASSERT_TRUE(insertion::insert_text(desk.platform(), "dictated", w, false));
  ASSERT_TRUE(desk.user.set_text(Selection::Clipboard, "copied meanwhile", false));
  std::this_thread::sleep_for(insertion::kRestoreDelay + 400ms);
  EXPECT_EQ(desk.clipboard_text(), "copied meanwhile");
}

TEST(X11Desktop, FocusChangedLeavesTheClipboardUntouched) {
  PasteDesk desk;
  ASSERT_TRUE(desk.ok());
  const xcb_window_t first = desk.front_window("recorded target");
  ASSERT_TRUE(desk.user.set_text(Selection::Clipboard, "earlier user text", false));
  // Mirvel has seen the user's copy.
  ASSERT_TRUE(wait_until([&] { return desk.mirvel->sequence_number(Selection::Clipboard) > 0; }));
  // The baseline is taken only after the user's copy has been seen, so any change made by
  // insertion would raise it.
  const auto before = desk.mirvel->sequence_number(Selection::Clipboard);
  const xcb_window_t second = desk.front_window("another window");
  ASSERT_EQ(desk.foreground.foreground_window(), second);
  // The recorded window is first, but second is in front, so insertion must refuse before it
  // touches the clipboard or sends keys.
  const auto r = insertion::insert_text(desk.platform(), "dictated", first, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "focus changed since recording started");
  EXPECT_EQ(desk.clipboard_text(), "earlier user text");
  EXPECT_EQ(desk.mirvel->sequence_number(Selection::Clipboard), before);
  // No keys reached the test's windows either.
  EXPECT_TRUE(desk.client->key_presses().empty());
}

TEST(X11Desktop, TerminalGetsThePrimarySelectionWithShiftInsert) {
  ASSERT_TRUE(test::program_exists("xterm")) << "xterm is not installed (Debian package xterm)";
  PasteDesk desk;
  ASSERT_TRUE(desk.ok());
  const auto out = desk.x.folder() / "typed.txt";
  const std::string text = "echo hello";
  // stty -icanon -echo lets head receive the characters without Enter and without echoing them.
  // head -c 10, the size of "echo hello", then writes just those bytes, so the file matches only
  // if exactly this text was typed.
  test::Child xterm(
      {"xterm", "-e", "sh", "-c",
       "stty -icanon -echo; head -c " + std::to_string(text.size()) + " > '" + out.string() + "'"},
      desk.x.env(), desk.x.folder() / "xterm.log");
  platform::LinuxProcesses processes;
  focus::FocusPlatform p{&desk.foreground, &processes, nullptr, nullptr, nullptr};
  auto classifier = focus::new_focus_classifier(p, {});
  focus::FocusTarget target;
  // Waits up to 10s for the xterm window to become the classified focus target.
  ASSERT_TRUE(wait_until(
      [&] {
        target = classifier.classify_focus_target();
        return target.window_class == "XTerm";
      },
      10s));
  EXPECT_EQ(target.kind, focus::TargetKind::Terminal);
  EXPECT_EQ(target.exe, "xterm");
  // Give the shell a moment to switch the terminal to raw input.
  std::this_thread::sleep_for(300ms);

  ASSERT_TRUE(desk.user.set_text(Selection::Primary, "selected earlier", false));
  ASSERT_TRUE(desk.user.set_text(Selection::Clipboard, "copied earlier", false));
  ASSERT_TRUE(insertion::insert_text(desk.platform(), text, target.hwnd, true));
  EXPECT_TRUE(wait_until([&] { return test::read_file(out) == text; }, 5s))
      << "typed: " << (std::filesystem::exists(out) ? test::read_file(out) : "(nothing)");
  // Both the primary selection and the clipboard must return to what the user set earlier, within
  // 3s.
  EXPECT_TRUE(wait_until(
      [&] {
        return desk.clipboard_text(Selection::Primary) == "selected earlier" &&
               desk.clipboard_text(Selection::Clipboard) == "copied earlier";
      },
      3s));
}

// No window manager is needed here; owner and reader are two connections to one server.
TEST(X11Clipboard, LargeTextTravelsInPieces) {
  test::XServer x(false);
  ASSERT_TRUE(x.ok());
  platform::X11Clipboard owner(x.display());
  platform::X11Clipboard reader(x.display());
  ASSERT_EQ(owner.startup_error(), "");
  std::string big;
  // Each line is "γραμμή" (six Greek letters, 12 bytes in UTF-8), a space, the number and a
  // newline, so "γραμμή 0\n" is 15 bytes. Lines are added until the text reaches at least
  // 1,500,000 bytes.
  for (int i = 0; big.size() < 1'500'000; ++i) big += "γραμμή " + std::to_string(i) + "\n";
  // Taken before set_text, so any increase afterwards must come from this owner change.
  const auto seen_before = reader.sequence_number(Selection::Clipboard);
  ASSERT_TRUE(owner.set_text(Selection::Clipboard, big, true));
  // The outer optional reports whether the read worked, and the inner one whether there was text.
  const auto text = reader.read_text(Selection::Clipboard);
  ASSERT_TRUE(text);
  ASSERT_TRUE(*text);
  EXPECT_EQ(**text, big);
  // The reader saw the owner change.
  EXPECT_TRUE(
      wait_until([&] { return reader.sequence_number(Selection::Clipboard) > seen_before; }));
  // Nothing on the primary selection.
  const auto primary = reader.read_text(Selection::Primary);
  ASSERT_TRUE(primary);
  // The read of the primary selection succeeds but yields no text.
  EXPECT_FALSE(*primary);
}

// A clipboard manager as desktops run one: it owns CLIPBOARD_MANAGER; asked to save the
// targets an exiting program lists (SAVE_TARGETS), it converts the clipboard to the first
// of them, takes the clipboard over with what it got and answers. A hung one never answers.
class ClipboardManagerStandIn {
 public:
  // Creates a 1×1 input-only window to own selections, interns the atoms it compares against, and
  // claims CLIPBOARD_MANAGER. The sync puts the claim into effect before the event thread starts.
  ClipboardManagerStandIn(const std::string& display, bool hung) : hung_(hung) {
    auto c = Connection::open(display);
    if (!c) return;
    conn_ = std::make_unique<Connection>(std::move(*c));
    window_ = xcb_generate_id(conn_->get());
    xcb_create_window(conn_->get(), XCB_COPY_FROM_PARENT, window_, conn_->root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    manager_ = conn_->atom("CLIPBOARD_MANAGER");
    clipboard_ = conn_->atom("CLIPBOARD");
    save_targets_ = conn_->atom("SAVE_TARGETS");
    targets_ = conn_->atom("TARGETS");
    utf8_ = conn_->atom("UTF8_STRING");
    // The property on its own window into which the clipboard is converted.
    property_ = conn_->atom("STAND_IN");
    xcb_set_selection_owner(conn_->get(), window_, manager_, XCB_CURRENT_TIME);
    conn_->sync();
    thread_ = std::thread([this] { run(); });
  }
  // The loops in run() and next_event() check stop_ between short polls, so the join returns
  // shortly after.
  ~ClipboardManagerStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // False if the connection failed, since the thread is started only after the connection opened.
  bool ok() const { return conn_ && thread_.joinable(); }

  // The names of the targets the program asked it to save, and the text it saved.
  std::vector<std::string> asked_targets() {
    // Returns a copy under the mutex, because the event thread writes these fields.
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::optional<std::string> saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  using EventPtr = std::unique_ptr<xcb_generic_event_t, FreeDeleter>;

  xcb_connection_t* c() const { return conn_->get(); }

  // Returns a queued event at once. Otherwise it waits on the connection's file descriptor in 20ms
  // slices until an event comes, the deadline passes or stop_ is set; nullptr means no event.
  EventPtr next_event(Clock::time_point deadline) {
    while (!stop_ && Clock::now() < deadline) {
      if (xcb_generic_event_t* e = xcb_poll_for_event(c())) return EventPtr(e);
      pollfd p{xcb_get_file_descriptor(c()), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return nullptr;
  }

  // Sends a SelectionNotify that answers request r; XCB_NONE as the property tells the requestor
  // the request was refused. With an empty event mask, the event goes to the client that created
  // the requestor window.
  void notify(const xcb_selection_request_event_t& r, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = property;
    xcb_send_event(c(), 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c());
  }

  std::string atom_name(xcb_atom_t atom) {
    std::unique_ptr<xcb_get_atom_name_reply_t, FreeDeleter> reply(
        xcb_get_atom_name_reply(c(), xcb_get_atom_name(c(), atom), nullptr));
    // Returns an empty name if the query fails.
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       xcb_get_atom_name_name_length(reply.get()));
  }

  // Reads the requestor's ATOM list, records the target names, converts CLIPBOARD to the first
  // target into STAND_IN, and waits up to 5s for the answer. If text came back, it takes CLIPBOARD
  // over and reports success by naming the request's property; otherwise it answers with XCB_NONE.
  void save(const xcb_selection_request_event_t& r) {
    std::vector<xcb_atom_t> wanted;
    if (auto list = platform::x11::get_property(*conn_, r.requestor, r.property, XCB_ATOM_ATOM)) {
      // Format-32 atoms take 4 bytes each; e.g. 8 bytes give two targets.
      wanted.resize(list->bytes.size() / 4);
      std::memcpy(wanted.data(), list->bytes.data(), wanted.size() * 4);
    }
    {
      std::lock_guard lock(mutex_);
      for (xcb_atom_t a : wanted) asked_.push_back(atom_name(a));
    }
    // An empty or unreadable list is refused at once, and nothing is converted.
    if (wanted.empty()) return notify(r, XCB_NONE);
    xcb_convert_selection(c(), window_, clipboard_, wanted.front(), property_, XCB_CURRENT_TIME);
    xcb_flush(c());
    const auto deadline = Clock::now() + 5s;
    while (EventPtr e = next_event(deadline)) {
      // Any other event that arrives during the wait, selection requests included, is dropped.
      if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) continue;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e.get());
      // The owner refused the conversion, so nothing is saved.
      if (n->property == XCB_NONE) break;
      if (auto text = platform::x11::get_property(*conn_, window_, property_)) {
        std::lock_guard lock(mutex_);
        saved_ = text->bytes;
      }
      break;
    }
    // saved() takes the mutex itself, so it is called here outside the lock above.
    if (saved()) xcb_set_selection_owner(c(), window_, clipboard_, XCB_CURRENT_TIME);
    notify(r, saved() ? r.property : XCB_NONE);
  }

  // Serves the saved text. TARGETS lists TARGETS and UTF8_STRING, and UTF8_STRING returns the
  // bytes; any other target, or having nothing saved yet, is refused.
  void serve_clipboard(const xcb_selection_request_event_t& r) {
    const auto text = saved();
    if (!text || (r.target != utf8_ && r.target != targets_)) return notify(r, XCB_NONE);
    if (r.target == targets_) {
      const xcb_atom_t list[] = {targets_, utf8_};
      xcb_change_property(c(), XCB_PROP_MODE_REPLACE, r.requestor, r.property, XCB_ATOM_ATOM, 32, 2,
                          list);
    } else {
      xcb_change_property(c(), XCB_PROP_MODE_REPLACE, r.requestor, r.property, utf8_, 8,
                          static_cast<std::uint32_t>(text->size()), text->data());
    }
    notify(r, r.property);
  }

  // Dispatches selection requests until stop_ is set. In hung mode, SAVE_TARGETS requests are read
  // and left without a reply.
  void run() {
    while (!stop_) {
      EventPtr e = next_event(Clock::now() + 100ms);
      if (!e || (e->response_type & 0x7f) != XCB_SELECTION_REQUEST) continue;
      auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e.get());
      if (r->selection == manager_ && r->target == save_targets_) {
        if (!hung_) save(*r);
      } else if (r->selection == clipboard_) {
        serve_clipboard(*r);
      } else {
        // Requests for any other selection are refused, so no requestor is left waiting on them.
        notify(*r, XCB_NONE);
      }
    }
  }

  // conn_ is used for X requests only by the event thread once the constructor has returned.
  bool hung_;
  std::unique_ptr<Connection> conn_;
  xcb_window_t window_ = 0;
  xcb_atom_t manager_ = 0, clipboard_ = 0, save_targets_ = 0, targets_ = 0, utf8_ = 0,
             property_ = 0;
  // Written by the destructor and read by the thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards asked_ and saved_, which the thread writes and the test reads.
  std::mutex mutex_;
  std::vector<std::string> asked_;
  std::optional<std::string> saved_;
};

TEST(X11Clipboard, AtExitTheClipboardGoesToTheClipboardManager) {
  test::XServer x(false);
  ASSERT_TRUE(x.ok());
  enum class Manager { Answers, Hung, None };
  struct Case {
    const char* name;
    Manager manager;
    bool private_text;
    bool kept;
  };
  // kept says whether the text is still readable after the clipboard object is gone.
  const std::vector<Case> cases = {
      {"a manager keeps the text", Manager::Answers, false, true},
      {"a private text is not handed over", Manager::Answers, true, false},
      {"a hung manager does not hold the exit", Manager::Hung, false, false},
      {"without a manager the text goes", Manager::None, false, false},
  };
  platform::X11Clipboard reader(x.display());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ClipboardManagerStandIn> manager;
    if (c.manager != Manager::None) {
      manager = std::make_unique<ClipboardManagerStandIn>(x.display(), c.manager == Manager::Hung);
      ASSERT_TRUE(manager->ok());
    }
    // A new clipboard for each case; it is destroyed below to play the program exiting.
    auto mirvel = std::make_unique<platform::X11Clipboard>(x.display());
    ASSERT_EQ(mirvel->startup_error(), "");
    const std::string text = "earlier user text, κείμενο";
    ASSERT_TRUE(mirvel->set_text(Selection::Clipboard, text, c.private_text));
    const auto start = std::chrono::steady_clock::now();
    // Must return within the bound even when the manager never answers.
    EXPECT_EQ(mirvel->hand_over_to_clipboard_manager(), c.kept);
    // Bounded: a generous limit, far below waiting for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    mirvel.reset();  // Mirvel has quit

    // With the owner gone, the clipboard holds text only if the manager took it over.
    const auto after = reader.read_text(Selection::Clipboard);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, c.kept ? std::optional<std::string>(text) : std::nullopt);
    if (c.manager == Manager::Answers && !c.private_text) {
      EXPECT_EQ(manager->asked_targets(),
                (std::vector<std::string>{"UTF8_STRING", "text/plain;charset=utf-8"}));
      EXPECT_EQ(manager->saved(), text);
    } else if (manager) {
      // Both a private text and a hung manager leave nothing saved.
      EXPECT_EQ(manager->saved(), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace mirvel
