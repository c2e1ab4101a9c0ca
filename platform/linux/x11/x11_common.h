// Shared pieces of the XCB implementations: connecting, atoms, properties, the keyboard
// map and the translation between Windows virtual-key codes and X keysyms.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirvel/platform/io_result.h"

namespace mirvel::platform::x11 {

// One connection to the X server; closed with the object.
class Connection {
 public:
  // Connects to `display_name`, or to $DISPLAY when it is empty.
  static IoResult<Connection> open(const std::string& display_name);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  xcb_screen_t* screen() const { return screen_; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }

  xcb_atom_t atom(std::string_view name) const;
  // A round trip: every request sent before has been processed when it returns.
  void sync() const;

 private:
  Connection(xcb_connection_t* c, xcb_screen_t* screen);
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
};

struct Property {
  xcb_atom_t type = 0;
  std::uint8_t format = 0;
  std::string bytes;
};

// The whole property (up to `max_bytes`); none when the window or property is missing.
std::optional<Property> get_property(const Connection& c, xcb_window_t window, xcb_atom_t property,
                                     xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY,
                                     bool remove = false, std::uint32_t max_bytes = 1u << 24);

// The keysyms of the keyboard, by keycode.
class KeyMap {
 public:
  static KeyMap load(const Connection& c);
  // The keysym of the key's first level in the first group; 0 when none.
  std::uint32_t keysym(xcb_keycode_t keycode) const;
  // Every keycode whose first level is `keysym`, and else those having it on any level.
  std::vector<xcb_keycode_t> keycodes(std::uint32_t keysym) const;

 private:
  xcb_keycode_t min_ = 0;
  std::uint8_t per_ = 0;
  std::vector<std::uint32_t> syms_;
};

// The X keysym of a Windows virtual-key code of the hotkey table, Esc and the paste
// chords; 0 for any other code.
std::uint32_t keysym_for_vk(std::uint32_t vk);
// The virtual-key code of a keysym; 0x10000 + keysym for keys the table does not know,
// which matches no hotkey.
std::uint32_t vk_for_keysym(std::uint32_t keysym);

// Text as valid UTF-8: ill-formed bytes become U+FFFD.
std::string valid_utf8(std::string_view bytes);
// ISO 8859-1 bytes (the STRING type) as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);
// UTF-8 as ISO 8859-1; none when a character is outside it.
std::optional<std::string> utf8_to_latin1(std::string_view text);

// Names the calling thread as debuggers show it.
void set_thread_name(const char* name);

}  // namespace mirvel::platform::x11
