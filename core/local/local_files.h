// The local speech engine's files: where the model files and the graphics-card build lie,
// what to download for each model, how each download is going, the verified download itself
// (resumed, checked for room, cancellable, size and SHA-256 checked before the file takes
// its final name), and the tests and removal of those files.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/net/http_client.h"

namespace mirvel::local {

enum class LocalModel : std::uint8_t { TurboQ3k = 0, Turbo = 1 };

struct LocalModelInfo {
  std::string_view id;          // the setting `local_model` and the pages
  std::string_view file_name;   // in the folder `models`
  std::uint64_t size;           // exact bytes
  std::string_view model_name;  // log lines and the local transcriber
  std::uint64_t cpu_seconds;    // estimate of one dictation on the processor
};

const LocalModelInfo& model_info(LocalModel model);
// Exactly "turbo" or "turbo-q3k".
std::optional<LocalModel> parse_local_model(std::string_view id);
// The setting's value: "turbo" gives turbo, anything else turbo-q3k.
LocalModel local_model_of_setting(std::string_view id);

struct DownloadSpec {
  std::string url;     // empty: the file has no download whose contents can be checked
  std::string sha256;  // 64 hexadecimal digits, either case
  std::uint64_t size = 0;

  bool has_source() const { return !url.empty(); }
};

// The program's own download specs. The smaller model has no public download of this name
// and size whose digest is published: it comes without a source and is never fetched.
DownloadSpec model_download_spec(LocalModel model);

// Room kept free beyond every download.
inline constexpr std::uint64_t kDownloadReserveBytes = 200'000'000;

// The error of a download stopped by its cancel flag; its display text is "cancelled".
Error cancelled_error();
bool is_cancelled_error(const Error& error);

// A size for the user: "1.6 GB" from 1,000,000,000 bytes on, else whole "368 MB".
std::string size_text(std::uint64_t bytes);

// What a slot holds.
struct SlotState {
  enum class Kind { Idle, Downloading, Failed };
  Kind kind = Kind::Idle;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string text_en;  // Failed: the whole error text in English
  std::string text_el;  // and in Greek
};

// What the pages see of a slot.
struct DownloadState {
  enum class Kind { Missing, Downloading, Ready, Failed };
  Kind kind = Kind::Missing;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string message;

  // {"state": "missing" | "downloading" (+ done, total) | "ready" | "failed" (+ message)}
  nlohmann::ordered_json to_json() const;
};

// One download target: its state and the cancel flag its running download polls.
class DownloadSlot {
 public:
  // False (and nothing changes) while a download of this slot runs; otherwise clears the
  // cancel flag and starts at {0, total}.
  bool begin(std::uint64_t total);
  // Stores the progress; true when the whole percentage changed.
  bool report_progress(std::uint64_t done, std::uint64_t total);
  // Idle after success or cancellation, Failed with the texts otherwise.
  void finish(const Error* error);
  // Idle, whatever it was.
  void reset();
  SlotState state() const;
  DownloadState view(bool on_disk, bool greek) const;

  std::atomic<bool>& cancel_flag() { return cancel_; }
  void cancel() { cancel_.store(true); }

