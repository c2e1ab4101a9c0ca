// The tray icon on Linux desktops: an Ayatana application indicator (a StatusNotifierItem
// with its menu exported over D-Bus). Such an indicator has no tooltip and no click of its
// own: the tooltip text becomes the indicator's title (shown where the desktop shows
// titles), any click opens the menu, and a middle click chooses the menu's first item.
#pragma once

#include "mirvel/platform/tray.h"

namespace mirvel::platform {

TrayFactory ayatana_tray_factory();

}  // namespace mirvel::platform
