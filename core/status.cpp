/*
 * Turns the status records into JSON values whose keys keep their insertion order, and each
 * serialize_* function writes the matching *_value as compact text through json::write_compact.
 * Enum values map to fixed lower-case words through switch functions, and each of these falls back
 * to its first word for a value outside its cases. Most records write an absent optional as null
 * through optional_value, while the tunnel status leaves absent keys out. Composite records such
 * as McpInfo embed the JSON values of smaller ones, not their text. No state is shared, and each
 * function reads only its argument.
 */
#include "core/status.h"

#include <utility>

namespace mirvel {

namespace {

// A present value goes through the json library's conversion for T, so a std::string gives a JSON
// string and a std::uint64_t gives a number. An empty optional gives JSON null.
template <class T>
json::ordered_json optional_value(const std::optional<T>& value) {
  if (!value) return nullptr;
  return json::ordered_json(*value);
}

}  // namespace

std::string_view update_phase_text(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Idle:
      return "idle";
    case UpdatePhase::Checking:
      return "checking";
    case UpdatePhase::Downloading:
      return "downloading";
  }
  // Reached only when phase holds a number outside the three enumerators, such as
  // static_cast<UpdatePhase>(7); that value then reads as "idle".
  return "idle";
}

std::string_view update_failure_text(UpdateFailure failure) {
  switch (failure) {
    case UpdateFailure::Check:
      return "check";
    case UpdateFailure::Install:
      return "install";
    case UpdateFailure::Signature:
      return "signature";
  }
  // Same fallback as for phases: an out-of-range value reads as "check".
  return "check";
}

std::string_view tunnel_state_text(TunnelStatus::State state) {
  switch (state) {
    case TunnelStatus::State::Connecting:
      return "connecting";
    case TunnelStatus::State::Online:
      return "online";
    case TunnelStatus::State::Failed:
      return "failed";
  }
  // An out-of-range state reads as "connecting", which matches the default state.
  return "connecting";
}

// Relies on the member defaults: the state is Connecting and all three optionals are empty, so
// only "state" is written.
TunnelStatus TunnelStatus::connecting() {
  return TunnelStatus{};
}

TunnelStatus TunnelStatus::online(std::string url) {
  TunnelStatus status;
  status.state = State::Online;
  status.url = std::move(url);
  return status;
}

// retrying is set even when it is false, so a failed status always writes the "retrying" key.
TunnelStatus TunnelStatus::failed(std::string reason, bool retrying) {
  TunnelStatus status;
  status.state = State::Failed;
  status.reason = std::move(reason);
  status.retrying = retrying;
  return status;
}

json::ordered_json update_phase_value(UpdatePhase phase) {
  return std::string(update_phase_text(phase));
}

// Returns the string value itself rather than text, so update_info_value can place it under
// "failure".
json::ordered_json serialize_update_failure(const std::optional<UpdateFailure>& failure) {
  if (!failure) return nullptr;
  return std::string(update_failure_text(*failure));
}

json::ordered_json update_info_value(const UpdateInfo& info) {
  json::ordered_json out = json::ordered_json::object();
  out["enabled"] = info.enabled;
  out["current"] = info.current;
  out["available"] = optional_value(info.available);
  out["phase"] = update_phase_value(info.phase);
  out["checked"] = optional_value(info.checked);
  out["failure"] = serialize_update_failure(info.failure);
  out["verified"] = info.verified;
  return out;
}

std::string serialize_update_info(const UpdateInfo& info) {
  return json::write_compact(update_info_value(info));
}

json::ordered_json tunnel_status_value(const TunnelStatus& status) {
  // Absent values are left out here, unlike every other record, which writes null.
  json::ordered_json out = json::ordered_json::object();
  out["state"] = std::string(tunnel_state_text(status.state));
  if (status.url) out["url"] = *status.url;
  if (status.reason) out["reason"] = *status.reason;
  // The test is for presence, not truth, so a retrying of false is written as false.
  if (status.retrying) out["retrying"] = *status.retrying;
  return out;
}

std::string serialize_tunnel_status(const TunnelStatus& status) {
  return json::write_compact(tunnel_status_value(status));
}

// The embedded object keeps the tunnel rule of leaving out absent keys, while McpInfo writes its
// own absent values as null.
json::ordered_json serialize_mcp_info_tunnel(const std::optional<TunnelStatus>& tunnel) {
  if (!tunnel) return nullptr;
  return tunnel_status_value(*tunnel);
}

json::ordered_json mcp_info_value(const McpInfo& info) {
  json::ordered_json out = json::ordered_json::object();
  out["public_url"] = optional_value(info.public_url);
  out["public_error"] = optional_value(info.public_error);
  out["tunnel_enabled"] = info.tunnel_enabled;
  out["tunnel_token_saved"] = info.tunnel_token_saved;
  out["tunnel"] = serialize_mcp_info_tunnel(info.tunnel);
  out["tunnel_url"] = optional_value(info.tunnel_url);
  out["tunnel_address_changed"] = info.tunnel_address_changed;
  return out;
}

std::string serialize_mcp_info(const McpInfo& info) {
  return json::write_compact(mcp_info_value(info));
}

json::ordered_json pending_approval_value(const PendingApproval& pending) {
  json::ordered_json out = json::ordered_json::object();
  out["id"] = pending.id;
  out["client_name"] = pending.client_name;
  out["redirect_host"] = pending.redirect_host;
  out["code"] = pending.code;
  out["public_address"] = pending.public_address;
  return out;
}

std::string serialize_pending_client(const PendingApproval& pending) {
  return json::write_compact(pending_approval_value(pending));
}

// The literal "null" is the compact text of JSON null, so the answer is still valid JSON when no
// sign-in waits.
std::string serialize_pending_approval(const std::optional<PendingApproval>& pending) {
  if (!pending) return "null";
  return serialize_pending_client(*pending);
}

json::ordered_json client_info_value(const ClientInfo& client) {
  json::ordered_json out = json::ordered_json::object();
  out["id"] = client.id;
  out["name"] = client.name;
  out["redirect_host"] = client.redirect_host;
  out["approved"] = client.approved;
  out["last_used"] = optional_value(client.last_used);
  return out;
}

std::string serialize_client_info(const ClientInfo& client) {
  return json::write_compact(client_info_value(client));
}

// Joins rows that are already compact by hand instead of building one JSON array. Two clients give
// "[{...},{...}]", with a comma only between rows, and none gives "[]".
std::string serialize_client_list(std::span<const ClientInfo> clients) {
  std::string out = "[";
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i > 0) out += ',';
    out += serialize_client_info(clients[i]);
  }
  out += ']';
  return out;
}

json::ordered_json status_info_value(const StatusInfo& info) {
  json::ordered_json out = json::ordered_json::object();
  out["provider_label"] = info.provider_label;
  out["api_key_found"] = info.api_key_found;
  out["api_key_hint"] = optional_value(info.api_key_hint);
  out["mic"] = info.mic;
  out["hotkey"] = info.hotkey;
  out["hotkey_label"] = info.hotkey_label;
  out["hands_free"] = info.hands_free;
  out["data_dir"] = info.data_dir;
  out["local"] = info.local;
  return out;
}

std::string serialize_status_info(const StatusInfo& info) {
  return json::write_compact(status_info_value(info));
}

}  // namespace mirvel
