// Downloads stream to a ".part" file beside the destination and are renamed only after the
// size and digest match, so a half-fetched or tampered file never takes the final name. A
// file already at its destination with the right size counts as present: it is never hashed
// again, and never deleted, at start or when checked.
#include "core/local/local_files.h"

#include <sodium.h>

#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include "core/i18n.h"
#include "core/local/local_server.h"
#include "mirvel/platform/child_process.h"

namespace mirvel::local {
namespace fs = std::filesystem;

namespace {

// Each model's row is found by its enum value through model_info, which maps the value 1 to the
// second row and any other value to the first.
constexpr std::array<LocalModelInfo, 2> kModels{{
    {"turbo-q3k", "ggml-large-v3-turbo-q3_k.bin", 367'690'215, "whisper-large-v3-turbo-q3k", 8},
    {"turbo", "ggml-large-v3-turbo.bin", 1'624'555'275, "whisper-large-v3-turbo", 19},
}};

// Both cancelled_error and is_cancelled_error use this text, so a cancellation is recognised by
// this exact text rather than by a key.
constexpr std::string_view kCancelledText = "cancelled";

// Turns an OS error into a plain message of the form "<what> <path>: <reason>", with the path
// shown through path_display_text.
Error system_error(const std::error_code& code, std::string_view what, const fs::path& path) {
  return Error::message(std::string(what) + " " + path_display_text(path) + ": " + code.message());
}

// Compares ASCII letters only, so a digest written in upper case still matches the lower-case hex
// that sha256_file_hex produces; strings of different length never match.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

const LocalModelInfo& model_info(LocalModel model) {
  return kModels[static_cast<std::size_t>(model) == 1 ? 1 : 0];
}

// Strict: any id other than the two known ones gives nullopt, so set_local_model can refuse it.
std::optional<LocalModel> parse_local_model(std::string_view id) {
  if (id == "turbo") return LocalModel::Turbo;
  if (id == "turbo-q3k") return LocalModel::TurboQ3k;
  return std::nullopt;
}

// Lenient, unlike parse_local_model: any unknown or empty setting value falls back to TurboQ3k
// instead of failing.
LocalModel local_model_of_setting(std::string_view id) {
  return id == "turbo" ? LocalModel::Turbo : LocalModel::TurboQ3k;
}

// The full model as the whisper.cpp project publishes it, with its published digest. The
// smaller model is published nowhere under this name and size, so it has no source: a file
// that cannot be checked is not downloaded.
DownloadSpec model_download_spec(LocalModel model) {
  if (model == LocalModel::Turbo) {
    return {"https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin",
            "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69",
            model_info(model).size};
  }
  // Only the size is known here, with no URL or digest, so download_file_checked refuses to fetch
  // this model and model_file_differs cannot judge it.
  return {"", "", model_info(model).size};
}

Error cancelled_error() {
  return Error::message(std::string(kCancelledText));
}

bool is_cancelled_error(const Error& error) {
  // Requires no localized key and no source as well as the text, so a message that only reads
  // "cancelled" inside a chain is not taken for a cancellation.
  return error.localized_key() == nullptr && error.source() == nullptr &&
         error.text() == kCancelledText;
}

std::string size_text(std::uint64_t bytes) {
  char buffer[64];
  // Decimal units. For example, 1,624,555,275 bytes gives "1.6 GB" and 367,690,215 gives "368 MB";
  // 999,600,000 stays in the MB branch and rounds to "1000 MB".
  if (bytes >= 1'000'000'000) {
    std::snprintf(buffer, sizeof buffer, "%.1f GB", static_cast<double>(bytes) / 1e9);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.0f MB", std::round(static_cast<double>(bytes) / 1e6));
  }
  return buffer;
}

nlohmann::ordered_json DownloadState::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  switch (kind) {
    case Kind::Missing:
      out["state"] = "missing";
      break;
    case Kind::Downloading:
      out["state"] = "downloading";
      out["done"] = done;
      out["total"] = total;
      break;
    case Kind::Ready:
      out["state"] = "ready";
      break;
    case Kind::Failed:
      out["state"] = "failed";
      out["message"] = message;
      break;
  }
  return out;
}

bool DownloadSlot::begin(std::uint64_t total) {
  std::lock_guard lock(mutex_);
  // A second caller gets false while a download runs, so only one task fetches a given model; the
  // cancel flag is cleared only for a new download.
  if (state_.kind == SlotState::Kind::Downloading) return false;
  cancel_.store(false);
  state_ = SlotState{SlotState::Kind::Downloading, 0, total, {}, {}};
  return true;
}

bool DownloadSlot::report_progress(std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> old;
  // The percentage is compared only when the previous state was a download with a known total;
  // otherwise old stays empty and any nonzero total counts as a change.
  if (state_.kind == SlotState::Kind::Downloading && state_.total != 0) {
    old = state_.done * 100 / state_.total;
  }
  state_ = SlotState{SlotState::Kind::Downloading, done, total, {}, {}};
  // Returns true only when the whole percentage changes. With a total of 1000, going from done 5
  // (0%) to done 12 (1%) reports true, and 12 to 19 reports false. A total of 0 always gives
  // false.
  return total != 0 && std::optional<std::uint64_t>(done * 100 / total) != old;
}

void DownloadSlot::finish(const Error* error) {
  std::lock_guard lock(mutex_);
  // A success and a user's cancellation both return the slot to Idle, so a cancellation is never
  // shown as a failure.
  if (error == nullptr || is_cancelled_error(*error)) {
    state_ = SlotState{};
    return;
  }
  // Both language texts are stored now, so view can pick one later without keeping the Error.
  state_ = SlotState{SlotState::Kind::Failed, 0, 0, localized_error_text(Language::English, *error),
                     localized_error_text(Language::Greek, *error)};
}

void DownloadSlot::reset() {
  std::lock_guard lock(mutex_);
  state_ = SlotState{};
}

SlotState DownloadSlot::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

DownloadState DownloadSlot::view(bool on_disk, bool greek) const {
  SlotState state = this->state();
  using K = DownloadState::Kind;
  switch (state.kind) {
    case SlotState::Kind::Idle:
      return DownloadState{on_disk ? K::Ready : K::Missing, 0, 0, {}};
    case SlotState::Kind::Downloading:
      return DownloadState{K::Downloading, state.done, state.total, {}};
    case SlotState::Kind::Failed:
      // A file of the right size on disk outranks an older failed attempt.
      if (on_disk) return DownloadState{K::Ready, 0, 0, {}};
      return DownloadState{K::Failed, 0, 0, greek ? state.text_el : state.text_en};
  }
  return {};
}

std::optional<std::uint64_t> free_disk_space(const fs::path& path) {
  std::error_code error;
  fs::path folder = path;
  // Walks up to the nearest folder that exists, because the destination's folder may not be
  // created yet. For example, base/models with models absent is measured at base. A symlink is not
  // followed, so the walk goes on past it.
  while (!folder.empty()) {
    if (fs::is_directory(fs::symlink_status(folder, error))) break;
    // Stops at the root, or at a relative path with no parent, when no folder was found: the free
    // space is then unknown.
    if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
    folder = folder.parent_path();
  }
  if (folder.empty()) return std::nullopt;
  return platform::free_disk_space_of(folder);
}

Result<std::string> sha256_file_hex(const fs::path& path) {
  // Setting up the digest library more than once is allowed; only a negative result means it
  // failed.
  if (sodium_init() < 0) return fail_message("the digest library could not be set up");
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return fail(system_error(std::error_code(errno, std::generic_category()), "reading", path));
  }
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> block(1 << 20);
  for (;;) {
    std::size_t got = std::fread(block.data(), 1, block.size(), file);
    if (got > 0) crypto_hash_sha256_update(&state, block.data(), got);
    // A short read means end of file or an error; ferror tells them apart, and errno is saved
    // before fclose can change it.
    if (got < block.size()) {
      bool failed = std::ferror(file) != 0;
      int error = errno;
      std::fclose(file);
      if (failed) {
        return fail(system_error(std::error_code(error, std::generic_category()), "reading", path));
      }
      break;
    }
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    // High nibble first, giving 64 lowercase hex characters.
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 15]);
  }
  return hex;
}

