#include "desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace mirvel::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a helper that dies with the test; its standard input reads `input`.
pid_t start_helper(const std::vector<std::string>& argv, int out_fd, const std::string& input) {
  int in[2];
  if (::pipe(in) != 0) return -1;
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(in[0]);
    if (pid > 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The helper reads its input to the end: it must not hold the writing end itself.
  ::close(in[1]);
  ::dup2(in[0], 0);
  ::close(in[0]);
  int null = ::open("/dev/null", O_RDWR);
  if (out_fd >= 0) {
    ::dup2(out_fd, 3);
  }
  ::dup2(null, 1);
  ::dup2(null, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

GDBusConnection* session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path,
               const char* interface, const char* method, GVariant* args, const char* reply_type) {
  return g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), interface, method, args,
                                     reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

bool name_has_owner(const std::string& name) {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  GVariant* reply =
      call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)");
  bool owned = false;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

MenuEntry parse_entry(GVariant* node) {
  MenuEntry entry;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &entry.id, &properties, &children);
  GVariantIter iter;
  const char* key;
  GVariant* value;
  g_variant_iter_init(&iter, properties);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    std::string k = key;
    if (k == "label") entry.label = g_variant_get_string(value, nullptr);
    if (k == "type") entry.type = g_variant_get_string(value, nullptr);
    if (k == "toggle-type") entry.toggle_type = g_variant_get_string(value, nullptr);
    if (k == "toggle-state") entry.toggle_state = g_variant_get_int32(value);
    if (k == "enabled") entry.enabled = g_variant_get_boolean(value);
    g_variant_unref(value);
  }
  GVariantIter child_iter;
  GVariant* child;
  g_variant_iter_init(&child_iter, children);
  while (g_variant_iter_next(&child_iter, "v", &child)) {
    entry.children.push_back(parse_entry(child));
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return entry;
}

const std::string kItemPath = "/org/ayatana/NotificationItem/mirvel_tray";

}  // namespace

bool Desktop::start(std::string& error) {
  if (!xvfb_.start(error)) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return false;
  }
  // The child gets the write end as descriptor 3 (dup2 clears the close-on-exec flag).
  bus_ = start_helper({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, fds[1], "");
  ::close(fds[1]);
  std::string address;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (address.empty() || address.back() != '\n') {
    pollfd pfd{fds[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || ::poll(&pfd, 1, 200) < 0) break;
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    address.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
  if (address.empty()) {
    error = "dbus-daemon did not start (package dbus-daemon)";
    return false;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  return true;
}

bool Desktop::start_keyring(std::string& error) {
  if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) {
    error = "gnome-keyring-daemon is not installed (Debian package gnome-keyring)";
    return false;
  }
  keyring_ =
      start_helper({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, -1,
                   "mirvel-test");
  if (!eventually([] { return name_has_owner("org.freedesktop.secrets"); }, 60s)) {
    error = "gnome-keyring-daemon did not take the Secret Service name";
    return false;
  }
  return true;
}

void Desktop::stop() {
  end(keyring_);
  end(bus_);
  xvfb_.stop();
}

Desktop::~Desktop() {
  stop();
}

Process::Process(fs::path program, std::vector<std::string> args,
                 std::map<std::string, std::string> env, fs::path output_dir) {
  static int counter = 0;
  ++counter;
  out_ = output_dir / ("out-" + std::to_string(counter) + ".txt");
  err_ = output_dir / ("err-" + std::to_string(counter) + ".txt");
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (env.contains(key) || key.starts_with("XDG_") || key.starts_with("MIRVEL_TEST_")) continue;
    environment.push_back(entry);
  }
  for (const auto& [key, value] : env) environment.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGTERM);
    if (!wait(5s)) {
      ::kill(pid_, SIGKILL);
      (void)wait(5s);
    }
  }
}

bool Process::running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

