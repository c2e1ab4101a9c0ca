// The tray icon in the desktop's notification area: an icon with a title (tooltip) and a
// context menu, replaced whole whenever it changes, and the clicks on it. The menu is plain
// data, so that what it holds can be built and checked without a desktop.
//
// Threads: a tray is made, changed and destroyed on the main thread; its callbacks run
// there too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mirvel/platform/shell.h"

namespace mirvel::platform {

struct TrayItem {
  enum class Kind { Item, Check, Submenu, Separator };
  Kind kind = Kind::Item;
  std::string id;    // handed to the menu callback when the item is chosen
  std::string text;  // shown as written: no character of it is an accelerator mark
  bool enabled = true;
  bool checked = false;         // Check only
  std::vector<TrayItem> items;  // Submenu only

  bool operator==(const TrayItem&) const = default;
};
using TrayMenu = std::vector<TrayItem>;

enum class TrayButton { Left, Right, Middle };
enum class TrayButtonState { Down, Up };

// A click on the icon itself (not on its menu).
struct TrayClick {
  TrayButton button = TrayButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};

struct TrayConfig {
  std::string id;       // found again by this id
  std::string tooltip;  // may hold several lines
  TrayMenu menu;
  std::string icon_png;  // empty: the implementation's own icon
  // Whether a left click opens the menu too (the right button always does, where the
  // desktop lets the program choose).
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayClick& click)> on_click;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  // Replaces the whole menu; on failure the old menu stays.
  virtual ShellStatus set_menu(const TrayMenu& menu) = 0;
  virtual ShellStatus set_tooltip(const std::string& text) = 0;
};

// Makes the icon; it shows until the object goes.
using TrayFactory = std::function<ShellResult<std::unique_ptr<Tray>>(TrayConfig config)>;

}  // namespace mirvel::platform
