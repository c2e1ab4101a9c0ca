/*
 * Turns settings.json into a Settings record and back. read_text_file fetches the bytes without
 * blocking on odd file types. deserialize_settings starts from the defaults and overwrites them
 * key by key, through one Field index shared by kKeys, text_field, flag_field and read_field,
 * while settings_to_json writes the fields out in a fixed order. load_settings strings these
 * together at start, then applies normalize_settings, the local_stt value for older files and the
 * prompt and model migrations, logging one line per change. save_settings_file first preserves a
 * file that no longer parses as settings and then replaces it atomically.
 */
#include "core/settings.h"

#include <algorithm>
#include <array>
#include <limits>
#include <sstream>
#include <system_error>

#include "core/log.h"
#include "core/unicode.h"
#include "mirvel/platform/files.h"

namespace mirvel {

namespace {

// The first row is what hotkey_or_default falls back to; normalize_settings spells out that same
// id and label by hand, so reordering the table would make the two disagree.
constexpr std::array<Hotkey, 31> kHotkeys{{
    {"RightShift", "Right Shift", 161},
    {"LeftShift", "Left Shift", 160},
    {"RightCtrl", "Right Ctrl", 163},
    {"LeftCtrl", "Left Ctrl", 162},
    {"Pause", "Pause", 19},
    {"ScrollLock", "Scroll Lock", 145},
    {"Insert", "Insert", 45},
    {"F1", "F1", 112},
    {"F2", "F2", 113},
    {"F3", "F3", 114},
    {"F4", "F4", 115},
    {"F5", "F5", 116},
    {"F6", "F6", 117},
    {"F7", "F7", 118},
    {"F8", "F8", 119},
    {"F9", "F9", 120},
    {"F10", "F10", 121},
    {"F11", "F11", 122},
    {"F12", "F12", 123},
    {"F13", "F13", 124},
    {"F14", "F14", 125},
    {"F15", "F15", 126},
    {"F16", "F16", 127},
    {"F17", "F17", 128},
    {"F18", "F18", 129},
    {"F19", "F19", 130},
    {"F20", "F20", 131},
    {"F21", "F21", 132},
    {"F22", "F22", 133},
    {"F23", "F23", 134},
    {"F24", "F24", 135},
}};

// Each enumerator is the index of its key in kKeys, the index that json::read_fields passes to
// read_field, so the enum and kKeys must list the fields in the same order; kFieldCount sizes
// kKeys.
enum Field : std::size_t {
  kHotkey,
  kHandsFree,
  kSilenceMs,
  kUiLanguage,
  kTheme,
  kMicDevice,
  kProvider,
  kSttModel,
  kLanguage,
  kPrompt,
  kCleanup,
  kCleanupModel,
  kCleanupInTerminals,
  kSummaryModel,
  kMcpPublicPort,
  kMcpTunnel,
  kMcpTunnelUrl,
  kEditableApps,
  kSelectedProjectId,
  kTypingWpm,
  kPrices,
  kLocalStt,
  kLocalUseGpu,
  kLocalModel,
  kFieldCount
};

constexpr std::array<std::string_view, kFieldCount> kKeys{"hotkey",
                                                          "hands_free",
                                                          "silence_ms",
                                                          "ui_language",
                                                          "theme",
                                                          "mic_device",
                                                          "provider",
                                                          "stt_model",
                                                          "language",
                                                          "prompt",
                                                          "cleanup",
                                                          "cleanup_model",
                                                          "cleanup_in_terminals",
                                                          "summary_model",
                                                          "mcp_public_port",
                                                          "mcp_tunnel",
                                                          "mcp_tunnel_url",
                                                          "editable_apps",
                                                          "selected_project_id",
                                                          "typing_wpm",
                                                          "prices",
                                                          "local_stt",
                                                          "local_use_gpu",
                                                          "local_model"};

// Pairs of a retired model id and the id that replaces it; retired_model_replacement scans them in
// order and stops at the first exact match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kRetiredModels{{
    {"whisper-1", "gpt-transcribe"},
    {"gpt-4o-transcribe", "gpt-transcribe"},
    {"gpt-4o-mini-transcribe", "gpt-transcribe"},
    {"gpt-4.1", "gpt-6-luna"},
    {"gpt-4.1-mini", "gpt-6-luna"},
    {"gpt-4o", "gpt-6-luna"},
    {"gpt-4o-mini", "gpt-6-luna"},
}};

