// No lock of the engine is held while downloading, starting or stopping: the slot, the
// start error and each download slot have short locks of their own, and the settings are
// read through the host, which releases its lock before any engine work begins.
#include "core/local/local_engine.h"

#include "core/local/local_transcriber.h"
#include "core/log.h"

namespace mirvel::local {
namespace {

// whisper.cpp's Vulkan backend uses the devices this names (by their number), and a
// software device only when it is named.
constexpr const char* kVulkanDevicesVariable = "GGML_VK_VISIBLE_DEVICES";

nlohmann::ordered_json model_option(const LocalFiles& files, LocalModel model) {
  const auto& info = model_info(model);
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  row["id"] = info.id;
  row["bytes"] = files.model_spec(model).size;
  row["on_disk"] = files.model_on_disk(model);
  row["cpu_seconds"] = info.cpu_seconds;
  // A model without a verifiable download is not offered.
  row["available"] = files.model_available(model);
  return row;
}

}  // namespace

LocalSettings local_settings_of(const Settings& settings) {
  return LocalSettings{settings.local_stt, settings.local_use_gpu, settings.local_model};
}

Result<void> apply_local_settings_change(Settings& settings,
                                         const std::function<void(LocalSettings&)>& change,
                                         const std::function<Result<void>(const Settings&)>& save) {
  LocalSettings before = local_settings_of(settings);
  LocalSettings after = before;
  change(after);
  auto put = [&settings](const LocalSettings& fields) {
    settings.local_stt = fields.local_stt;
    settings.local_use_gpu = fields.local_use_gpu;
    settings.local_model = fields.local_model;
  };
  put(after);
  auto saved = save(settings);
  // A failed save must not leave memory ahead of the file: the next successful save of any
  // other setting would otherwise write this change after the user was told it failed.
  if (!saved) put(before);
  return saved;
}

std::optional<GraphicsCard> find_graphics_card(const std::vector<platform::GraphicsDevice>& devices,
                                               std::string_view software_device) {
  using Type = platform::GraphicsDevice::Type;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& device = devices[i];
    bool named_software = device.type == Type::Cpu && !software_device.empty() &&
                          device.name.find(software_device) != std::string::npos;
    if ((device.type == Type::DiscreteGpu || named_software) &&
        device.local_memory >= kMinimumCardMemory) {
      return GraphicsCard{device.name, i};
    }
  }
  return std::nullopt;
}

LocalEngineState::LocalEngineState(std::shared_ptr<LocalFiles> files,
                                   ServerEnvironment server_environment, runtime::Runtime& runtime,
                                   LocalEngineHost host)
    : files_(std::move(files)),
      server_environment_(std::move(server_environment)),
      runtime_(runtime),
      host_(std::move(host)) {}

LocalEngineState::~LocalEngineState() {
  wait_for_tasks();
  stop_local_server();
}

void LocalEngineState::log(std::string_view line) const {
  if (host_.log) {
    host_.log(line);
  } else {
    write_log_line(line);
  }
}

void LocalEngineState::emit_local_changed() {
  if (host_.emit_local_changed) host_.emit_local_changed();
}

void LocalEngineState::spawn(std::function<void()> work) {
  auto task = runtime_.spawn(std::move(work));
  std::lock_guard lock(tasks_mutex_);
  tasks_.push_back(std::move(task));
}

