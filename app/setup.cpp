#include "app/setup.h"

#include <system_error>
#include <utility>

#include "app/app_state.h"
#include "app/commands/settings.h"
#include "app/engine/engine.h"
#include "app/mcp_server.h"
#include "app/overlay/overlay.h"
#include "app/shift_shortcuts.h"
#include "app/tray_menu.h"
#include "core/exchange/import.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/providers.h"
#include "core/secret.h"
#include "core/settings.h"
#include "core/store/store.h"

namespace mirvel::app {

namespace {

platform::Theme theme_of(const std::string& theme) {
  if (theme == "dark") return platform::Theme::dark;
  if (theme == "light") return platform::Theme::light;
  return platform::Theme::system;
}

ApiKeyCache::Map read_api_keys() {
  ApiKeyCache::Map keys;
  for (const ProviderInfo& info : provider_table()) {
    auto key = read_secret(info.credential_entry);
    if (!key) {
      write_log_line("could not load the " + std::string(info.id) +
                     " api key: " + key.error().chain_text());
    } else if (key->has_value()) {
      keys.emplace(info.provider, std::move(**key));
    }
  }
  return keys;
}

}  // namespace

Result<void> setup(const AppHandle& app, const SetupOptions& options) {
  // Data folder and log.
  std::optional<std::filesystem::path> found = options.data_dir ? options.data_dir() : std::nullopt;
  if (!found) return fail_message("no data folder: neither XDG_DATA_HOME nor HOME is set");
  const std::filesystem::path data_dir = *found;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail_message("could not create " + data_dir.string() + ": " + ec.message());
  init_log_file(data_dir / "voice.log");
  write_log_line("starting, data in " + data_dir.string());
  // Imports cut off by a crash leave their work folders (a whole copy of a history each)
  // and unfinished backups; no import runs yet.
  if (std::size_t removed = remove_import_leftovers(data_dir); removed > 0) {
    write_log_line("removed " + std::to_string(removed) + " leftovers of interrupted imports");
  }

  ApiKeyCache::Map keys = read_api_keys();

  Settings settings = load_settings(data_dir / "settings.json");
  set_current_language(language_of_setting(settings.ui_language));
  app->shell().set_theme(theme_of(settings.theme));

  // Shift shortcuts: off while a Shift key is the hotkey.
  install_shift_shortcuts(options.desktop.accessibility_shortcuts);
  apply_shift_shortcuts(hotkey_or_default(settings.hotkey).vk);
  // The settings page lists the microphones of the same audio system the engine opens.
  set_input_device_service(options.desktop.audio_input);

  Provider provider = parse_provider(settings.provider).value_or(Provider::OpenAI);
  const bool key_found = keys.contains(provider);
  write_log_line("provider: " + std::string(provider_id(provider)) +
                 ", api key: " + (key_found ? "found" : "MISSING"));

  auto store = open_store((data_dir / "voice.db").string());
  // Only the store's own message: its causes would repeat it.
  if (!store) return fail_message(store.error().text());

  // Local speech engine: its files, the machine's graphics card and what it may download.
  auto local_files = prepare_local_files(data_dir, settings, options.local);
  if (!local_files) return fail(local_files.error());

  const std::string tooltip = build_tray_tooltip(settings, false, std::nullopt);

  // AI-client sign-in state: the clients and refresh tokens of mcp-oauth.json. The public
  // origin is set when the server starts.
  OAuthOptions oauth;
  oauth.store_path = data_dir / std::string(kOAuthFileName);
  oauth.approval_hook = request_mcp_approval(WeakAppHandle(app));
  // A client's first use (or first of a day) changes the AI clients page's list.
  oauth.use_hook = [weak = WeakAppHandle(app)] {
    if (AppHandle app = weak.lock()) emit_to_all(*app, "mcp-clients-changed");
  };

  auto state =
      std::make_shared<AppState>(std::move(*store), std::move(settings), data_dir, std::move(keys));
  state->foreground = options.desktop.foreground;
  state->clipboard = options.desktop.clipboard;
  state->key_injector = options.desktop.key_injector;
  state->oauth = load_oauth_state(std::move(oauth));
  state->start_tunnel = options.start_tunnel ? options.start_tunnel : no_tunnel_starter();
  state->local_engine = make_local_engine(app, state, *local_files, options.local);
  app->manage(state);
  (*local_files)->set_changed_callback(local_changed_notifier(app));

  // Holds nothing any more; whatever the keyring answers, the start goes on.
  (void)delete_secret(kRetiredMcpTokenEntry);

  // The AI-client server, as the settings ask.
  restart_mcp_server(app, state);

  // Main window: built hidden from its configuration.
  std::optional<platform::WindowConfig> main = app->shell().window_config(kMainWindow);
  if (!main) return fail_message("the app config has no window labelled main");
  if (auto built = app->shell().create_window(*main); !built) return fail_message(built.error());
  if (auto handle = main_window_handle(*app)) state->main_hwnd.store(*handle);

  // Overlay: without it dictation still works, only the pill is missing.
  if (auto overlay = setup_overlay(app); !overlay) {
    write_log_line("overlay setup failed: " + overlay.error().chain_text());
  }

  // Tray icon.
  platform::TrayConfig tray;
  tray.id = std::string(kTrayId);
  tray.tooltip = tooltip;
  tray.menu = tray_menu_for(*state, state->settings_copy());
  tray.icon_png = options.tray_icon_png;
  tray.menu_on_left_click = false;
  tray.on_menu = [weak = WeakAppHandle(app)](const std::string& id) {
    if (AppHandle app = weak.lock()) on_tray_menu_event(app, id);
  };
  tray.on_click = [weak = WeakAppHandle(app)](const platform::TrayClick& click) {
    if (AppHandle app = weak.lock()) on_tray_click(app, click);
  };
  if (!options.tray_factory) return fail_message("no tray icon on this desktop");
  auto icon = options.tray_factory(std::move(tray));
  if (!icon) return fail_message(icon.error());
  app->set_tray(std::move(*icon));

  // First showing: without a key for the cloud provider the user needs the main window.
  if (!key_found) show_main_window(*app);

  // Local engine: with local transcription on, the model download and the server start
  // begin in the background.
  state->local_engine->sync_local_engine();

  // The daily update check; without it the pages can still ask for one.
  if (options.update_thread) spawn_update_thread(app, state);

  // The engine thread comes last, when everything it reaches is in place.
  if (auto engine = spawn_engine_thread(app, state, options.desktop); !engine) return engine;
  return {};
}

}  // namespace mirvel::app