// Compared whole and byte for byte by is_retired_builtin_prompt, so a prompt the user changed even
// slightly is never matched and stays as it is.
constexpr std::array<std::string_view, 3> kRetiredPrompts{
    "Ελληνικά με αγγλικούς τεχνικούς όρους: deploy, backend, frontend, tests, CI, pull request, "
    "merge.",
    "Λοιπόν, σήμερα θα κάνουμε deploy το backend, μετά θα τρέξουμε τα tests στο CI pipeline και "
    "θα κάνουμε merge το pull request στο main branch.",
    "Ελληνικά και English, code-switching. Λεξιλόγιο / vocabulary: deploy, backend, frontend, "
    "tests, CI, pull request, merge.",
};

Result<std::uint32_t> read_u32(const json::Value& v) {
  // The bound passed to read_unsigned is the u32 maximum, which is what keeps the narrowing cast
  // below from wrapping.
  ASSIGN_OR_RETURN(std::uint64_t n,
                   json::read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(n);
}

Result<PriceOverrides> read_prices(const json::Value& v) {
  // Anything but a JSON object, an array or null included, is rejected with an invalid-type error
  // naming a map.
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  PriceOverrides out;
  for (const auto& m : v.members) {
    ASSIGN_OR_RETURN(PriceOverride o, read_price_override(m.value));
    out.insert_or_assign(m.key, std::move(o));  // a model id given twice: the later wins
  }
  return out;
}

// Returns null for every field that is not text; read_field relies on that null to go on to
// flag_field and then to its own switch.
std::string* text_field(Settings& s, std::size_t index) {
  switch (static_cast<Field>(index)) {
    case kHotkey:
      return &s.hotkey;
    case kUiLanguage:
      return &s.ui_language;
    case kTheme:
      return &s.theme;
    case kMicDevice:
      return &s.mic_device;
    case kProvider:
      return &s.provider;
    case kSttModel:
      return &s.stt_model;
    case kLanguage:
      return &s.language;
    case kPrompt:
      return &s.prompt;
    case kCleanupModel:
      return &s.cleanup_model;
    case kSummaryModel:
      return &s.summary_model;
    case kMcpTunnelUrl:
      return &s.mcp_tunnel_url;
    case kLocalModel:
      return &s.local_model;
    default:
      return nullptr;
  }
}

bool* flag_field(Settings& s, std::size_t index) {
  switch (static_cast<Field>(index)) {
    case kHandsFree:
      return &s.hands_free;
    case kCleanup:
      return &s.cleanup;
    case kCleanupInTerminals:
      return &s.cleanup_in_terminals;
    case kMcpTunnel:
      return &s.mcp_tunnel;
    case kLocalUseGpu:
      return &s.local_use_gpu;
    default:
      return nullptr;
  }
}

// Reads a value that may be null (meaning absent) into an optional field.
template <class T, class Read>
Result<void> read_nullable(std::optional<T>& field, const json::Value& v, Read read) {
  // JSON null empties the optional instead of failing; settings_to_json writes an absent
  // selected_project_id or local_stt this way.
  if (v.is_null()) {
    field.reset();
    return {};
  }
  ASSIGN_OR_RETURN(T value, read(v));
  field = std::move(value);
  return {};
}

Result<std::uint16_t> read_port(const json::Value& v) {
  // Port 0 passes here; normalize_settings later drops any port below 1024.
  ASSIGN_OR_RETURN(std::uint64_t port, json::read_unsigned(v, 65535, "u16"));
  return static_cast<std::uint16_t>(port);
}

// With the current enum, each Field is handled by exactly one of text_field, flag_field or the
// switch below. A new field added to none of them lands on default, and its key is accepted but
// silently ignored.
Result<void> read_field(Settings& s, std::size_t index, const json::Value& v) {
  if (std::string* text = text_field(s, index)) {
    ASSIGN_OR_RETURN(*text, json::read_string(v));
    return {};
  }
  if (bool* flag = flag_field(s, index)) {
    ASSIGN_OR_RETURN(*flag, json::read_bool(v));
    return {};
  }
  switch (static_cast<Field>(index)) {
    case kSilenceMs: {
      ASSIGN_OR_RETURN(s.silence_ms, read_u32(v));
      return {};
    }
    case kTypingWpm: {
      ASSIGN_OR_RETURN(s.typing_wpm, read_u32(v));
      return {};
    }
    case kEditableApps: {
      ASSIGN_OR_RETURN(s.editable_apps, json::read_string_list(v));
      return {};
    }
    case kPrices: {
      ASSIGN_OR_RETURN(s.prices, read_prices(v));
      return {};
    }
    case kMcpPublicPort:
      return read_nullable(s.mcp_public_port, v, read_port);
    case kSelectedProjectId:
      return read_nullable(s.selected_project_id, v, json::read_i64);
    case kLocalStt:
      return read_nullable(s.local_stt, v, json::read_bool);
    default:
      return {};
  }
}

// The whole file as UTF-8 text, or none when nothing is there; the error says why what is
// there cannot be read as text. Only a regular file is opened for reading, and without
// waiting: a named pipe must not hold up the start.
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path) {
  platform::RegularFileBytes read = platform::read_regular_file(path);
  // An error other than "no such file" (permission denied, say) is reported. When the file is
  // missing, a symbolic link whose target is gone is still reported, so only a path with nothing
  // at it reads as absent and leads to a first start.
  if (read.type == platform::FileType::none) {
    if (read.error != std::errc::no_such_file_or_directory)
      return fail_message(read.error.message());
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
      return fail_message("it is a symbolic link to nothing");
    }
    return std::optional<std::string>();
  }
  if (read.type != platform::FileType::regular) {
    return fail_message("it is " + std::string(platform::file_type_text(read.type)) +
                        ", not a file");
  }
  if (read.error) return fail_message(read.error.message());
  // Invalid UTF-8 is refused before any JSON parsing; load_settings then logs this reason and uses
  // the defaults.
  if (!unicode::is_valid_utf8(read.bytes)) return fail_message("it is not UTF-8 text");
  return std::optional<std::string>(std::move(read.bytes));
}