void LocalEngineState::wait_for_tasks() {
  for (;;) {
    std::vector<runtime::Task<void>> tasks;
    {
      std::lock_guard lock(tasks_mutex_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& task : tasks) (void)task.join();
  }
}

bool LocalEngineState::cuda_wanted() const {
  return !cpu_fallback_.load() && files_->card().has_value() && files_->cuda_engine_installed() &&
         files_->use_gpu();
}

std::shared_ptr<LocalServer> LocalEngineState::make_server(bool cuda, LocalModel model) const {
  // The graphics-card build runs on the card that was found, whatever else the machine has.
  std::vector<std::pair<std::string, std::string>> variables;
  if (cuda && files_->card_device()) {
    variables.emplace_back(kVulkanDevicesVariable, std::to_string(*files_->card_device()));
  }
  return std::make_shared<LocalServer>(
      cuda ? files_->cuda_engine_dir() : files_->processor_engine_dir(),
      files_->model_file_path(model), files_->server_log_path(), server_environment_,
      std::move(variables), cuda);
}

std::pair<LocalModel, std::shared_ptr<LocalServer>> LocalEngineState::local_server_for() {
  bool wanted = cuda_wanted();
  LocalModel model = files_->selected_model();
  std::lock_guard lock(slot_mutex_);
  if (!slot_ || slot_->cuda != wanted || slot_->model != model) {
    // The old server's process ends when its last holder (a transcription in flight) lets go.
    slot_ = ServerSlot{wanted, model, make_server(wanted, model)};
  }
  return {model, slot_->server};
}

Result<void> LocalEngineState::start_local_server_with_fallback() {
  bool gpu = cuda_wanted();
  auto [model, server] = local_server_for();
  auto result = server->start();
  // A server stopped while it came up gets no fall-back. Turned off (it has left the slot), it
  // keeps no error; a cancelled start keeps one, so the pages offer to try again.
  if (!result && server->was_stopped()) {
    bool cancelled;
    {
      std::lock_guard lock(slot_mutex_);
      cancelled = slot_ && slot_->server == server;
    }
    if (cancelled) {
      std::lock_guard lock(start_error_mutex_);
      start_error_ = Error::message(result.error().chain_text());
    }
    return fail(result.error());
  }
  // The model's digest is read at most once per start: it takes seconds.
  bool model_checked = false;
  if (gpu && !result) {
    // A model the card's server could not load is no fault of the card: once a checked
    // download has replaced it, the card is used again.
    model_checked = !is_card_refusal(result.error());
    if (model_found_damaged(model, result.error())) return fail(model_damaged());
    log("local: the graphics card engine did not start, using the processor: " +
        result.error().chain_text());
    cpu_fallback_.store(true);
    result = local_server_for().second->start();
  }
  if (!result && !model_checked && model_found_damaged(model, result.error())) {
    return fail(model_damaged());
  }
  std::lock_guard lock(start_error_mutex_);
  if (!result) {
    start_error_ = Error::message(result.error().chain_text());
    return fail(result.error());
  }
  start_error_.reset();
  return {};
}

Error LocalEngineState::model_damaged() {
  // Kept as its key, so the pages show it in their language.
  Error damaged = Error::localized("err.local.model_damaged");
  std::lock_guard lock(start_error_mutex_);
  start_error_ = damaged;
  return damaged;
}

// A file of the right size is trusted at start (hashing the model costs seconds), so a
// damaged one shows only when the server cannot load it; its digest then tells it from a
// server that failed for another reason, and only a new, checked download replaces it.
bool LocalEngineState::model_found_damaged(LocalModel model, const Error& failure) {
  // Without the program, or the file, the server never tried to load the model; one that
  // answered on the processor instead of the card has loaded it.
  if (const LocalizedKey* key = failure.localized_key();
      key != nullptr && (key->key == "err.local.no_engine" || key->key == "err.local.no_model")) {
    return false;
  }
  if (is_card_refusal(failure)) return false;
  auto differs = files_->model_file_differs(model);
  if (!differs || !*differs) return false;
  files_->set_model_damaged(model, true);
  log("local: the model file is damaged: its SHA-256 digest is not the published one");
  files_->notify_changed();
  return true;
}

void LocalEngineState::stop_local_server() {
  std::shared_ptr<LocalServer> server;
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_) server = std::move(slot_->server);
    slot_.reset();
  }
  if (server) server->stop();
  std::lock_guard lock(start_error_mutex_);
  start_error_.reset();
}

