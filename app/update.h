// Mirvel's self-update in the application: the update status that the pages and the tray
// show (every change announced with "update-changed" and a tray refresh), the hourly pass
// of the thread "updates" that checks once a day, the check itself and the installation of
// the offered version.
//
// The installer of a Linux release is one self-contained shell script with its payload,
// signed with minisign like every download. It is written to <data>/updates as it arrives
// and started detached from Mirvel as
//   /bin/sh <installer> --passive --prefix <prefix>
// (run by the shell rather than executed itself, so that a data folder on a noexec mount
// does not stop it), replaces the program installed under the prefix and starts it again;
// Mirvel ends as soon as it has started. A program that does not run from an installed prefix (a
// source build run from its build folder) is a development build: its installation checks
// the download's signature and stops there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "core/error.h"
#include "core/status.h"
#include "core/update/updater.h"

namespace mirvel::app {

struct AppState;

// The variable that names another update manifest address in place of the configured one
// (a local stand-in in tests).
inline constexpr const char* kUpdateEndpointVariable = "MIRVEL_UPDATE_ENDPOINT";

// What the updater is built from and the desktop pieces the installation uses. Set once
// by the program from the application configuration; tests set their own.
struct UpdateEnvironment {
  std::string endpoint;  // $MIRVEL_UPDATE_ENDPOINT replaces it when set and not empty
  std::string pubkey;    // base64 of the minisign public-key file
  bool require_signed_version = true;
  // The prefix the running program is installed under; none for a development build.
  std::function<std::optional<std::filesystem::path>()> installed_prefix;
  // Starts the program that runs the installer (installer_command), detached from Mirvel.
  std::function<Result<void>(const std::filesystem::path& program,
                             const std::vector<std::string>& args)>
      start_installer;
};

void set_update_environment(UpdateEnvironment environment);
UpdateEnvironment update_environment();

// How the downloaded installer is started for the prefix: the program and its arguments.
struct InstallerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};
InstallerCommand installer_command(const std::filesystem::path& installer,
                                   const std::filesystem::path& prefix);

// The prefix of an installed program: the program's folder's parent when it holds
// "share/mirvel/installed" (written by `cmake --install`); none otherwise.
std::optional<std::filesystem::path> installed_prefix_of_program();

// The stored status of the updater.
struct UpdateStatus {
  std::optional<update::UpdateRelease> offered;
  std::optional<std::chrono::system_clock::time_point> last_check;
  bool verified = false;
  UpdatePhase phase = UpdatePhase::Idle;
  std::optional<UpdateFailure> failure;
};

// The `update` member of the application state.
struct UpdateMember {
  mutable std::shared_mutex mutex;  // guards `status`; held only for copies and changes
  UpdateStatus status;
  // Held by a check and an installation for their whole run, so they never overlap.
  std::mutex update_lock;
  // The wall clock of `last_check` and of the daily rule; tests replace it before use.
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
};

UpdateInfo update_info_snapshot(const UpdateMember& update);
std::optional<std::string> available_update_version(const UpdateMember& update);
void emit_update_changed(const App& app, const UpdateInfo& info);

// Each setter changes the status, announces "update-changed" with the new snapshot and
// posts a tray refresh to the main thread.
void set_update_checking(UpdateMember& update, const AppHandle& app);
void set_update_available(UpdateMember& update, const AppHandle& app,
                          std::optional<update::UpdateRelease> offered);
void set_update_check_failure(UpdateMember& update, const AppHandle& app);
void set_update_downloading(UpdateMember& update, const AppHandle& app);
void set_update_install_failure(UpdateMember& update, const AppHandle& app,
                                const update::UpdaterError& error);
void set_update_verified(UpdateMember& update, const AppHandle& app, bool verified);

// The updater configured from the update environment, for the running version.
update::UpdaterResult<update::Updater> updater_for_app();

// Whether a check is due: never checked, the clock went back, or a day has passed.
bool update_check_due(std::optional<std::chrono::system_clock::time_point> last_check,
                      std::chrono::system_clock::time_point now);

// Looks for an update and stores what it found or that it failed.
void check_for_update(UpdateMember& update, const AppHandle& app);

// One pass of the thread "updates": checks when a check is due. True when it checked.
bool update_check_pass(UpdateMember& update, const AppHandle& app);

// Removes the installers that earlier installations downloaded into <data>/updates: each
// one has done its work once Mirvel starts again (the new version, or the old one after a
// failed installation), and so has a download that was cut off. Waits while an
// installation runs.
void remove_downloaded_installers(UpdateMember& update, const std::filesystem::path& data_dir);

// Starts the thread "updates": the downloaded installers removed, a pass at once, then one
// every hour.
void spawn_update_thread(const AppHandle& app, const std::shared_ptr<AppState>& state);

// Downloads, verifies and starts the offered installer; the status at the end. A started
// installer ends Mirvel with the code 0.
UpdateInfo update_install(const AppHandle& app, AppState& state);

}  // namespace mirvel::app