// Before settings.json is replaced, a file there that cannot be read as settings is the
// user's own text that would otherwise be lost to the defaults: keep a copy of it. What is
// not a file at all (a folder, a pipe, a link to nothing) cannot be copied and would stop
// every save, so it is moved aside instead.
Result<void> keep_copy_of_unreadable(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  // symlink_status does not follow links, so a link to nothing counts as existing here and is
  // moved aside below. A path that is absent, or cannot be examined, needs nothing preserved.
  if (ec || !std::filesystem::exists(status)) return {};
  // A file that reads and parses as settings is the usual case and is left for the atomic replace.
  if (auto text = read_text_file(path); text && *text && deserialize_settings(**text)) return {};

  std::filesystem::path bad = path;
  bad += ".bad";
  const std::string name = path.filename().string();
  // status follows links, so a link to a regular file is copied through its target, while a
  // folder, a pipe or a dangling link is renamed to the .bad path.
  if (!std::filesystem::is_regular_file(std::filesystem::status(path, ec))) {
    std::filesystem::rename(path, bad, ec);
    if (ec) {
      // An older copy of another kind is in the way.
      std::error_code removed;
      // The removal's own error is ignored; only the second rename's result decides.
      std::filesystem::remove(bad, removed);
      ec.clear();
      std::filesystem::rename(path, bad, ec);
    }
    if (ec) {
      // This failure makes save_settings_file stop before writing, so the unreadable file is not
      // overwritten.
      return fail(Error::context("could not move the unreadable " + name + " aside",
                                 Error::message(ec.message())));
    }
    write_log_line(name + " is not a file, moved it aside as " + bad.filename().string());
    return {};
  }
  // overwrite_existing means only the latest unreadable copy is kept; an older .bad file is
  // replaced.
  std::filesystem::copy_file(path, bad, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    return fail(Error::context("could not keep a copy of the unreadable " + name,
                               Error::message(ec.message())));
  }
  write_log_line(name + " could not be read, keeping a copy as " + bad.filename().string());
  return {};
}

// Example: ("theme", "blue", "system") gives: unknown theme "blue", using system.
std::string quoted_line(std::string_view what, std::string_view value, std::string_view using_) {
  std::string line = "unknown ";
  line += what;
  line += " \"";
  line += value;
  line += "\", using ";
  line += using_;
  return line;
}

void clamp_field(std::uint32_t& value, std::uint32_t lo, std::uint32_t hi, std::string_view name,
                 std::vector<std::string>& lines) {
  // Example: silence_ms 100 with bounds 500 to 5000 becomes 500 and logs "silence_ms 100 is out of
  // range, using 500"; a value already in range adds no line.
  std::uint32_t clamped = std::clamp(value, lo, hi);
  if (clamped == value) return;
  lines.push_back(std::string(name) + " " + std::to_string(value) + " is out of range, using " +
                  std::to_string(clamped));
  value = clamped;
}

}  // namespace

