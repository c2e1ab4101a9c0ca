// The status records that the pages receive (update check, AI-client server and its public
// address, approved AI clients, the dictation set-up) and their compact JSON forms, keys
// in a fixed order. The shell, the command bridge and the AI-client server fill them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace mirvel {

// --- Update status ----------------------------------------------------------------------

enum class UpdatePhase : std::uint8_t { Idle = 0, Checking = 1, Downloading = 2 };
enum class UpdateFailure : std::uint8_t { Check = 0, Install = 1, Signature = 2 };

// "idle", "checking", "downloading".
std::string_view update_phase_text(UpdatePhase phase);
// "check", "install", "signature".
std::string_view update_failure_text(UpdateFailure failure);

// Payload of "update-changed" and answer of update_info, update_check and update_install.
struct UpdateInfo {
  bool enabled = true;                    // update checks are on; always true
  std::string current;                    // the running version
  std::optional<std::string> available;   // the version the last check offered
  UpdatePhase phase = UpdatePhase::Idle;  // what the updater is doing now
  std::optional<std::uint64_t> checked;   // end of the last check, Unix seconds
  std::optional<UpdateFailure> failure;   // what went wrong last
  bool verified = false;                  // the downloaded update's signature is right
};

// --- AI-client server and public address ------------------------------------------------

// The public address as the pages see it. Only the keys of its state are written:
// {"state":"connecting"}, {"state":"online","url":...} or
// {"state":"failed","reason":...,"retrying":...}.
struct TunnelStatus {
  enum class State : std::uint8_t { Connecting = 0, Online = 1, Failed = 2 };

  State state = State::Connecting;
  std::optional<std::string> url;     // the public address, when online
  std::optional<std::string> reason;  // the localized reason, when failed
  std::optional<bool> retrying;       // whether the tunnel keeps trying, when failed

  static TunnelStatus connecting();
  static TunnelStatus online(std::string url);
  static TunnelStatus failed(std::string reason, bool retrying);
};

// "connecting", "online", "failed".
std::string_view tunnel_state_text(TunnelStatus::State state);

// Answer of mcp_info. Every key is always written; absent values as null.
struct McpInfo {
  std::optional<std::string> public_url;    // "http://127.0.0.1:<port>/mcp" while serving
  std::optional<std::string> public_error;  // why the server does not serve
  bool tunnel_enabled = false;              // the setting mcp_tunnel
  bool tunnel_token_saved = false;          // "ngrok-authtoken" read back a value
  std::optional<TunnelStatus> tunnel;       // the tunnel's state while one runs
  std::optional<std::string> tunnel_url;    // its public address + "/mcp" while online
  bool tunnel_address_changed = false;      // it came up on another address than last time
};

// The one AI-client sign-in that waits for the user (answer of mcp_pending_approval).
struct PendingApproval {
  std::string id;  // 64 lower-case hex digits
  std::string client_name;
  std::string redirect_host;
  // Shown both on the browser's waiting page and in the approval window, so that the user
  // allows only the sign-in their own browser started.
  std::string code;
  bool public_address = false;  // the request came in under the published address
};

// One approved AI client (a row of mcp_clients).
struct ClientInfo {
  std::string id;
  std::string name;
  std::string redirect_host;
  std::uint64_t approved = 0;              // when the user allowed it, Unix seconds
  std::optional<std::uint64_t> last_used;  // when it last used a token, Unix seconds
};

// --- Dictation set-up -------------------------------------------------------------------

// Answer of get_status: the settings overview and the header hint. The command bridge
// fills the texts in the language of the settings.
struct StatusInfo {
  std::string provider_label;               // "OpenAI", "xAI" or "Mistral"
  bool api_key_found = false;               // the provider's key is in the API-key cache
  std::optional<std::string> api_key_hint;  // api_key_hint of that key
  std::string mic;                          // the microphone status text
  std::string hotkey;        // "{key} (hold)" or the hands-free form, with the hotkey's label
  std::string hotkey_label;  // the hotkey's label from the hotkey table ("Right Shift")
  bool hands_free = false;   // the setting hands_free
  std::string data_dir;      // the data folder in its display form
  bool local = false;        // transcription on this computer is on
};

// --- JSON forms ---------------------------------------------------------------------------
// The *_value functions give the JSON value (to compose larger answers); the serialize_*
// functions give the compact text that a command answers or an event carries.

json::ordered_json update_phase_value(UpdatePhase phase);
// null for no failure.
json::ordered_json serialize_update_failure(const std::optional<UpdateFailure>& failure);
json::ordered_json update_info_value(const UpdateInfo& info);
std::string serialize_update_info(const UpdateInfo& info);
inline std::string update_info_json(const UpdateInfo& info) {
  return serialize_update_info(info);
}

json::ordered_json tunnel_status_value(const TunnelStatus& status);
std::string serialize_tunnel_status(const TunnelStatus& status);

// The `tunnel` value of McpInfo: the status object, or null.
json::ordered_json serialize_mcp_info_tunnel(const std::optional<TunnelStatus>& tunnel);
json::ordered_json mcp_info_value(const McpInfo& info);
std::string serialize_mcp_info(const McpInfo& info);

json::ordered_json pending_approval_value(const PendingApproval& pending);
std::string serialize_pending_client(const PendingApproval& pending);
// The answer of mcp_pending_approval: the record, or null when none waits.
std::string serialize_pending_approval(const std::optional<PendingApproval>& pending);

json::ordered_json client_info_value(const ClientInfo& client);
std::string serialize_client_info(const ClientInfo& client);
// The answer of mcp_clients: "[" + the rows joined by "," + "]"; [] when empty.
std::string serialize_client_list(std::span<const ClientInfo> clients);

json::ordered_json status_info_value(const StatusInfo& info);
std::string serialize_status_info(const StatusInfo& info);

}  // namespace mirvel
