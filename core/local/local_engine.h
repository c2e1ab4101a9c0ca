// The local engine kept in line with the settings: the status record every local-engine
// command answers, the model task that downloads the selected model and starts the server,
// the choice of build with the fall-back to the processor, the transcriber for the
// dictation pipeline, and the bodies of the local-engine commands.
// Every change the pages should see is announced through the host's "local-changed".
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/i18n.h"
#include "core/local/local_files.h"
#include "core/local/local_server.h"
#include "core/runtime/runtime.h"
#include "core/settings.h"
#include "core/stt/transcriber.h"
#include "mirvel/platform/graphics_devices.h"

namespace mirvel::local {

// The settings fields the engine reads and writes.
struct LocalSettings {
  std::optional<bool> local_stt;
  bool local_use_gpu = true;
  std::string local_model = "turbo-q3k";
};

// What the application gives the engine.
struct LocalEngineHost {
  // A copy of the fields, read under the settings read lock.
  std::function<LocalSettings()> read_settings;
  // Applies the change under the settings write lock and saves settings.json. When saving
  // fails the fields are put back as they were before the error is returned, so that memory
  // and file never disagree.
  std::function<Result<void>(const std::function<void(LocalSettings&)>&)> change_settings;
  // Whether the main window is shown (false when it cannot be asked).
  std::function<bool()> main_window_visible;
  // Sends "local-changed" to every window.
  std::function<void()> emit_local_changed;
  // One diagnostic line; empty: write_log_line.
  std::function<void(std::string_view)> log;
};

// The three fields as they stand in the settings record.
LocalSettings local_settings_of(const Settings& settings);

// The body of a host's change_settings, to run under the settings write lock: applies the
// change to the record and saves it; when saving fails the three fields are put back as
// they were, and the save's error is returned.
Result<void> apply_local_settings_change(Settings& settings,
                                         const std::function<void(LocalSettings&)>& change,
                                         const std::function<Result<void>(const Settings&)>& save);

enum class LocalEngineKind { Cpu, Cuda };

// The card the graphics-card build runs on: its name and its number among the devices.
struct GraphicsCard {
  std::string name;
  std::size_t device = 0;
};

// The least memory of its own a card needs: 2 GiB.
inline constexpr std::uint64_t kMinimumCardMemory = 2'147'483'648ull;

// The first discrete graphics card, of any maker, with at least 2 GiB of its own memory. A
// software device (one that runs on the processor) never counts, unless its name contains
// `software_device` when that is not empty (tests name Mesa's llvmpipe so).
std::optional<GraphicsCard> find_graphics_card(const std::vector<platform::GraphicsDevice>& devices,
                                               std::string_view software_device = {});

class LocalEngineState {
 public:
  LocalEngineState(std::shared_ptr<LocalFiles> files, ServerEnvironment server_environment,
                   runtime::Runtime& runtime, LocalEngineHost host);
  ~LocalEngineState();
  LocalEngineState(const LocalEngineState&) = delete;
  LocalEngineState& operator=(const LocalEngineState&) = delete;

  const std::shared_ptr<LocalFiles>& files() const { return files_; }

  // The LocalInfo record, keys in their fixed order.
  nlohmann::ordered_json build_local_info();
  // Downloads the model and starts the server in a task when local transcription is on;
  // otherwise stops the server here and announces it.
  void sync_local_engine();
  // Empties the server slot, ends that server's process and clears the start error.
  void stop_local_server();
  // The transcriber for the next local transcription, or why there is none.
  Result<std::unique_ptr<stt::Transcriber>> prepare_local_transcription();

  // The build the rule wants: a card, the build installed, the switch on, no fall-back.
  bool cuda_wanted() const;
  // The selected model and the server for the wanted build (replaced when it changed).
  std::pair<LocalModel, std::shared_ptr<LocalServer>> local_server_for();
  // Starts the wanted build, falling back to the processor build; blocking.
  Result<void> start_local_server_with_fallback();

  // Command bodies, each answering LocalInfo.
  Result<nlohmann::ordered_json> local_retry();
  Result<nlohmann::ordered_json> switch_local_stt(bool on);
  Result<nlohmann::ordered_json> switch_local_gpu(bool on);
  Result<nlohmann::ordered_json> set_local_model(std::string_view id);
  Result<nlohmann::ordered_json> cancel_local_download(std::string_view what);
  Result<nlohmann::ordered_json> remove_local_files();

  void emit_local_changed();
  bool cpu_fallback() const { return cpu_fallback_.load(); }
  // Waits for every task the engine started so far (tests, and the orderly exit).
  void wait_for_tasks();

 private:
  void log(std::string_view line) const;
  void spawn(std::function<void()> work);
  void download_model_and_start_task();
  void restart_local_engine_task();
  std::shared_ptr<LocalServer> make_server(bool cuda, LocalModel model) const;
  // After a failed start: whether the model file's digest shows it damaged (then marked so).
  bool model_found_damaged(LocalModel model, const Error& failure);
  // Stores the damaged model's error as the start error and gives it.
  Error model_damaged();

  struct ServerSlot {
    bool cuda = false;
    LocalModel model = LocalModel::TurboQ3k;
    std::shared_ptr<LocalServer> server;
  };

  std::shared_ptr<LocalFiles> files_;
  ServerEnvironment server_environment_;
  runtime::Runtime& runtime_;
  LocalEngineHost host_;

  std::mutex slot_mutex_;
  std::optional<ServerSlot> slot_;
  std::mutex start_error_mutex_;
  std::optional<Error> start_error_;
  std::atomic<bool> cpu_fallback_{false};

  std::mutex tasks_mutex_;
  std::vector<runtime::Task<void>> tasks_;
};

}  // namespace mirvel::local
