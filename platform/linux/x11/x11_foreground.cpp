#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "x11_common.h"
#include "x11_desktop.h"

namespace mirvel::platform {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

std::optional<std::uint32_t> cardinal(const x11::Connection& c, xcb_window_t window,
                                      xcb_atom_t property, xcb_atom_t type) {
  auto p = x11::get_property(c, window, property, type, false, 4);
  if (!p || p->format != 32 || p->bytes.size() < 4) return std::nullopt;
  std::uint32_t value;
  std::memcpy(&value, p->bytes.data(), 4);
  return value;
}

// The process of the client that the X server knows by `xid` (any id of that client's
// range), as the server read it from the client's local socket; none for a remote client
// or a server without the X-Resource extension.
std::optional<std::uint32_t> client_pid(xcb_connection_t* c, std::uint32_t xid) {
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
  if (!res || !res->present) return std::nullopt;
  xcb_res_client_id_spec_t spec{xid, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  Reply<xcb_res_query_client_ids_reply_t> reply(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
  if (!reply) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
       xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length == 4) {
      return *xcb_res_client_id_value_value(it.data);
    }
  }
  return std::nullopt;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

struct X11Foreground::State {
  x11::Connection connection;
  xcb_atom_t net_active_window;
  xcb_atom_t net_wm_name;
  xcb_atom_t net_wm_pid;
  xcb_atom_t utf8_string;
  xcb_atom_t wm_state;
  std::string host;

  explicit State(x11::Connection c)
      : connection(std::move(c)),
        net_active_window(connection.atom("_NET_ACTIVE_WINDOW")),
        net_wm_name(connection.atom("_NET_WM_NAME")),
        net_wm_pid(connection.atom("_NET_WM_PID")),
        utf8_string(connection.atom("UTF8_STRING")),
        wm_state(connection.atom("WM_STATE")),
        host(host_name()) {
    // The server names its clients' processes in its own PID namespace; those numbers mean
    // the same here only when it names Mirvel's own process as Mirvel knows it.
    xcb_connection_t* raw = connection.get();
    const auto own = client_pid(raw, xcb_generate_id(raw));
    server_pids_are_ours = own && *own == static_cast<std::uint32_t>(::getpid());
  }

  bool server_pids_are_ours = false;

  bool has_wm_state(xcb_window_t w) const {
    return x11::get_property(connection, w, wm_state, XCB_GET_PROPERTY_TYPE_ANY, false, 4)
        .has_value();
  }

  // The application's own window at or below `w`: the one with WM_STATE (ICCCM), since a
  // reparenting window manager puts the focus or the pointer on its frame.
  xcb_window_t client_window(xcb_window_t w, int depth = 0) const {
    if (has_wm_state(w)) return w;
    if (depth > 3) return 0;
    xcb_connection_t* c = connection.get();
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!tree) return 0;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = xcb_query_tree_children_length(tree.get()) - 1; i >= 0; --i) {
      if (xcb_window_t found = client_window(children[i], depth + 1)) return found;
    }
    return 0;
  }

  xcb_window_t focus_top_level() const {
    xcb_connection_t* c = connection.get();
    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
        focus->focus == connection.root()) {
      return 0;
    }
    // Climb to the child of the root that holds the focus, then find the client in it.
    xcb_window_t w = focus->focus;
    for (int guard = 0; guard < 64; ++guard) {
      if (has_wm_state(w)) return w;
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
      if (!tree) return 0;
      if (tree->parent == connection.root() || tree->parent == XCB_NONE) return client_window(w);
      w = tree->parent;
    }
    return 0;
  }
};

X11Foreground::X11Foreground(std::string display_name) : display_name_(std::move(display_name)) {}

X11Foreground::~X11Foreground() = default;

bool X11Foreground::connect() {
  // (Re)connect lazily, so a display restarted since the last look is found again.
  if (state_ && !state_->connection.broken()) return true;
  state_.reset();
  auto opened = x11::Connection::open(display_name_);
  if (!opened) return false;
  state_ = std::make_unique<State>(std::move(*opened));
  return true;
}

WindowHandle X11Foreground::foreground_window() {
  std::lock_guard lock(mutex_);
  if (!connect()) return 0;
  const State& s = *state_;
  if (auto active =
          cardinal(s.connection, s.connection.root(), s.net_active_window, XCB_ATOM_WINDOW)) {
    if (*active != XCB_NONE) return *active;
  }
  return s.focus_top_level();
}

WindowInfo X11Foreground::window_info(WindowHandle window) {
  std::lock_guard lock(mutex_);
  WindowInfo info;
  if (window == 0 || !connect()) return info;
  const State& s = *state_;
  const auto w = static_cast<xcb_window_t>(window);

  // WM_CLASS is two texts, the instance and then the class.
  if (auto cls = x11::get_property(s.connection, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
    const std::string& b = cls->bytes;
    const auto nul = b.find('\0');
    if (nul != std::string::npos) {
      const auto end = b.find('\0', nul + 1);
      info.window_class = x11::latin1_to_utf8(
          b.substr(nul + 1, end == std::string::npos ? std::string::npos : end - nul - 1));
    }
  }
  if (auto name = x11::get_property(s.connection, w, s.net_wm_name, s.utf8_string)) {
    info.title = x11::valid_utf8(name->bytes);
  } else if (auto legacy = x11::get_property(s.connection, w, XCB_ATOM_WM_NAME)) {
    info.title = legacy->type == s.utf8_string ? x11::valid_utf8(legacy->bytes)
                                               : x11::latin1_to_utf8(legacy->bytes);
  }
  // The process that really created the window, as the server knows it: _NET_WM_PID is what
  // the program says of itself, which inside a sandbox (Flatpak, a container) is a number of
  // the sandbox's own namespace and names an unrelated process here.
  if (s.server_pids_are_ours) {
    if (auto owner = client_pid(s.connection.get(), w); owner && *owner > 0) {
      info.pid = *owner;
      return info;
    }
  }
  // Otherwise the window's own word, which is only meaningful on this computer.
  bool local = true;
  if (auto machine = x11::get_property(s.connection, w, XCB_ATOM_WM_CLIENT_MACHINE)) {
    std::string m = machine->bytes;
    if (auto nul = m.find('\0'); nul != std::string::npos) m.resize(nul);
    local = m.empty() || s.host.empty() || m == s.host;
  }
  if (local) {
    if (auto pid = cardinal(s.connection, w, s.net_wm_pid, XCB_ATOM_CARDINAL); pid && *pid > 0) {
      info.pid = *pid;
    }
  }
  return info;
}

}  // namespace mirvel::platform
