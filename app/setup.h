// Setup: what turns an empty process into a running Mirvel, run once on the main thread
// when the event loop is ready. Data folder and log, API keys, settings, interface language
// and theme, store, `AppState`, the main window, the tray icon and the first showing of the
// main window, strictly in that order.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/local_setup.h"
#include "app/mcp_server.h"
#include "core/error.h"
#include "mirvel/platform/accessibility.h"
#include "mirvel/platform/accessibility_shortcuts.h"
#include "mirvel/platform/audio_input.h"
#include "mirvel/platform/clipboard.h"
#include "mirvel/platform/foreground.h"
#include "mirvel/platform/key_injector.h"
#include "mirvel/platform/keyboard_hook.h"
#include "mirvel/platform/processes.h"
#include "mirvel/platform/tray.h"

namespace mirvel::app {

// The desktop's pieces that setup takes from its caller (the real ones in the program, fakes
// in tests).
// The desktop facilities that dictation uses: the hotkey, the microphone, the target window
// and the paste. A missing one leaves its part of dictation out.
struct DesktopServices {
  std::shared_ptr<platform::KeyboardHook> keyboard_hook;
  std::shared_ptr<platform::AudioInput> audio_input;
  std::shared_ptr<platform::Foreground> foreground;
  std::shared_ptr<platform::Processes> processes;
  std::shared_ptr<platform::Accessibility> accessibility;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::KeyInjector> key_injector;
  // The Shift keys' accessibility shortcuts, off while a Shift key is the hotkey.
  std::shared_ptr<platform::AccessibilityShortcuts> accessibility_shortcuts;
};

struct SetupOptions {
  // The data folder; none when it cannot be found.
  std::function<std::optional<std::filesystem::path>()> data_dir;
  platform::TrayFactory tray_factory;
  std::string tray_icon_png;  // the application's window icon; empty: none
  DesktopServices desktop;
  LocalEngineOptions local;    // the local speech engine; empty members: the real ones
  TunnelStarter start_tunnel;  // the public address; empty: none can be made
  // Whether the thread "updates" starts (the program turns it on; tests check on request).
  bool update_thread = false;
};

// The setup sequence. An error ends the start: the data folder cannot be found or made,
// the store cannot be opened or migrated, the configuration has no main window or it
// cannot be built, or the tray icon cannot be made. Every other failure is logged or
// ignored and setup goes on.
Result<void> setup(const AppHandle& app, const SetupOptions& options);

}  // namespace mirvel::app
