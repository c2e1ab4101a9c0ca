#include "app/local_setup.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "app/app_state.h"
#include "core/log.h"

namespace mirvel::app {

namespace fs = std::filesystem;

std::optional<fs::path> installed_resources_dir() {
  if (const char* named = std::getenv(kResourcesDirVariable); named != nullptr && *named != 0) {
    return fs::path(named);
  }
  // Installed as <prefix>/bin/mirvel with its resources in <prefix>/share/mirvel.
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return std::nullopt;
  return (program.parent_path() / ".." / "share" / "mirvel").lexically_normal();
}

Result<std::shared_ptr<local::LocalFiles>> prepare_local_files(const fs::path& data_dir,
                                                               const Settings& settings,
                                                               const LocalEngineOptions& options) {
  std::optional<fs::path> resources =
      options.resources_dir ? options.resources_dir() : installed_resources_dir();
  if (!resources) return fail_message("could not find the folder of the installed resources");

  local::LocalFiles::Config config;
  config.base = data_dir;
  config.processor_engine_dir = *resources / "engine";
  config.gpu_engine_dir = *resources / "engine-gpu";
  if (options.model_specs) config.model_specs = *options.model_specs;
  if (options.test_model_file) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(*options.test_model_file, ec);
    config.test_model_file = *options.test_model_file;
    for (auto& spec : config.model_specs) spec = {"", "", ec ? 0 : size};
  }
  if (options.graphics_devices) {
    if (auto card = local::find_graphics_card(options.graphics_devices->list(),
                                              options.software_graphics_device)) {
      config.card = card->name;
      config.card_device = card->device;
    }
  }
  config.use_gpu = settings.local_use_gpu;
  config.selected = local::local_model_of_setting(settings.local_model);
  if (options.free_space) config.download.free_space = options.free_space;

  std::string answered = !settings.local_stt   ? "not answered yet"
                         : *settings.local_stt ? "on"
                                               : "off";
  std::string card = config.card.value_or("none");
  auto files = std::make_shared<local::LocalFiles>(std::move(config));
  write_log_line("local transcription: " + answered +
                 ", model: " + std::string(local::model_info(files->selected_model()).model_name) +
                 ", graphics card: " + card);
  return files;
}

std::shared_ptr<local::LocalEngineState> make_local_engine(const AppHandle& app,
                                                           const std::shared_ptr<AppState>& state,
                                                           std::shared_ptr<local::LocalFiles> files,
                                                           const LocalEngineOptions& options) {
  // The engine lives inside the state, so it holds the state (and the application) weakly;
  // a task still running while the state goes sees local transcription as off.
  std::weak_ptr<AppState> weak_state = state;
  WeakAppHandle weak_app = app;
  local::LocalEngineHost host;
  host.read_settings = [weak_state] {
    std::shared_ptr<AppState> state = weak_state.lock();
    if (!state) return local::LocalSettings{};
    return state->read_settings(
        [](const Settings& settings) { return local::local_settings_of(settings); });
  };
  host.change_settings =
      [weak_state](const std::function<void(local::LocalSettings&)>& change) -> Result<void> {
    std::shared_ptr<AppState> state = weak_state.lock();
    if (!state) return fail_message("Mirvel is ending");
    // Written first and taken into memory only when the file was written: a setting the
    // user was told did not save must not reach the file later with another change.
    return state->write_settings(
        [&change](Settings& settings) {
          local::LocalSettings fields = local::local_settings_of(settings);
          change(fields);
          settings.local_stt = fields.local_stt;
          settings.local_use_gpu = fields.local_use_gpu;
          settings.local_model = fields.local_model;
        },
        SettingsWrite::OnlyWhenSaved);
  };
  host.main_window_visible = [weak_app] {
    AppHandle app = weak_app.lock();
    return app && main_window_visible(*app);
  };
  host.emit_local_changed = local_changed_notifier(app);
  return std::make_shared<local::LocalEngineState>(
      std::move(files),
      options.server_environment ? *options.server_environment : local::ServerEnvironment::system(),
      app->runtime(), std::move(host));
}

void stop_local_engine(const App& app) {
  std::shared_ptr<AppState> state = app.state();
  if (state && state->local_engine) state->local_engine->stop_local_server();
}

}  // namespace mirvel::app
