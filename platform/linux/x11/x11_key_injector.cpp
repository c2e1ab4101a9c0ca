#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include "x11_common.h"
#include "x11_desktop.h"

namespace mirvel::platform {

struct X11KeyInjector::State {
  x11::Connection connection;
};

X11KeyInjector::X11KeyInjector(std::string display_name) : display_name_(std::move(display_name)) {}

X11KeyInjector::~X11KeyInjector() = default;

IoResult<unsigned> X11KeyInjector::send_key_chord(std::uint32_t modifier_vk, std::uint32_t key_vk,
                                                  bool /*extended*/) {
  std::lock_guard lock(mutex_);
  // (Re)connect lazily, so a display restarted since the last paste is found again.
  if (!state_ || state_->connection.broken()) {
    state_.reset();
    auto opened = x11::Connection::open(display_name_);
    if (!opened) return io_error(opened.error());
    state_ = std::make_unique<State>(State{std::move(*opened)});
  }
  const x11::Connection& c = state_->connection;
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c.get(), &xcb_test_id);
  if (!xtest || !xtest->present) return io_error("the X server has no XTEST extension");

  // The keyboard map may have changed (another layout): look the keys up every time.
  const x11::KeyMap keymap = x11::KeyMap::load(c);
  const auto modifier = keymap.keycodes(x11::keysym_for_vk(modifier_vk));
  const auto key = keymap.keycodes(x11::keysym_for_vk(key_vk));
  if (modifier.empty() || key.empty())
    return io_error("the keyboard has no key for the paste chord");

  const struct {
    std::uint8_t type;
    xcb_keycode_t keycode;
  } events[4] = {{XCB_KEY_PRESS, modifier.front()},
                 {XCB_KEY_PRESS, key.front()},
                 {XCB_KEY_RELEASE, key.front()},
                 {XCB_KEY_RELEASE, modifier.front()}};
  unsigned injected = 0;
  for (const auto& e : events) {
    xcb_generic_error_t* error = xcb_request_check(
        c.get(), xcb_test_fake_input_checked(c.get(), e.type, e.keycode, XCB_CURRENT_TIME, XCB_NONE,
                                             0, 0, 0));
    if (error) {
      std::free(error);
      break;
    }
    ++injected;
  }
  return injected;
}

}  // namespace mirvel::platform
