// The persisted settings record, its defaults, the table of dictation keys, its two JSON
// forms (settings.json and the compact page form), its correction and migration, and the
// loading sequence at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/providers.h"

namespace mirvel {

// The built-in vocabulary prompt (109 bytes of UTF-8).
inline constexpr std::string_view kBuiltInPrompt =
    "Ελληνικά, English, code-switching: deploy, backend, μεταβλητές, tests, pull request, merge.";

struct Settings {
  std::string hotkey = "RightShift";
  bool hands_free = true;
  std::uint32_t silence_ms = 1500;
  std::string ui_language = "en";
  std::string theme = "system";
  std::string mic_device;
  std::string provider = "openai";
  std::string stt_model = "gpt-transcribe";
  std::string language;
  std::string prompt{kBuiltInPrompt};
  bool cleanup = false;
  std::string cleanup_model = "gpt-6-luna";
  bool cleanup_in_terminals = false;
  std::string summary_model = "gpt-6-luna";
  std::optional<std::uint16_t> mcp_public_port;
  bool mcp_tunnel = false;
  std::string mcp_tunnel_url;
  std::vector<std::string> editable_apps{
      "Code.exe",     "Cursor.exe", "Windsurf.exe", "Slack.exe",    "Discord.exe", "Notion.exe",
      "Obsidian.exe", "Claude.exe", "ChatGPT.exe",  "ms-teams.exe", "WhatsApp.exe"};
  std::optional<std::int64_t> selected_project_id;
  std::uint32_t typing_wpm = 40;
  PriceOverrides prices;
  std::optional<bool> local_stt;
  bool local_use_gpu = true;
  std::string local_model = "turbo-q3k";

  bool operator==(const Settings&) const = default;
};

// One dictation key: id as stored in `hotkey`, label shown to people, Windows virtual-key
// code (the engine maps it to the key of the platform).
struct Hotkey {
  std::string_view id;
  std::string_view label;
  std::uint32_t vk;
};

// The 31 keys in the order list_hotkeys offers them.
std::span<const Hotkey> hotkey_table();
// The row with exactly this id (byte for byte), or null.
const Hotkey* find_hotkey(std::string_view id);
// The row with this id, or the Right Shift row when there is none.
const Hotkey& hotkey_or_default(std::string_view id);

Settings default_settings();
Settings clone_settings(const Settings& settings);

// Reads the text of settings.json. Missing keys take their defaults, unknown keys are
// skipped, a repeated key or a value that does not fit fails the whole read.
Result<Settings> deserialize_settings(std::string_view text);
// The same rules for an already parsed value (the settings sent by the settings page).
Result<Settings> settings_from_value(const json::Value& value);

json::ordered_json settings_to_json(const Settings& settings);
// The page form: no white space between tokens.
std::string serialize_settings(const Settings& settings);
// The file form: two-space indented, no line feed after the closing brace.
std::string settings_file_text(const Settings& settings);

// Writes the file form to `path` through a temporary file and a rename, so a crash never
// leaves a half file. When the file there exists but cannot be read as settings, it is
// first copied to "settings.json.bad" beside it (and the copy logged) so that the user's
// text is never lost to the defaults. The error's text is the operating system's message.
Result<void> save_settings_file(const Settings& settings, const std::filesystem::path& path);

// Corrects unusable values in place; one English line per correction.
std::vector<std::string> normalize_settings(Settings& settings);
// The successor of a retired model id (compared after trimming white space), or none.
std::optional<std::string_view> retired_model_replacement(std::string_view model);
// Replaces retired ids in stt_model, cleanup_model and summary_model; one line each.
std::vector<std::string> replace_retired_models(Settings& settings);
// Whether the prompt is one of the built-in prompts of earlier versions.
bool is_retired_builtin_prompt(std::string_view prompt);

// The settings at start: read, fall back to the defaults, correct, migrate, log and,
// when a retired value was replaced or on a first start, write the file back. Never fails.
Settings load_settings(const std::filesystem::path& path);

}  // namespace mirvel
