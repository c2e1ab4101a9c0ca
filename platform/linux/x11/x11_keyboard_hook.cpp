#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "x11_common.h"
#include "x11_desktop.h"

namespace mirvel::platform {

using x11::Connection;
using x11::KeyMap;

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

constexpr std::uint32_t kEscapeKeysym = 0xff1b;

// The slave devices through which XTest injects: their events are simulated ones.
std::set<xcb_input_device_id_t> xtest_devices(const Connection& c) {
  std::set<xcb_input_device_id_t> ids;
  Reply<xcb_input_xi_query_device_reply_t> reply(xcb_input_xi_query_device_reply(
      c.get(), xcb_input_xi_query_device(c.get(), XCB_INPUT_DEVICE_ALL), nullptr));
  if (!reply) return ids;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem;
       xcb_input_xi_device_info_next(&it)) {
    const xcb_input_xi_device_info_t* info = it.data;
    const std::string name(xcb_input_xi_device_info_name(info), info->name_len);
    if (name.find("XTEST") != std::string::npos) ids.insert(info->deviceid);
  }
  return ids;
}

IoResult<void> select_raw_keys(const Connection& c) {
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } masks[2] = {
      {{XCB_INPUT_DEVICE_ALL_MASTER, 1},
       XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE},
      {{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY},
  };
  xcb_generic_error_t* error = xcb_request_check(
      c.get(), xcb_input_xi_select_events_checked(c.get(), c.root(), 2, &masks[0].head));
  if (error) {
    std::free(error);
    return io_error("could not listen to the keyboard (XInput 2 raw events)");
  }
  return {};
}

}  // namespace

X11KeyboardHook::X11KeyboardHook(std::string display_name)
    : display_name_(std::move(display_name)) {}

X11KeyboardHook::~X11KeyboardHook() {
  stop_.store(true);
  wake();
  if (thread_.joinable()) thread_.join();
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

void X11KeyboardHook::wake() {
  if (wake_pipe_[1] < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] auto n = ::write(wake_pipe_[1], &byte, 1);
}

void X11KeyboardHook::escape_changed() {
  wake();
}

IoResult<void> X11KeyboardHook::start(KeyEventHandler& handler) {
  if (thread_.joinable()) return io_error("the keyboard hook runs already");
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return io_error(std::string("could not create a pipe: ") + std::strerror(errno));
  }
  std::promise<IoResult<void>> reply;
  auto answer = reply.get_future();
  try {
    thread_ = std::thread([this, &handler, &reply] { run(&handler, &reply); });
  } catch (const std::system_error& e) {
    return io_error(e.what());
  }
  return answer.get();
}

