#include "app/update.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "app/shift_shortcuts.h"
#include "app/tray_menu.h"
#include "core/log.h"
#include "core/version.h"

namespace mirvel::app {

namespace {

using Clock = std::chrono::system_clock;

std::mutex environment_mutex;
UpdateEnvironment& environment_slot() {
  static UpdateEnvironment environment;
  return environment;
}

// After each setter: the pages and the tray follow the status.
void announce(UpdateMember& update, const AppHandle& app) {
  emit_update_changed(*app, update_info_snapshot(update));
  (void)app->post(refresh_tray_from_state_closure(app));
}

template <class F>
void change_status(UpdateMember& update, const AppHandle& app, F&& change) {
  {
    std::unique_lock lock(update.mutex);
    std::forward<F>(change)(update.status);
  }
  announce(update, app);
}

// Where the verified installers are written before they start.
std::filesystem::path updates_dir(const std::filesystem::path& data_dir) {
  return data_dir / "updates";
}

std::filesystem::path installer_path(const AppState& state, const std::string& version) {
  return updates_dir(state.data_dir()) / ("mirvel-" + version + "-installer");
}

// Downloads and verifies the offered installer into its file under updates/.
update::UpdaterResult<void> download_installer(
    const update::UpdaterResult<update::Updater>& updater, const update::UpdateRelease& offered,
    const std::filesystem::path& path) {
  if (!updater) return tl::unexpected(updater.error());
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return tl::unexpected(update::UpdaterError{
        false,
        Error::message("could not create " + path.parent_path().string() + ": " + ec.message())});
  }
  return updater->download(offered, path);
}

}  // namespace

void set_update_environment(UpdateEnvironment environment) {
  std::lock_guard lock(environment_mutex);
  environment_slot() = std::move(environment);
}

UpdateEnvironment update_environment() {
  std::lock_guard lock(environment_mutex);
  return environment_slot();
}

InstallerCommand installer_command(const std::filesystem::path& installer,
                                   const std::filesystem::path& prefix) {
  return {"/bin/sh", {installer.string(), "--passive", "--prefix", prefix.string()}};
}

std::optional<std::filesystem::path> installed_prefix_of_program() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return std::nullopt;
  fs::path prefix = program.parent_path().parent_path();
  if (!fs::is_regular_file(prefix / "share" / "mirvel" / "installed", ec)) return std::nullopt;
  return prefix;
}

UpdateInfo update_info_snapshot(const UpdateMember& update) {
  std::shared_lock lock(update.mutex);
  const UpdateStatus& status = update.status;
  UpdateInfo info;
  info.enabled = true;
  info.current = std::string(program_version());
  if (status.offered) info.available = status.offered->version;
  info.phase = status.phase;
  if (status.last_check && *status.last_check >= Clock::time_point{}) {
    info.checked = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(status.last_check->time_since_epoch())
            .count());
  }
  info.failure = status.failure;
  info.verified = status.verified;
  return info;
}

std::optional<std::string> available_update_version(const UpdateMember& update) {
  std::shared_lock lock(update.mutex);
  if (!update.status.offered) return std::nullopt;
  return update.status.offered->version;
}

void emit_update_changed(const App& app, const UpdateInfo& info) {
  emit_to_all(app, "update-changed", serialize_update_info(info));
}

void set_update_checking(UpdateMember& update, const AppHandle& app) {
  change_status(update, app, [](UpdateStatus& s) { s.phase = UpdatePhase::Checking; });
}

void set_update_available(UpdateMember& update, const AppHandle& app,
                          std::optional<update::UpdateRelease> offered) {
  const Clock::time_point now = update.clock();
  change_status(update, app, [&](UpdateStatus& s) {
    // A verified download stays verified only for the very same version and signature.
    const bool same = s.offered && offered && s.offered->version == offered->version &&
                      s.offered->signature == offered->signature;
    if (!same) s.verified = false;
    s.phase = UpdatePhase::Idle;
    s.failure.reset();
    s.offered = std::move(offered);
    s.last_check = now;
  });
}

void set_update_check_failure(UpdateMember& update, const AppHandle& app) {
  change_status(update, app, [](UpdateStatus& s) {
    s.phase = UpdatePhase::Idle;
    s.failure = UpdateFailure::Check;
  });
}

void set_update_downloading(UpdateMember& update, const AppHandle& app) {
  change_status(update, app, [](UpdateStatus& s) {
    s.phase = UpdatePhase::Downloading;
    s.failure.reset();
  });
}

void set_update_install_failure(UpdateMember& update, const AppHandle& app,
                                const update::UpdaterError& error) {
  change_status(update, app, [&](UpdateStatus& s) {
    s.phase = UpdatePhase::Idle;
    s.failure = error.signature ? UpdateFailure::Signature : UpdateFailure::Install;
  });
}

void set_update_verified(UpdateMember& update, const AppHandle& app, bool verified) {
  change_status(update, app, [&](UpdateStatus& s) {
    s.phase = UpdatePhase::Idle;
    s.verified = verified;
  });
}