std::span<const Hotkey> hotkey_table() {
  // The span views the static table, so it stays valid for the whole run.
  return kHotkeys;
}

const Hotkey* find_hotkey(std::string_view id) {
  // A linear scan over the 31 rows; the comparison is exact, so "rightshift" or " RightShift" is
  // not found.
  for (const auto& h : kHotkeys) {
    if (h.id == id) return &h;
  }
  return nullptr;
}

const Hotkey& hotkey_or_default(std::string_view id) {
  const Hotkey* h = find_hotkey(id);
  return h ? *h : kHotkeys[0];
}

Settings default_settings() {
  return Settings{};
}

Settings clone_settings(const Settings& settings) {
  return settings;
}

Result<Settings> settings_from_value(const json::Value& value) {
  // Starting from the defaults is what lets missing keys keep them; read_field then overwrites one
  // member for each key that read_fields matches in kKeys.
  Settings s = default_settings();
  RETURN_IF_ERROR(
      json::read_fields(value, "struct Settings", kKeys,
                        [&](std::size_t i, const json::Value& v) { return read_field(s, i, v); }));
  return s;
}

Result<Settings> deserialize_settings(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value value, json::parse(text));
  return settings_from_value(value);
}

json::ordered_json settings_to_json(const Settings& s) {
  // Keys come out in Field order because ordered_json keeps insertion order. An absent
  // mcp_public_port and an empty prices map are left out, while selected_project_id and local_stt
  // are written as null. Both forms read back as the default, since a missing key keeps it and
  // null resets the optional.
  json::ordered_json o = json::ordered_json::object();
  o["hotkey"] = s.hotkey;
  o["hands_free"] = s.hands_free;
  o["silence_ms"] = s.silence_ms;
  o["ui_language"] = s.ui_language;
  o["theme"] = s.theme;
  o["mic_device"] = s.mic_device;
  o["provider"] = s.provider;
  o["stt_model"] = s.stt_model;
  o["language"] = s.language;
  o["prompt"] = s.prompt;
  o["cleanup"] = s.cleanup;
  o["cleanup_model"] = s.cleanup_model;
  o["cleanup_in_terminals"] = s.cleanup_in_terminals;
  o["summary_model"] = s.summary_model;
  if (s.mcp_public_port) o["mcp_public_port"] = *s.mcp_public_port;
  o["mcp_tunnel"] = s.mcp_tunnel;
  o["mcp_tunnel_url"] = s.mcp_tunnel_url;
  o["editable_apps"] = s.editable_apps;
  o["selected_project_id"] = s.selected_project_id ? json::ordered_json(*s.selected_project_id)
                                                   : json::ordered_json(nullptr);
  o["typing_wpm"] = s.typing_wpm;
  if (!s.prices.empty()) {
    json::ordered_json prices = json::ordered_json::object();
    for (const auto& [model, value] : s.prices) prices[model] = price_override_to_json(value);
    o["prices"] = std::move(prices);
  }
  o["local_stt"] = s.local_stt ? json::ordered_json(*s.local_stt) : json::ordered_json(nullptr);
  o["local_use_gpu"] = s.local_use_gpu;
  o["local_model"] = s.local_model;
  return o;
}

std::string serialize_settings(const Settings& settings) {
  return json::write_compact(settings_to_json(settings));
}

std::string settings_file_text(const Settings& settings) {
  return json::write_pretty(settings_to_json(settings));
}

Result<void> save_settings_file(const Settings& settings, const std::filesystem::path& path) {
  // Its failure stops the save, so the file is replaced only once any unreadable content is
  // preserved; a write error comes back as the error_code's message.
  RETURN_IF_ERROR(keep_copy_of_unreadable(path));
  if (std::error_code ec = platform::write_file_atomically(path, settings_file_text(settings))) {
    return fail_message(ec.message());
  }
  return {};
}

