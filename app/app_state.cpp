/*
 * Implements the API-key cache and the settings access of AppState, plus helpers shared across
 * commands. The cache and the settings record each sit behind a shared mutex: readers take it
 * shared, writers take it exclusively. The helpers read settings through read_settings, change
 * them through write_settings, and turn results into events for the windows and the tray.
 */
#include "app/app_state.h"

#include <mutex>

#include "app/tray_menu.h"
#include "core/i18n.h"

namespace mirvel::app {

ApiKeyCache::ApiKeyCache(Map keys) {
  for (auto& [provider, key] : keys) {
    // Empty keys are dropped here and in set, so get never hands out an empty string.
    if (!key.empty()) keys_.emplace(provider, std::move(key));
  }
}

std::optional<std::string> ApiKeyCache::get(Provider provider) const {
  std::shared_lock lock(mutex_);
  auto it = keys_.find(provider);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

void ApiKeyCache::set(Provider provider, std::string key) {
  std::unique_lock lock(mutex_);
  if (key.empty()) {
    keys_.erase(provider);
  } else {
    keys_[provider] = std::move(key);
  }
}

void ApiKeyCache::erase(Provider provider) {
  std::unique_lock lock(mutex_);
  keys_.erase(provider);
}

AppState::AppState(Store store_in, Settings settings, std::filesystem::path data_dir,
                   ApiKeyCache::Map keys)
    : store(std::move(store_in)),
      api_keys(std::move(keys)),
      settings_(std::move(settings)),
      settings_path_(data_dir / "settings.json"),
      data_dir_(std::move(data_dir)) {}

Settings AppState::settings_copy() const {
  std::shared_lock lock(settings_mutex_);
  return clone_settings(settings_);
}

Result<void> AppState::write_settings(const std::function<void(Settings&)>& change,
                                      SettingsWrite mode) {
  std::unique_lock lock(settings_mutex_);
  // KeepChange edits the live record before the file is written, so a failed save still leaves the
  // change in memory.
  if (mode == SettingsWrite::KeepChange) {
    change(settings_);
    return save_settings_file(settings_, settings_path_);
  }
  // OnlyWhenSaved edits a copy and swaps it in only after the save succeeded; on failure the
  // record stays exactly as before.
  Settings next = clone_settings(settings_);
  change(next);
  RETURN_IF_ERROR(save_settings_file(next, settings_path_));
  settings_ = std::move(next);
  return {};
}

Result<void> AppState::write_settings_if_changed(const std::function<bool(Settings&)>& change) {
  std::unique_lock lock(settings_mutex_);
  // When change answers false the file is not written, but any edits it made to the live record
  // stay in memory.
  if (!change(settings_)) return {};
  return save_settings_file(settings_, settings_path_);
}

std::optional<std::string> cached_api_key(const AppState& state, Provider provider) {
  return state.api_keys.get(provider);
}

std::pair<Provider, std::optional<std::string>> current_api_key(const AppState& state) {
  Provider provider = state.read_settings(
      [](const Settings& s) { return parse_provider(s.provider).value_or(Provider::OpenAI); });
  return {provider, cached_api_key(state, provider)};
}

std::optional<std::int64_t> selected_existing_project(const AppState& state) {
  return state.read_settings([&](const Settings& settings) -> std::optional<std::int64_t> {
    if (!settings.selected_project_id) return std::nullopt;
    // A store error counts the same as a missing project; the store is asked while the settings
    // read lock is held.
    auto exists = project_exists(state.store, *settings.selected_project_id);
    if (!exists || !*exists) return std::nullopt;
    return settings.selected_project_id;
  });
}

std::optional<std::string> store_settings(AppState& state, std::optional<std::int64_t> project_id) {
  auto written = state.write_settings([&](Settings& s) { s.selected_project_id = project_id; });
  // A successful write gives no text; only a failure is turned into a message.
  if (written) return std::nullopt;
  return localized_error_text(current_language(), written.error());
}

void emit_projects_changed(const AppHandle& app) {
  (void)app->post(refresh_tray_from_state_closure(app));
  emit_to_all(*app, "projects-changed");
}

std::function<void()> local_changed_notifier(const AppHandle& app) {
  // The engine state that keeps this callback lives inside the application's own state.
  return [weak = WeakAppHandle(app)] {
    if (AppHandle app = weak.lock()) emit_to_all(*app, "local-changed");
  };
}

}  // namespace mirvel::app