update::UpdaterResult<update::Updater> updater_for_app() {
  UpdateEnvironment environment = update_environment();
  update::UpdaterSettings settings;
  settings.endpoint = environment.endpoint;
  if (const char* named = std::getenv(kUpdateEndpointVariable); named != nullptr && *named != 0) {
    settings.endpoint = named;
  }
  settings.pubkey = environment.pubkey;
  settings.require_signed_version = environment.require_signed_version;
  settings.current_version = std::string(program_version());
  return update::Updater::create(std::move(settings));
}

bool update_check_due(std::optional<Clock::time_point> last_check, Clock::time_point now) {
  if (!last_check) return true;
  if (now < *last_check) return true;
  return now - *last_check >= std::chrono::hours(24);
}

void check_for_update(UpdateMember& update, const AppHandle& app) {
  std::lock_guard running(update.update_lock);
  set_update_checking(update, app);
  auto found = [&]() -> update::UpdaterResult<std::optional<update::UpdateRelease>> {
    auto updater = updater_for_app();
    if (!updater) return tl::unexpected(std::move(updater).error());
    return updater->check();
  }();
  if (!found) {
    write_log_line("updates: the check failed: " + found.error().error.chain_text());
    set_update_check_failure(update, app);
    return;
  }
  if (!*found) {
    write_log_line("updates: up to date");
  } else {
    write_log_line("updates: version " + (*found)->version + " is available");
  }
  set_update_available(update, app, std::move(*found));
}

bool update_check_pass(UpdateMember& update, const AppHandle& app) {
  std::optional<Clock::time_point> last_check;
  {
    std::shared_lock lock(update.mutex);
    last_check = update.status.last_check;
  }
  if (!update_check_due(last_check, update.clock())) return false;
  check_for_update(update, app);
  return true;
}

void remove_downloaded_installers(UpdateMember& update, const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  std::lock_guard running(update.update_lock);
  std::error_code ec;
  for (fs::directory_iterator it(updates_dir(data_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("mirvel-") ||
        !(name.ends_with("-installer") || name.ends_with("-installer.part"))) {
      continue;
    }
    std::error_code removed;
    if (fs::remove(it->path(), removed); removed) {
      write_log_line("updates: could not remove " + it->path().string() + ": " + removed.message());
    }
  }
}

void spawn_update_thread(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  try {
    std::thread([app, state] {
      remove_downloaded_installers(state->update, state->data_dir());
      while (true) {
        update_check_pass(state->update, app);
        std::this_thread::sleep_for(std::chrono::seconds(3600));
      }
    }).detach();
  } catch (const std::exception& error) {
    write_log_line(std::string("updates: the thread did not start: ") + error.what());
  }
}

UpdateInfo update_install(const AppHandle& app, AppState& state) {
  UpdateMember& update = state.update;
  {
    std::lock_guard running(update.update_lock);
    std::optional<update::UpdateRelease> offered;
    {
      std::shared_lock lock(update.mutex);
      offered = update.status.offered;
    }
    if (offered) {
      const std::string version = offered->version;
      auto failed = [&](const update::UpdaterError& error) {
        write_log_line("updates: version " + version +
                       " was not installed: " + error.error.chain_text());
        set_update_install_failure(update, app, error);
      };
      write_log_line("updates: downloading version " + version);
      set_update_downloading(update, app);
      const auto updater = updater_for_app();
      const std::filesystem::path path = installer_path(state, version);
      auto downloaded = download_installer(updater, *offered, path);
      const UpdateEnvironment environment = update_environment();
      const std::optional<std::filesystem::path> prefix =
          environment.installed_prefix ? environment.installed_prefix() : std::nullopt;
      if (!downloaded) {
        failed(downloaded.error());
      } else if (!prefix) {
        // A development build checks the download and keeps its own program: nothing was
        // stopped, so nothing needs to be restored, and nothing will run the file.
        write_log_line("updates: verified; a development build does not install it");
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        set_update_verified(update, app, true);
      } else {
        write_log_line("updates: verified, starting the installer");
        const std::uint32_t vk = state.read_settings(
            [](const Settings& settings) { return hotkey_or_default(settings.hotkey).vk; });
        apply_shift_shortcuts(0);
        if (state.local_engine) state.local_engine->stop_local_server();
        update::UpdaterResult<void> started = [&]() -> update::UpdaterResult<void> {
          // The file is checked once more right before it runs.
          if (auto again = updater->verify_file(*offered, path); !again) return again;
          if (!environment.start_installer) {
            return tl::unexpected(
                update::UpdaterError{false, Error::message("no way to start the installer")});
          }
          const InstallerCommand command = installer_command(path, *prefix);
          if (auto run = environment.start_installer(command.program, command.args); !run) {
            return tl::unexpected(update::UpdaterError{
                false, Error::context("could not start the installer", run.error())});
          }
          return {};
        }();
        if (started) {
          // The installer replaces the program and starts it again; Mirvel ends here.
          app->exit(0);
        } else {
          apply_shift_shortcuts(vk);
          if (state.local_engine) state.local_engine->sync_local_engine();
          failed(started.error());
        }
      }
    }
  }
  return update_info_snapshot(update);
}

}  // namespace mirvel::app