std::uint64_t disk_usage(const fs::path& path) {
  std::error_code error;
  auto status = fs::symlink_status(path, error);
  if (error) return 0;
  if (fs::is_symlink(status)) {
    // The link's own size, as the file system reports it for the link.
    auto size = fs::file_size(path, error);
    return error ? 0 : size;
  }
  // A folder's usage is the sum of its entries, found by recursion; an entry that cannot be read
  // counts as 0, and a failed iteration ends the sum early.
  if (fs::is_directory(status)) {
    std::uint64_t sum = 0;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
      sum += disk_usage(it->path());
    }
    return sum;
  }
  auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

fs::path partial_download_path(const fs::path& path) {
  fs::path part = path;
  part += ".part";
  return part;
}

Result<void> download_file_checked(const DownloadSpec& spec, const fs::path& dest,
                                   std::atomic<bool>& cancel, const DownloadProgress& progress,
                                   std::uint64_t extra_bytes, const DownloadOptions& options) {
  std::error_code error;
  std::optional<std::uint64_t> free;
  if (dest.has_parent_path()) {
    free = options.free_space ? options.free_space(dest.parent_path())
                              : free_disk_space(dest.parent_path());
  }

  // A destination already of the published size is accepted without hashing, unless the caller
  // marked it damaged, which forces a checked download.
  if (auto size = fs::file_size(dest, error);
      !error && size == spec.size && !options.replace_damaged)
    return {};
  if (!spec.has_source()) {
    return fail_message("there is no download of " + path_display_text(dest.filename()) +
                        " whose contents can be checked");
  }

  fs::path part = partial_download_path(dest);
  std::uint64_t have = 0;
  if (auto size = fs::file_size(part, error); !error) have = size;
  // A partial file longer than the whole cannot be resumed, so it is deleted and the download
  // starts again from zero.
  if (have > spec.size) {
    fs::remove(part, error);
    have = 0;
  }

  // Only the missing bytes count, plus the caller's extra and a reserve. For example, size 1000
  // with 400 already in the part needs 600 + extra + reserve. When the free space is unknown the
  // check is skipped.
  std::uint64_t needed = spec.size - have + extra_bytes + kDownloadReserveBytes;
  if (free && *free < needed) {
    Error room = Error::localized("err.local.download.no_room");
    room = localized_arg_string(std::move(room), "needed", size_text(needed));
    room = localized_arg_string(std::move(room), "free", size_text(*free));
    return fail(std::move(room));
  }
  // Checked after the space check, so a lack of room is reported even when the download was
  // already cancelled.
  if (cancel.load()) return fail(cancelled_error());

  if (dest.has_parent_path()) {
    fs::create_directories(dest.parent_path(), error);
    if (error) return fail(system_error(error, "creating", dest.parent_path()));
  }

  if (have < spec.size) {
    net::ClientOptions client_options;
    client_options.connect_timeout = options.connect_timeout;
    client_options.read_timeout = options.read_timeout;
    ASSIGN_OR_RETURN(auto client, net::HttpClient::create(client_options));
    net::Request request = net::Request::get(spec.url);
    // Asks to resume where the partial file ends.
    if (have > 0) request.range_from(have);

    std::FILE* file = nullptr;
    std::optional<Error> stop;  // why the receiver ended the transfer
    net::StreamHandler handler;
    handler.on_head = [&](const net::ResponseHead& head) {
      // 206 means the range was honoured, so bytes are appended. Any other 2xx sends the whole
      // file, so the part is truncated and counting restarts at 0.
      if (head.status == 206) {
        file = std::fopen(part.c_str(), "ab");
      } else if (head.status >= 200 && head.status <= 299) {
        have = 0;
        file = std::fopen(part.c_str(), "wb");
      } else {
        stop = localized_arg_status(Error::localized("err.local.download.failed"), "status",
                                    static_cast<unsigned>(head.status));
        return false;
      }
      if (file == nullptr) {
        stop = system_error(std::error_code(errno, std::generic_category()), "opening", part);
        return false;
      }
      // Reports the resumed amount at once, so progress does not start from 0 on a resume.
      if (progress) progress(have, spec.size);
      return true;
    };
    handler.on_data = [&](std::string_view data) {
      if (cancel.load()) {
        stop = cancelled_error();
        return false;
      }
      if (std::fwrite(data.data(), 1, data.size(), file) != data.size()) {
        stop = system_error(std::error_code(errno, std::generic_category()), "writing", part);
        return false;
      }
      have += data.size();
      if (progress) progress(have, spec.size);
      return true;
    };
    net::CallOptions call;
    call.cancel = &cancel;
    auto streamed = client->stream(request, handler, call);
    // A failed close can lose buffered bytes, so it counts as a write error unless an earlier stop
    // reason is already set.
    if (file != nullptr && std::fclose(file) != 0 && !stop) {
      stop = system_error(std::error_code(errno, std::generic_category()), "writing", part);
    }
    // Precedence: the handler's own reason first, then cancellation, then the transport error.
    if (stop) return fail(std::move(*stop));
    if (cancel.load()) return fail(cancelled_error());
    if (!streamed) {
      return fail(localized_with_source(Error::localized("err.local.download.no_connection"),
                                        std::move(streamed).error()));
    }
  }

  // The stream ended early. The part is kept, so the next attempt resumes from here.
  if (have < spec.size) return fail(Error::localized("err.local.download.no_connection"));

  ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(part));
  // Too many bytes or a wrong digest both discard the part, so the next attempt starts from zero.
  if (have != spec.size || !equal_ignoring_case(digest, spec.sha256)) {
    fs::remove(part, error);
    return fail(Error::localized("err.local.download.wrong_file"));
  }
  // Renaming is the only way a checked file reaches its final name.
  fs::rename(part, dest, error);
  if (error) return fail(system_error(error, "renaming", part));
  return {};
}

