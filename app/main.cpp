// Mirvel's process entry: builds the application configuration on a thread with a large
// stack, wires in the desktop (the GTK shell, the tray indicator, the Secret Service
// keyring) and runs the application until Quit.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands/data.h"
#include "app/commands/table.h"
#include "app/local_setup.h"
#include "app/mcp_server.h"
#include "app/run.h"
#include "app/update.h"
#include "core/assets/app_config.h"
#include "core/log.h"
#include "core/runtime/runtime.h"
#include "core/secret.h"
#include "file_ui/file_ui.h"
#include "gtk/gtk_shell.h"
#include "mirvel/platform/child_process.h"
#include "mirvel/platform/folders.h"
#include "mirvel/platform/graphics_devices.h"
#include "mirvel/platform/ngrok.h"
#include "platform/linux/atspi/atspi_accessibility.h"
#include "platform/linux/proc_info/linux_processes.h"
#include "platform/linux/pulse/pulse_audio_input.h"
#include "platform/linux/testkeys/file_keyboard_hook.h"
#include "platform/linux/x11/x11_desktop.h"
#include "platform/linux/xkb/xkb_accessibility_shortcuts.h"
#include "secret/secret_service_store.h"
#include "tray/ayatana_tray.h"

int main(int argc, char** argv) {
  using namespace mirvel;
  std::vector<std::string> args(argv + 1, argv + argc);

  std::optional<platform::ShellConfig> config;
  bool built = app::run_with_stack(8 * 1024 * 1024, [&] {
    try {
      config = assets::shell_config(args);
    } catch (const std::exception&) {
      config.reset();
    }
  });
  if (!built) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 101;
  }
  if (!config) {
    std::fputs("the generated context failed during creation\n", stderr);
    return 101;
  }
  std::string icon = config->icon_png;
  // One running Mirvel per data folder too, whatever runtime folder each launch has.
  if (auto data = platform::data_dir()) config->data_folder = *data;

  set_secret_store(platform::make_secret_service_store());
  // Both live until the process ends: threads and tasks hold on to them.
  auto* runtime = new runtime::Runtime();
  auto* shell = new platform::GtkShell(std::move(*config), write_log_line);
  auto application = std::make_shared<app::App>(*shell, *runtime);

  app::SetupOptions options;
  options.data_dir = platform::data_dir;
  options.tray_factory = platform::ayatana_tray_factory();
  options.tray_icon_png = icon;
  // The public address: the ngrok helper of the resources, run by the system's Node.js;
  // what it writes to standard error goes next to voice.log.
  {
    platform::NodeNgrokOptions ngrok;
    if (auto resources = app::installed_resources_dir()) {
      ngrok.helper_dir = *resources / "tunnel-sidecar";
    }
    if (auto data = platform::data_dir()) ngrok.log_file = *data / "tunnel-sidecar.log";
    options.start_tunnel = app::ngrok_tunnel_starter(platform::node_ngrok_client_factory(ngrok));
  }
  // The desktop of dictation: hotkey, microphone, target window and paste, on the X display
  // and the PulseAudio server of the session.
  if (const char* keys = std::getenv("MIRVEL_TEST_KEY_EVENTS"); keys && *keys) {
    // For end-to-end tests only: the hotkey from a file or pipe of "down <vk>" / "up <vk>"
    // lines, since the X11 hook rightly ignores the simulated presses a test could send.
    options.desktop.keyboard_hook = std::make_shared<platform::FileKeyboardHook>(keys);
  } else {
    options.desktop.keyboard_hook = std::make_shared<platform::X11KeyboardHook>();
  }
  // The graphics card for local transcription, through the Vulkan driver.
  options.local.graphics_devices = platform::vulkan_graphics_devices();
  if (const char* device = std::getenv("MIRVEL_TEST_VULKAN_DEVICE"); device && *device) {
    // For tests only: a software Vulkan device (Mesa's llvmpipe) stands in for a card.
    options.local.software_graphics_device = device;
  }
  if (const char* model = std::getenv("MIRVEL_TEST_LOCAL_MODEL"); model && *model) {
    // For end-to-end tests only: a tiny model file stands in for the local models.
    options.local.test_model_file = model;
  }
  options.desktop.audio_input = std::make_shared<platform::PulseAudioInput>();
  options.desktop.foreground = std::make_shared<platform::X11Foreground>();
  options.desktop.processes = std::make_shared<platform::LinuxProcesses>();
  options.desktop.accessibility = std::make_shared<platform::AtspiAccessibility>();
  auto clipboard = std::make_shared<platform::X11Clipboard>();
  if (!clipboard->startup_error().empty()) {
    write_log_line("clipboard unavailable: " + clipboard->startup_error());
  }
  options.desktop.clipboard = clipboard;
  options.desktop.key_injector = std::make_shared<platform::X11KeyInjector>();
  options.desktop.accessibility_shortcuts = platform::make_xkb_accessibility_shortcuts();
  // Export and import: the XDG Downloads folder, the GTK file chooser, the file manager.
  app::set_data_desktop({platform::downloads_dir, platform::make_gtk_file_dialog(),
                         platform::make_desktop_file_manager()});
  // Updates: the configured manifest and key; the installer runs detached from Mirvel.
  const assets::UpdaterConfig& updater = assets::app_config().updater;
  app::UpdateEnvironment update;
  update.endpoint = updater.endpoints.empty() ? std::string() : updater.endpoints.front();
  update.pubkey = updater.pubkey;
  update.require_signed_version = updater.require_signed_version;
  update.installed_prefix = app::installed_prefix_of_program;
  update.start_installer = [](const std::filesystem::path& installer,
                              const std::vector<std::string>& args) -> Result<void> {
    if (auto started = platform::start_detached(installer, args); !started) {
      return fail_message(started.error());
    }
    return {};
  };
  app::set_update_environment(std::move(update));
  options.update_thread = true;
  int code = app::run_app(application, app::application_commands(), options);
  // The user's clipboard text that Mirvel put back after a paste outlives Mirvel.
  (void)clipboard->hand_over_to_clipboard_manager();

  // Detached threads may still hold the application; the process ends here without
  // tearing down what they might be using.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