nlohmann::ordered_json LocalEngineState::build_local_info() {
  LocalSettings settings = host_.read_settings();
  bool greek = current_language() == Language::Greek;
  LocalModel model = files_->selected_model();
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["answer"] = settings.local_stt ? nlohmann::ordered_json(*settings.local_stt)
                                      : nlohmann::ordered_json(nullptr);
  info["model_id"] = model_info(model).id;
  info["model"] = files_->model_slot(model).view(files_->model_on_disk(model), greek).to_json();
  info["models"] = nlohmann::ordered_json::array(
      {model_option(*files_, LocalModel::TurboQ3k), model_option(*files_, LocalModel::Turbo)});
  // The card's build comes with Mirvel: nothing is downloaded for it.
  info["cuda"] = DownloadState{
      files_->cuda_engine_installed() ? DownloadState::Kind::Ready : DownloadState::Kind::Missing,
      0,
      0,
      {}}.to_json();
  info["card"] =
      files_->card() ? nlohmann::ordered_json(*files_->card()) : nlohmann::ordered_json(nullptr);
  info["engine"] = cuda_wanted() ? "cuda" : "cpu";
  info["model_bytes"] = files_->model_spec(model).size;
  info["cuda_bytes"] = nullptr;
  info["disk_bytes"] = files_->local_disk_bytes();
  info["use_gpu"] = settings.local_use_gpu;
  bool visible = !settings.local_stt && host_.main_window_visible && host_.main_window_visible();
  std::shared_ptr<LocalServer> server;
  {
    std::lock_guard lock(slot_mutex_);
    if (slot_) server = slot_->server;
  }
  // Asked from the main thread: a start in progress must not hold up the window.
  info["running"] = server && server->is_running_now();
  {
    std::lock_guard lock(start_error_mutex_);
    info["start_error"] =
        start_error_
            ? nlohmann::ordered_json(localized_error_text(current_language(), *start_error_))
            : nlohmann::ordered_json(nullptr);
  }
  info["ask"] = visible;
  info["cpu_seconds"] = model_info(model).cpu_seconds;
  // The card was wanted but did not start: the pages offer to try it again.
  info["cpu_fallback"] = cpu_fallback_.load();
  return info;
}

void LocalEngineState::sync_local_engine() {
  if (host_.read_settings().local_stt == std::optional<bool>(true)) {
    spawn([this] { download_model_and_start_task(); });
    return;
  }
  stop_local_server();
  emit_local_changed();
}

void LocalEngineState::download_model_and_start_task() {
  LocalModel model = files_->selected_model();
  if (!files_->model_on_disk(model)) {
    log("local: downloading the model");
    model = files_->selected_model();
    DownloadSlot& slot = files_->model_slot(model);
    if (!files_->model_on_disk(model) && slot.begin(files_->model_spec(model).size)) {
      files_->notify_changed();
      DownloadOptions options = files_->download_options();
      options.replace_damaged = files_->model_damaged(model);
      auto downloaded =
          download_file_checked(files_->model_spec(model), files_->model_file_path(model),
                                slot.cancel_flag(), files_->progress_callback(slot), 0, options);
      if (downloaded) files_->set_model_damaged(model, false);
      slot.finish(downloaded ? nullptr : &downloaded.error());
      files_->notify_changed();
      if (!downloaded) {
        log("local: the model was not downloaded: " + downloaded.error().chain_text());
        return;
      }
    }
    if (!files_->model_on_disk(files_->selected_model())) return;
    log("local: the model is downloaded");
  }
  if (host_.read_settings().local_stt != std::optional<bool>(true)) return;
  auto started =
      runtime_.spawn_blocking([this] { return start_local_server_with_fallback(); }).join();
  if (!started) {
    log("local: " + started.error().text());
  } else if (!*started) {
    log("local: the server did not start: " + started->error().chain_text());
  } else {
    log(std::string("local: the server is running (") + (cuda_wanted() ? "Vulkan" : "Cpu") + ", " +
        std::string(model_info(files_->selected_model()).model_name) + ")");
  }
  if (host_.read_settings().local_stt != std::optional<bool>(true)) stop_local_server();
  emit_local_changed();
}