LocalFiles::LocalFiles(Config config)
    : config_(std::move(config)),
      use_gpu_(config_.use_gpu),
      selected_(usable_model(config_.selected)) {}

bool LocalFiles::model_available(LocalModel model) const {
  // With a test model file configured, availability follows the built-in spec rather than the
  // configured one.
  if (!config_.test_model_file.empty()) return model_download_spec(model).has_source();
  return model_spec(model).has_source();
}

LocalModel LocalFiles::usable_model(LocalModel wanted) const {
  LocalModel other = wanted == LocalModel::Turbo ? LocalModel::TurboQ3k : LocalModel::Turbo;
  // Switches to the other model only when it is available and the wanted one is not; when neither
  // is available, the wanted model is kept.
  return !model_available(wanted) && model_available(other) ? other : wanted;
}

const DownloadSpec& LocalFiles::model_spec(LocalModel model) const {
  return config_.model_specs[static_cast<std::size_t>(model)];
}

DownloadSlot& LocalFiles::model_slot(LocalModel model) {
  return model_slots_[static_cast<std::size_t>(model)];
}

fs::path LocalFiles::models_dir() const {
  return config_.base / "models";
}

fs::path LocalFiles::model_file_path(LocalModel model) const {
  if (!config_.test_model_file.empty()) return config_.test_model_file;
  return models_dir() / std::string(model_info(model).file_name);
}

