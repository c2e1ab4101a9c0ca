// Setup: what turns an empty process into a running Mirvel, run once on the main thread
// when the event loop is ready. Data folder and log, API keys, settings, interface language
// and theme, store, `AppState`, the main window, the tray icon and the first showing of the
// main window, strictly in that order.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/app.h"
#include "core/error.h"
#include "mirvel/platform/tray.h"

namespace mirvel::app {

// The desktop's pieces that setup takes from its caller (the real ones in the program, fakes
// in tests).
struct SetupOptions {
  // The data folder; none when it cannot be found.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  platform::TrayFactory tray_factory;
  std::string tray_icon_png;  // the application's window icon; empty: none
};

// The setup sequence. An error ends the start: the data folder cannot be found or made,
// the store cannot be opened or migrated, the configuration has no main window or it
// cannot be built, or the tray icon cannot be made. Every other failure is logged or
// ignored and setup goes on.
Result<void> setup(const AppHandle& app, const SetupOptions& options);

}  // namespace mirvel::app
