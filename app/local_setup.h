// The local speech engine's place in the application: where the processor build of
// `whisper-server` is installed, the engine state built at start from the settings and the
// machine (its download specs), its link to the settings and the windows,
// and its end when Mirvel ends.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/error.h"
#include "core/local/local_engine.h"
#include "core/local/local_files.h"
#include "core/local/local_server.h"
#include "core/settings.h"
#include "mirvel/platform/graphics_devices.h"

namespace mirvel::app {

struct AppState;

// The variable that names the resources folder in place of the installed one.
inline constexpr const char* kResourcesDirVariable = "MIRVEL_RESOURCES_DIR";

// The installed resources: $MIRVEL_RESOURCES_DIR when set and not empty, else
// <folder of the program>/../share/mirvel; none when the program's own path is unknown.
std::optional<std::filesystem::path> installed_resources_dir();

// What setup's local engine is built from; every member left empty takes the real one.
struct LocalEngineOptions {
  std::function<std::optional<std::filesystem::path>()> resources_dir;
  // The machine's graphics devices, asked once at start; none: no card is looked for.
  std::shared_ptr<platform::GraphicsDevices> graphics_devices;
  // Tests only: a software graphics device whose name contains this counts as a card.
  std::string software_graphics_device;
  std::optional<std::array<local::DownloadSpec, 2>> model_specs;  // turbo-q3k, turbo
  std::optional<local::ServerEnvironment> server_environment;
  local::FreeSpaceQuery free_space;
  // Tests only: every local model is this file, at its own size, never downloaded; the
  // models offered stay those the program can download.
  std::optional<std::filesystem::path> test_model_file;
};

// The engine's files state from the data folder, the resources' "engine" and "engine-gpu"
// folders, the card and the settings, with the line "local transcription: ..." logged (it
// names the model that will run, which for a stored choice that cannot be downloaded is
// the other one). Fails when the resources folder cannot be found.
Result<std::shared_ptr<local::LocalFiles>> prepare_local_files(
    const std::filesystem::path& data_dir, const Settings& settings,
    const LocalEngineOptions& options);

// The engine state over those files, reading and writing its settings through `state`
// (a failed save of settings.json leaves the setting as it was), announcing its changes
// with "local-changed" and asking the main window whether the first-run question shows.
std::shared_ptr<local::LocalEngineState> make_local_engine(const AppHandle& app,
                                                           const std::shared_ptr<AppState>& state,
                                                           std::shared_ptr<local::LocalFiles> files,
                                                           const LocalEngineOptions& options);

// The end of Mirvel: the running server is stopped (its process ends with it).
void stop_local_engine(const App& app);

}  // namespace mirvel::app