fs::path LocalFiles::cuda_engine_dir() const {
  return config_.gpu_engine_dir;
}
fs::path LocalFiles::server_log_path() const {
  return config_.base / "whisper-server.log";
}

bool LocalFiles::cuda_engine_installed() const {
  std::error_code error;
  return !cuda_engine_dir().empty() &&
         fs::is_regular_file(cuda_engine_dir() / std::string(kServerProgram), error);
}

bool LocalFiles::model_on_disk(LocalModel model) const {
  // A model marked damaged counts as absent even at the right size, so the model task downloads it
  // again.
  if (model_damaged(model)) return false;
  std::error_code error;
  auto size = fs::file_size(model_file_path(model), error);
  return !error && size == model_spec(model).size;
}

Result<bool> LocalFiles::model_file_differs(LocalModel model) const {
  const DownloadSpec& spec = model_spec(model);
  // Without a published digest the file cannot be judged, so it is reported as not differing. A
  // read failure returns an error, which the engine treats as not damaged.
  if (spec.sha256.empty()) return false;
  ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(model_file_path(model)));
  return !equal_ignoring_case(digest, spec.sha256);
}

void LocalFiles::set_model_damaged(LocalModel model, bool damaged) {
  model_damaged_[static_cast<std::size_t>(model)].store(damaged);
}

