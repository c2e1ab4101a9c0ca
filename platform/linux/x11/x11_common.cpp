#include "x11_common.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace mirvel::platform::x11 {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

}  // namespace

Connection::Connection(xcb_connection_t* c, xcb_screen_t* screen)
    : c_(c), screen_(screen), root_(screen->root) {}

Connection::Connection(Connection&& other) noexcept
    : c_(other.c_), screen_(other.screen_), root_(other.root_) {
  other.c_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (c_) xcb_disconnect(c_);
    c_ = other.c_;
    screen_ = other.screen_;
    root_ = other.root_;
    other.c_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (c_) xcb_disconnect(c_);
}

IoResult<Connection> Connection::open(const std::string& display_name) {
  int screen_number = 0;
  xcb_connection_t* c =
      xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    const char* shown = display_name.empty() ? std::getenv("DISPLAY") : display_name.c_str();
    return io_error(std::string("cannot open the X display ") + (shown ? shown : "(unset)"));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return io_error("the X display has no such screen");
  }
  return Connection(c, it.data);
}

xcb_atom_t Connection::atom(std::string_view name) const {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

void Connection::sync() const {
  Reply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

std::optional<Property> get_property(const Connection& c, xcb_window_t window, xcb_atom_t property,
                                     xcb_atom_t type, bool remove, std::uint32_t max_bytes) {
  // The length is counted in 32-bit units.
  const std::uint32_t units = (max_bytes + 3) / 4;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c.get(), xcb_get_property(c.get(), remove ? 1 : 0, window, property, type, 0, units),
      &error));
  if (error) {
    std::free(error);
    return std::nullopt;
  }
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  Property p;
  p.type = reply->type;
  p.format = reply->format;
  const int length = xcb_get_property_value_length(reply.get());
  p.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                 static_cast<std::size_t>(length));
  return p;
}

KeyMap KeyMap::load(const Connection& c) {
  KeyMap map;
  const xcb_setup_t* setup = xcb_get_setup(c.get());
  map.min_ = setup->min_keycode;
  const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
      c.get(), xcb_get_keyboard_mapping(c.get(), setup->min_keycode, count), nullptr));
  if (!reply) return map;
  map.per_ = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int n = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  map.syms_.assign(syms, syms + n);
  return map;
}

std::uint32_t KeyMap::keysym(xcb_keycode_t keycode) const {
  if (per_ == 0 || keycode < min_) return 0;
  const std::size_t at = static_cast<std::size_t>(keycode - min_) * per_;
  return at < syms_.size() ? syms_[at] : 0;
}

std::vector<xcb_keycode_t> KeyMap::keycodes(std::uint32_t keysym) const {
  std::vector<xcb_keycode_t> first, any;
  if (per_ == 0) return first;
  for (std::size_t i = 0; i < syms_.size(); ++i) {
    if (syms_[i] != keysym) continue;
    const auto keycode = static_cast<xcb_keycode_t>(min_ + i / per_);
    if (i % per_ == 0) {
      first.push_back(keycode);
    } else if (any.empty() || any.back() != keycode) {
      any.push_back(keycode);
    }
  }
  return first.empty() ? any : first;
}

namespace {

struct VkSym {
  std::uint32_t vk;
  std::uint32_t keysym;
};

constexpr VkSym kVkSyms[] = {
    {160, 0xffe1},  // Shift_L
    {161, 0xffe2},  // Shift_R
    {162, 0xffe3},  // Control_L
    {163, 0xffe4},  // Control_R
    {19, 0xff13},   // Pause
    {145, 0xff14},  // Scroll_Lock
    {45, 0xff63},   // Insert
    {27, 0xff1b},   // Escape
    {16, 0xffe1},   // VK_SHIFT: the left Shift key
    {17, 0xffe3},   // VK_CONTROL: the left Ctrl key
    {86, 0x0076},   // V: the v key
};

constexpr std::uint32_t kF1Vk = 112, kF24Vk = 135, kF1Sym = 0xffbe;

}  // namespace

std::uint32_t keysym_for_vk(std::uint32_t vk) {
  if (vk >= kF1Vk && vk <= kF24Vk) return kF1Sym + (vk - kF1Vk);
  for (const auto& e : kVkSyms) {
    if (e.vk == vk) return e.keysym;
  }
  return 0;
}

std::uint32_t vk_for_keysym(std::uint32_t keysym) {
  if (keysym >= kF1Sym && keysym <= kF1Sym + (kF24Vk - kF1Vk)) return kF1Vk + (keysym - kF1Sym);
  // Only the specific codes: the generic VK_SHIFT and VK_CONTROL rows come after them.
  for (const auto& e : kVkSyms) {
    if (e.keysym == keysym && e.vk >= 19 && e.vk != 86) return e.vk;
  }
  return 0x10000 + keysym;
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    std::uint32_t cp = ok ? (c & (0x7F >> len)) : 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> utf8_to_latin1(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      const auto cc = static_cast<unsigned char>(text[++i]);
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (cc & 0x3F)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void set_thread_name(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace mirvel::platform::x11