void LocalEngineState::restart_local_engine_task() {
  (void)runtime_.spawn_blocking([this] { stop_local_server(); }).join();
  sync_local_engine();
}

Result<std::unique_ptr<stt::Transcriber>> LocalEngineState::prepare_local_transcription() {
  LocalModel selected = files_->selected_model();
  if (files_->model_on_disk(selected)) {
    auto [model, server] = local_server_for();
    stt::LocalRequestSettings settings;
    settings.beam_size = 5;
    settings.send_prompt = true;
    return std::unique_ptr<stt::Transcriber>(new LocalTranscriber(
        std::move(server), std::string(model_info(model).model_name), settings));
  }
  auto view = files_->model_slot(selected).view(false, false);
  if (view.kind == DownloadState::Kind::Downloading) {
    std::uint64_t percent = view.done * 100 / std::max<std::uint64_t>(view.total, 1);
    return fail(localized_arg_u64(Error::localized("err.local.downloading"), "percent", percent));
  }
  return fail(Error::localized("err.local.not_downloaded"));
}

Result<nlohmann::ordered_json> LocalEngineState::local_retry() {
  sync_local_engine();
  return build_local_info();
}

Result<nlohmann::ordered_json> LocalEngineState::switch_local_stt(bool on) {
  auto saved = host_.change_settings([on](LocalSettings& settings) { settings.local_stt = on; });
  if (!saved) return fail(Error::message(saved.error().text()));
  log(std::string("local: transcribing on this computer is ") + (on ? "on" : "off"));
  sync_local_engine();
  return build_local_info();
}

Result<nlohmann::ordered_json> LocalEngineState::switch_local_gpu(bool on) {
  auto saved =
      host_.change_settings([on](LocalSettings& settings) { settings.local_use_gpu = on; });
  if (!saved) return fail(Error::message(saved.error().text()));
  files_->set_use_gpu(on);
  files_->notify_changed();
  // Choosing the card again (after a fall-back too) gives it another start.
  cpu_fallback_.store(false);
  spawn([this] { restart_local_engine_task(); });
  return build_local_info();
}

Result<nlohmann::ordered_json> LocalEngineState::set_local_model(std::string_view id) {
  auto model = parse_local_model(id);
  if (!model) return fail_message("unknown local model " + std::string(id));
  // A model that cannot be downloaded leaves the usable one selected and the setting as it is.
  if (files_->usable_model(*model) == files_->selected_model()) return build_local_info();
  std::string value(id);
  auto saved =
      host_.change_settings([&value](LocalSettings& settings) { settings.local_model = value; });
  if (!saved) return fail(Error::message(saved.error().text()));
  log("local: the model is " + std::string(model_info(*model).model_name));
  files_->select_model(*model);
  spawn([this] { restart_local_engine_task(); });
  return build_local_info();
}

Result<nlohmann::ordered_json> LocalEngineState::cancel_local_download(std::string_view what) {
  // The card's build is never downloaded: "cuda" has nothing to cancel.
  if (what != "cuda") {
    files_->model_slot(LocalModel::TurboQ3k).cancel();
    files_->model_slot(LocalModel::Turbo).cancel();
    // A server still coming up gives up too; a running one is left alone.
    std::shared_ptr<LocalServer> server;
    {
      std::lock_guard lock(slot_mutex_);
      if (slot_) server = slot_->server;
    }
    if (server) server->cancel_start();
  }
  return build_local_info();
}

Result<nlohmann::ordered_json> LocalEngineState::remove_local_files() {
  if (host_.read_settings().local_stt == std::optional<bool>(true)) return build_local_info();
  stop_local_server();
  auto removed = files_->remove_downloaded_files();
  if (!removed) return fail(Error::message(removed.error().chain_text()));
  log("local: the downloaded files were removed");
  return build_local_info();
}

}  // namespace mirvel::local