void X11KeyboardHook::run(KeyEventHandler* handler, std::promise<IoResult<void>>* reply) {
  x11::set_thread_name("hotkey-hook");
  auto opened = Connection::open(display_name_);
  if (!opened) {
    reply->set_value(io_error(opened.error()));
    return;
  }
  Connection c = std::move(*opened);
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c.get(), &xcb_input_id);
  if (!xi || !xi->present) {
    reply->set_value(io_error("the X server has no XInput extension"));
    return;
  }
  Reply<xcb_input_xi_query_version_reply_t> version(xcb_input_xi_query_version_reply(
      c.get(), xcb_input_xi_query_version(c.get(), 2, 2), nullptr));
  // Raw events name their source device (and so XTest) from XInput 2.1 on.
  if (!version || version->major_version < 2 ||
      (version->major_version == 2 && version->minor_version < 1)) {
    reply->set_value(io_error("the X server has no XInput 2.1"));
    return;
  }
  if (auto selected = select_raw_keys(c); !selected) {
    reply->set_value(selected);
    return;
  }
  std::set<xcb_input_device_id_t> injected_devices = xtest_devices(c);
  KeyMap keymap = KeyMap::load(c);
  std::vector<xcb_keycode_t> grabbed_keycodes;
  reply->set_value({});  // `reply` and `handler` references end here for the caller

  auto sync_escape_grab = [&] {
    const bool want = handler->escape_withheld();
    if (want == escape_grabbed_.load()) return;
    if (want) {
      grabbed_keycodes = keymap.keycodes(kEscapeKeysym);
      for (xcb_keycode_t kc : grabbed_keycodes) {
        // Another program holding the same grab makes this fail: Esc then reaches the
        // focused application, which is all that is lost.
        xcb_generic_error_t* error = xcb_request_check(
            c.get(), xcb_grab_key_checked(c.get(), 1, c.root(), XCB_MOD_MASK_ANY, kc,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
      }
    } else {
      for (xcb_keycode_t kc : grabbed_keycodes) {
        xcb_ungrab_key(c.get(), kc, c.root(), XCB_MOD_MASK_ANY);
      }
      grabbed_keycodes.clear();
    }
    xcb_flush(c.get());
    escape_grabbed_.store(want);
  };

  // One key event can arrive twice, raw and through the grab; the server time, key and
  // direction tell the copy (from the other source) apart from a new press.
  struct Seen {
    xcb_keycode_t keycode;
    bool press;
    xcb_timestamp_t time;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen_raw, seen_grabbed;
  auto deliver = [&](xcb_keycode_t keycode, bool press, xcb_timestamp_t time, bool injected,
                     bool raw) {
    const Seen seen{keycode, press, time};
    auto& other = raw ? seen_grabbed : seen_raw;
    if (auto it = std::find(other.begin(), other.end(), seen); it != other.end()) {
      other.erase(it);
      return;
    }
    auto& mine = raw ? seen_raw : seen_grabbed;
    mine.push_back(seen);
    if (mine.size() > 8) mine.erase(mine.begin());
    KeyEvent key;
    key.vk = x11::vk_for_keysym(keymap.keysym(keycode));
    key.action = press ? KeyEvent::Action::Down : KeyEvent::Action::Up;
    key.injected = injected;
    // Raw events cannot be withheld; Esc is withheld by the grab instead.
    handler->on_key_event(key);
    sync_escape_grab();
  };

  const int xfd = xcb_get_file_descriptor(c.get());
  while (!stop_.load()) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c.get())) {
      std::unique_ptr<xcb_generic_event_t, FreeDeleter> owned(event);
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_GE_GENERIC) {
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        if (ge->extension != xi->major_opcode) continue;
        if (ge->event_type == XCB_INPUT_RAW_KEY_PRESS ||
            ge->event_type == XCB_INPUT_RAW_KEY_RELEASE) {
          auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
          deliver(static_cast<xcb_keycode_t>(raw->detail),
                  ge->event_type == XCB_INPUT_RAW_KEY_PRESS, raw->time,
                  injected_devices.count(raw->sourceid) > 0, true);
        } else if (ge->event_type == XCB_INPUT_HIERARCHY) {
          injected_devices = xtest_devices(c);
        }
      } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        // While the Esc grab is active the server sends the keyboard's events to Mirvel as
        // ordinary key events and may leave out their raw events: they count the same.
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        deliver(key->detail, type == XCB_KEY_PRESS, key->time, false, false);
      } else if (type == XCB_MAPPING_NOTIFY) {
        keymap = KeyMap::load(c);
        if (escape_grabbed_.load()) {
          // Grab the keys that are Escape now.
          const bool withheld = handler->escape_withheld();
          for (xcb_keycode_t kc : grabbed_keycodes) {
            xcb_ungrab_key(c.get(), kc, c.root(), XCB_MOD_MASK_ANY);
          }
          grabbed_keycodes.clear();
          escape_grabbed_.store(false);
          if (withheld) sync_escape_grab();
        }
      }
      // Errors of unchecked requests need nothing.
    }
    if (c.broken()) break;  // the X server went away: the hook ends
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      char buffer[64];
      while (::read(wake_pipe_[0], buffer, sizeof buffer) > 0) {
      }
      sync_escape_grab();
    }
  }
}

}  // namespace mirvel::platform
