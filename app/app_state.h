// The one application state of Mirvel, built once by setup and shared by counted
// references until the process ends: the settings (with the one way to change them), the
// store, the API-key cache, the folders, the microphone status and the small flags that
// the engine, the overlay and the AI-client server share. Also the operations that several
// parts of the program share on top of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/mcp_server.h"
#include "app/update.h"
#include "core/audio/mic_status.h"
#include "core/error.h"
#include "core/local/local_engine.h"
#include "core/mcp/http_server.h"
#include "core/mcp/oauth_state.h"
#include "core/providers.h"
#include "core/settings.h"
#include "core/store/store.h"
#include "mirvel/platform/clipboard.h"
#include "mirvel/platform/foreground.h"
#include "mirvel/platform/key_injector.h"

namespace mirvel::app {

// The providers' API keys as read from the credential store at start and kept in step by
// the key commands. Holds only non-empty keys.
class ApiKeyCache {
 public:
  using Map = std::map<Provider, std::string>;

  ApiKeyCache() = default;
  explicit ApiKeyCache(Map keys);

  std::optional<std::string> get(Provider provider) const;
  // An empty key removes the provider's entry.
  void set(Provider provider, std::string key);
  void erase(Provider provider);

 private:
  mutable std::shared_mutex mutex_;
  Map keys_;
};

// How a settings writer treats a failed write of settings.json.
enum class SettingsWrite {
  // The change stays in memory even when the file cannot be written (it reaches the file
  // with the next successful write).
  KeepChange,
  // The file is written first; the record takes the change only when that succeeded.
  OnlyWhenSaved,
};

struct AppState {
  AppState(Store store, Settings settings, std::filesystem::path data_dir, ApiKeyCache::Map keys);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // --- settings ---------------------------------------------------------------------------
  // A copy of the whole record, taken under the read lock.
  Settings settings_copy() const;
  // Runs `read` under the read lock and gives its result; `read` copies what it needs and
  // must not touch the network. The store may be used inside (settings first, store second).
  template <class F>
  auto read_settings(F&& read) const {
    std::shared_lock lock(settings_mutex_);
    return std::forward<F>(read)(static_cast<const Settings&>(settings_));
  }
  // The one way to change the settings: under the write lock `change` edits the record and
  // settings.json is written from it, so that file and record change together. The error is
  // the write's; with KeepChange the record keeps the change all the same.
  Result<void> write_settings(const std::function<void(Settings&)>& change,
                              SettingsWrite mode = SettingsWrite::KeepChange);
  // Like write_settings with KeepChange, but settings.json is written only when `change`
  // answers that it changed the record.
  Result<void> write_settings_if_changed(const std::function<bool(Settings&)>& change);

  const std::filesystem::path& settings_path() const { return settings_path_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // --- members ------------------------------------------------------------------------------
  Store store;
  ApiKeyCache api_keys;
  audio::MicStatusCell mic_status;

  // The local speech engine (files, downloads, the server process); null until setup
  // prepared it.
  std::shared_ptr<local::LocalEngineState> local_engine;

  // What the dictation tasks paste with (the window in front, the clipboard, the paste
  // chord); null where the desktop has none, and then nothing is pasted.
  std::shared_ptr<platform::Foreground> foreground;
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::KeyInjector> key_injector;

  // The update status and the lock that keeps a check and an installation apart.
  UpdateMember update;

  std::atomic<std::uint64_t> main_hwnd{0};     // native handle of the window "main"
  std::atomic<std::uint64_t> picker_token{0};  // the open project picker; 0: none
  std::atomic<std::uint64_t> picker_seq{0};    // last picker token handed out
  std::atomic<bool> recording{false};          // a recording is shown
  std::atomic<bool> tunnel_online{false};      // the tunnel reports an online address
  std::atomic<bool> address_changed{false};    // the tunnel came up at a new address

  // --- AI-client server -----------------------------------------------------------------
  // The sign-in state shared with the listener's connections; null until setup loaded it.
  std::shared_ptr<OAuthState> oauth;
  // How a public address is made for the listener (a build without a tunnel client has a
  // starter that makes none).
  TunnelStarter start_tunnel;
  // The running tunnel and listener. A restart holds both mutexes, the tunnel's first, from
  // stopping the old ones to recording the new ones.
  std::mutex tunnel_mutex;
  std::unique_ptr<PublicTunnel> tunnel_handle;
  std::mutex listener_mutex;
  std::optional<McpHttpServer> mcp_listener;
  // Why nothing serves after the last restart (translated when it was recorded), or none.
  std::shared_mutex serving_error_mutex;
  std::optional<std::string> serving_error;

 private:
  mutable std::shared_mutex settings_mutex_;
  Settings settings_;
  const std::filesystem::path settings_path_;
  const std::filesystem::path data_dir_;
};

// The cached key of a provider (a copy), or none.
std::optional<std::string> cached_api_key(const AppState& state, Provider provider);

// The provider of the settings (a text that names none counts as openai) and its cached
// key, or none.
std::pair<Provider, std::optional<std::string>> current_api_key(const AppState& state);

// The project new dictations go to: the settings' choice while that project exists; none
// when nothing is chosen, the project is gone or the store cannot tell. Takes the settings
// read lock and asks the store inside it, the order every holder of both keeps.
std::optional<std::int64_t> selected_existing_project(const AppState& state);

// Sets the project new dictations go to (none: no project) and writes settings.json, both
// under the settings write lock. A failed write answers its text in the interface language;
// the record keeps the new value all the same. Checks nothing about the project.
std::optional<std::string> store_settings(AppState& state, std::optional<std::int64_t> project_id);

// Has the tray rebuilt from the state on the main thread and announces "projects-changed".
// Never fails.
void emit_projects_changed(const AppHandle& app);

// The change callback of the local speech engine: each call announces "local-changed".
std::function<void()> local_changed_notifier(const AppHandle& app);

}  // namespace mirvel::app