std::vector<std::string> normalize_settings(Settings& s) {
  // Corrections run in a fixed order and each adds a line only when it changes something, so a
  // usable record returns an empty list. Numbers out of range are clamped to the nearer bound, but
  // a port below 1024 is dropped rather than raised.
  std::vector<std::string> lines;
  if (!find_hotkey(s.hotkey)) {
    lines.push_back(quoted_line("hotkey", s.hotkey, "Right Shift"));
    s.hotkey = "RightShift";
  }
  if (!parse_provider(s.provider)) {
    lines.push_back(quoted_line("provider", s.provider, "OpenAI"));
    s.provider = "openai";
  }
  if (s.ui_language != "en" && s.ui_language != "el") {
    lines.push_back(quoted_line("ui_language", s.ui_language, "en"));
    s.ui_language = "en";
  }
  if (s.theme != "dark" && s.theme != "light" && s.theme != "system") {
    lines.push_back(quoted_line("theme", s.theme, "system"));
    s.theme = "system";
  }
  if (s.local_model != "turbo" && s.local_model != "turbo-q3k") {
    lines.push_back(quoted_line("local_model", s.local_model, "turbo-q3k"));
    s.local_model = "turbo-q3k";
  }
  clamp_field(s.silence_ms, 500, 5000, "silence_ms", lines);
  clamp_field(s.typing_wpm, 10, 200, "typing_wpm", lines);
  if (s.mcp_public_port && *s.mcp_public_port < 1024) {
    lines.emplace_back("mcp_public_port is not usable, ignoring it");
    s.mcp_public_port.reset();
  }
  return lines;
}

std::optional<std::string_view> retired_model_replacement(std::string_view model) {
  // Trimming affects only the comparison: " gpt-4o " matches, and replace_retired_models then
  // overwrites the whole stored value, spaces included.
  std::string_view trimmed = unicode::trim_white_space(model);
  for (const auto& [retired, successor] : kRetiredModels) {
    if (trimmed == retired) return successor;
  }
  return std::nullopt;
}

std::vector<std::string> replace_retired_models(Settings& s) {
  std::vector<std::string> lines;
  auto replace = [&](std::string_view field, std::string& model) {
    if (auto successor = retired_model_replacement(model)) {
      // The line quotes the old value, e.g. "stt_model whisper-1 is retired, using
      // gpt-transcribe".
      lines.push_back(std::string(field) + " " + model + " is retired, using " +
                      std::string(*successor));
      model = std::string(*successor);
    }
  };
  replace("stt_model", s.stt_model);
  replace("cleanup_model", s.cleanup_model);
  replace("summary_model", s.summary_model);
  return lines;
}

bool is_retired_builtin_prompt(std::string_view prompt) {
  return std::find(kRetiredPrompts.begin(), kRetiredPrompts.end(), prompt) != kRetiredPrompts.end();
}

Settings load_settings(const std::filesystem::path& path) {
  auto read = read_text_file(path);
  // Only a read error is logged here; a missing file reads as an empty optional and goes to the
  // first-start branch without a log line.
  if (!read) {
    write_log_line(path.filename().string() + " could not be read (" + read.error().chain_text() +
                   "), using defaults");
  }
  std::optional<std::string> text = read ? std::move(*read) : std::nullopt;
  if (!text) {
    // First start (or a file that cannot be read at all): the defaults, written out.
    Settings s = default_settings();
    for (const auto& line : replace_retired_models(s)) write_log_line("first run: " + line);
    (void)save_settings_file(s, path);
    return s;
  }

  Settings s;
  if (auto parsed = deserialize_settings(*text)) {
    s = std::move(*parsed);
  } else {
    write_log_line("settings.json invalid (" + parsed.error().chain_text() + "), using defaults");
    s = default_settings();
  }
  // A file from before local transcription existed: the user did not ask for it.
  if (auto plain = json::parse(*text); plain && plain->is_object() && !plain->find("local_stt")) {
    s.local_stt = false;
  }

  // Normalising runs before the migrations, and its corrections are only logged: they do not by
  // themselves cause the file to be rewritten.
  for (const auto& line : normalize_settings(s)) write_log_line("settings.json: " + line);

  bool migrated = false;
  // Only an exact earlier built-in prompt is swapped for the current one.
  if (is_retired_builtin_prompt(s.prompt)) {
    s.prompt = std::string(kBuiltInPrompt);
    migrated = true;
  }
  for (const auto& line : replace_retired_models(s)) {
    write_log_line("settings.json: " + line);
    migrated = true;
  }
  // Rewritten only when a prompt or model was migrated; the result is ignored, as on a first
  // start.
  if (migrated) (void)save_settings_file(s, path);
  return s;
}

}  // namespace mirvel