 private:
  mutable std::mutex mutex_;
  SlotState state_;
  std::atomic<bool> cancel_{false};
};

// Bytes free at the path, or at its nearest existing ancestor folder.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& path);

// The SHA-256 digest of a file as 64 lower-case hexadecimal digits, read in 1 MiB blocks.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// 0 when the path cannot be examined; a file's size; a folder's entries summed.
std::uint64_t disk_usage(const std::filesystem::path& path);

// Same path with ".part" added to the file name.
std::filesystem::path partial_download_path(const std::filesystem::path& path);

struct DownloadOptions {
  // Connection and read time-outs of the download client.
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds read_timeout{60'000};
  FreeSpaceQuery free_space;  // empty: free_disk_space
  // The file at the destination is known to be damaged: its right size does not make the
  // download done, and it is replaced only by a download whose digest was checked.
  bool replace_damaged = false;
};

using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Fetches spec.url into dest: resumes from dest's ".part", checks the room first, reports
// progress, stops on the cancel flag (keeping the part), and gives the file its final name
// only once its size and digest are right. A file already at dest with the right size counts
// as done and is left alone (the user's file is never deleted here) unless the options say
// it is damaged. A spec without a source fails before anything is fetched. Blocks the
// calling thread.
Result<void> download_file_checked(const DownloadSpec& spec, const std::filesystem::path& dest,
                                   std::atomic<bool>& cancel, const DownloadProgress& progress,
                                   std::uint64_t extra_bytes, const DownloadOptions& options = {});

// Where everything lies and how each download goes; shared by the engine's tasks.
class LocalFiles {
 public:
  struct Config {
    std::filesystem::path base;                  // the data folder
    std::filesystem::path processor_engine_dir;  // installed resources' "engine"
    std::filesystem::path gpu_engine_dir;        // installed resources' "engine-gpu"
    std::array<DownloadSpec, 2> model_specs{model_download_spec(LocalModel::TurboQ3k),
                                            model_download_spec(LocalModel::Turbo)};
    std::optional<std::string> card;
    // The card's number among the machine's graphics devices, as the engine counts them.
    std::optional<std::size_t> card_device;
    bool use_gpu = true;
    LocalModel selected = LocalModel::TurboQ3k;
    DownloadOptions download;
    // Tests: when set, the file of every model (the specs then carry its size). The models
    // offered stay those the program's own specs can download.
    std::filesystem::path test_model_file;
  };

  explicit LocalFiles(Config config);

  const std::filesystem::path& base() const { return config_.base; }
  const std::filesystem::path& processor_engine_dir() const { return config_.processor_engine_dir; }
  const DownloadSpec& model_spec(LocalModel model) const;
  const std::optional<std::string>& card() const { return config_.card; }
  const std::optional<std::size_t>& card_device() const { return config_.card_device; }
  const DownloadOptions& download_options() const { return config_.download; }

  DownloadSlot& model_slot(LocalModel model);

  std::filesystem::path models_dir() const;
  std::filesystem::path model_file_path(LocalModel model) const;
  std::filesystem::path cuda_engine_dir() const;
  std::filesystem::path server_log_path() const;

  // The graphics-card build comes with Mirvel: installed means present in the resources.
  bool cuda_engine_installed() const;
  // The model file exists with exactly the spec's size and has not been found damaged. Its
  // digest was checked when it was downloaded; a file put there by other means is taken as
  // it is until the server cannot load it.
  bool model_on_disk(LocalModel model) const;
  // Whether the model file's SHA-256 digest differs from the spec's (reads the whole file);
  // false when the spec has no digest to compare with.
  Result<bool> model_file_differs(LocalModel model) const;
  // The model file is known to be damaged: it counts as not on disk, and its download
  // replaces it. Cleared by a checked download and by removing the downloaded files.
  void set_model_damaged(LocalModel model, bool damaged);
  bool model_damaged(LocalModel model) const;

  // The model Mirvel can use for a wanted one: the wanted model when its spec has a source,
  // else the other model when that one has (so a stored "turbo-q3k" uses the full model).
  LocalModel usable_model(LocalModel wanted) const;
  // Whether the model's file can be downloaded (with a test file standing in for every
  // model: whether the program could download it).
  bool model_available(LocalModel model) const;

  LocalModel selected_model() const;
  // Stores the usable model for the choice, cancels the other model's download, notifies.
  void select_model(LocalModel model);

  bool use_gpu() const { return use_gpu_.load(); }
  void set_use_gpu(bool on) { use_gpu_.store(on); }

  void set_changed_callback(std::function<void()> callback);
  // Calls the changed callback, if any, outside its lock.
  void notify_changed() const;
  // The progress callback of a slot: stores the progress and notifies once per percent.
  DownloadProgress progress_callback(DownloadSlot& slot);

  std::uint64_t local_disk_bytes() const;
  // Cancels every download, deletes the downloaded models (never the builds in the
  // resources), resets the slots, notifies.
  Result<void> remove_downloaded_files();

 private:
  Config config_;
  std::array<DownloadSlot, 2> model_slots_;
  std::array<std::atomic<bool>, 2> model_damaged_{};
  std::atomic<bool> use_gpu_;
  mutable std::mutex selected_mutex_;
  LocalModel selected_;
  mutable std::mutex callback_mutex_;
  std::shared_ptr<const std::function<void()>> changed_;
};

}  // namespace mirvel::local