std::string Process::out() const {
  std::ifstream in(out_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Process::err() const {
  std::ifstream in(err_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

namespace {

// Calls `visit` for each toplevel window of the process with the display, the window, its
// title and whether it is viewable.
void each_window(pid_t pid,
                 const std::function<void(Display*, Window, const std::string&, bool)>& visit) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  // A window may close between the listing and the questions about it; Xlib's own handler
  // would end the test process for that.
  auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  Atom name_atom = XInternAtom(display, "_NET_WM_NAME", True);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", True);
  Window root = DefaultRootWindow(display);
  Window parent;
  Window root_back;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root_back, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      Window w = children[i];
      Atom type;
      int format;
      unsigned long items;
      unsigned long after;
      unsigned char* data = nullptr;
      if (pid_atom == None ||
          XGetWindowProperty(display, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                             &after, &data) != Success ||
          !data || items != 1) {
        if (data) XFree(data);
        continue;
      }
      auto owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
      if (owner != pid) continue;
      std::string title;
      data = nullptr;
      if (name_atom != None &&
          XGetWindowProperty(display, w, name_atom, 0, 1024, False, utf8, &type, &format, &items,
                             &after, &data) == Success &&
          data) {
        title.assign(reinterpret_cast<char*>(data), items);
      }
      if (data) XFree(data);
      XWindowAttributes attributes;
      bool viewable =
          XGetWindowAttributes(display, w, &attributes) && attributes.map_state == IsViewable;
      visit(display, w, title, viewable);
    }
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  XSetErrorHandler(previous);
}

}  // namespace

bool window_viewable(pid_t pid, const std::string& title) {
  bool found = false;
  each_window(pid, [&](Display*, Window, const std::string& t, bool viewable) {
    found = found || (t == title && viewable);
  });
  return found;
}

bool window_exists(pid_t pid, const std::string& title) {
  bool found = false;
  each_window(pid,
              [&](Display*, Window, const std::string& t, bool) { found = found || t == title; });
  return found;
}

bool request_close(pid_t pid, const std::string& title) {
  bool sent = false;
  each_window(pid, [&](Display* display, Window w, const std::string& t, bool viewable) {
    if (sent || t != title || !viewable) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(display, w, False, NoEventMask, &event) != 0;
    XSync(display, False);
  });
  return sent;
}

bool press_key(pid_t pid, const std::string& title, const std::string& key) {
  bool sent = false;
  each_window(pid, [&](Display* display, Window w, const std::string& t, bool viewable) {
    if (sent || t != title || !viewable) return;
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(key.c_str()));
    if (code == 0) return;
    // No window manager runs here: the focus goes where the test puts it, as a click on the
    // window would put it.
    XRaiseWindow(display, w);
    XSetInputFocus(display, w, RevertToParent, CurrentTime);
    XSync(display, False);
    sent = XTestFakeKeyEvent(display, code, True, CurrentTime) != 0 &&
           XTestFakeKeyEvent(display, code, False, CurrentTime) != 0;
    XSync(display, False);
  });
  return sent;
}

std::optional<std::string> bus_name_of(pid_t pid) {
  GDBusConnection* bus = session_bus();
  if (!bus) return std::nullopt;
  std::optional<std::string> found;
  GVariant* names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "ListNames", nullptr, "(as)");
  if (names) {
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const char* name;
    while (!found && g_variant_iter_next(iter, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* reply =
          call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
               "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
      if (!reply) continue;
      guint32 owner = 0;
      g_variant_get(reply, "(u)", &owner);
      g_variant_unref(reply);
      // Only the connection that serves the indicator.
      if (static_cast<pid_t>(owner) == pid) {
        GVariant* title = call(bus, name, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), "(v)");
        if (title) {
          found = name;
          g_variant_unref(title);
        }
      }
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  g_object_unref(bus);
  return found;
}

std::optional<std::vector<MenuEntry>> tray_menu(const std::string& bus_name) {
  GDBusConnection* bus = session_bus();
  if (!bus) return std::nullopt;
  GVariant* reply =
      call(bus, bus_name, kItemPath + "/Menu", "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  MenuEntry top = parse_entry(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  return top.children;
}

std::optional<std::string> tray_title(const std::string& bus_name) {
  GDBusConnection* bus = session_bus();
  if (!bus) return std::nullopt;
  GVariant* reply = call(bus, bus_name, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), "(v)");
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string title = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return title;
}

bool click_tray_item(const std::string& bus_name, int id) {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  GVariant* reply =
      call(bus, bus_name, kItemPath + "/Menu", "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

const MenuEntry* find_entry(const std::vector<MenuEntry>& menu, const std::string& label) {
  for (const MenuEntry& entry : menu) {
    if (entry.label == label) return &entry;
    if (const MenuEntry* inner = find_entry(entry.children, label)) return inner;
  }
  return nullptr;
}

}  // namespace mirvel::test