bool LocalFiles::model_damaged(LocalModel model) const {
  return model_damaged_[static_cast<std::size_t>(model)].load();
}

LocalModel LocalFiles::selected_model() const {
  std::lock_guard lock(selected_mutex_);
  return selected_;
}

void LocalFiles::select_model(LocalModel wanted) {
  LocalModel model = usable_model(wanted);
  {
    std::lock_guard lock(selected_mutex_);
    selected_ = model;
  }
  // Cancels any download of the model just left, so only the selected model keeps downloading.
  model_slot(model == LocalModel::Turbo ? LocalModel::TurboQ3k : LocalModel::Turbo).cancel();
  notify_changed();
}

void LocalFiles::set_changed_callback(std::function<void()> callback) {
  std::lock_guard lock(callback_mutex_);
  changed_ =
      callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr;
}

// The callback is copied under the lock and called outside it, so it may call back into
// LocalFiles, and a callback replaced meanwhile stays alive until it returns.
void LocalFiles::notify_changed() const {
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback = changed_;
  }
  if (callback) (*callback)();
}

DownloadProgress LocalFiles::progress_callback(DownloadSlot& slot) {
  // Captures the slot by reference: the slot is a member, so it lives as long as this object. A
  // notice is sent only when the whole percentage changes.
  return [this, &slot](std::uint64_t done, std::uint64_t total) {
    if (slot.report_progress(done, total)) notify_changed();
  };
}

std::uint64_t LocalFiles::local_disk_bytes() const {
  return disk_usage(models_dir());
}

Result<void> LocalFiles::remove_downloaded_files() {
  // Downloads are cancelled before the folder is deleted.
  for (auto& slot : model_slots_) slot.cancel();
  const fs::path path = models_dir();
  std::error_code error;
  auto status = fs::symlink_status(path, error);
  if (!error && fs::exists(status)) {
    if (fs::is_directory(status)) {
      fs::remove_all(path, error);
    } else {
      fs::remove(path, error);
    }
    // A folder that vanished while being removed is not an error.
    if (error && error != std::errc::no_such_file_or_directory) {
      return fail(
          Error::context("removing " + path_display_text(path), Error::message(error.message())));
    }
  }
  // Slots and damaged marks are cleared only after a removal that succeeded, so a failure leaves
  // them as they were.
  for (auto& slot : model_slots_) slot.reset();
  for (auto& damaged : model_damaged_) damaged.store(false);
  notify_changed();
  return {};
}

}  // namespace mirvel::local
