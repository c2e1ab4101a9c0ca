// The JSON forms of the status records, byte for byte.
#include "core/status.h"

#include <vector>

#include <gtest/gtest.h>

namespace mirvel {
namespace {

TEST(UpdateInfoJson, BeforeTheFirstCheck) {
  UpdateInfo info;
  info.current = "0.1.7";
  EXPECT_EQ(serialize_update_info(info),
            R"({"enabled":true,"current":"0.1.7","available":null,"phase":"idle",)"
            R"("checked":null,"failure":null,"verified":false})");
  EXPECT_EQ(update_info_json(info), serialize_update_info(info));
}

TEST(UpdateInfoJson, EveryPhaseAndFailure) {
  UpdateInfo info;
  info.current = "0.1.7";
  info.available = "0.2.0-beta.1+build.5";
  info.checked = 1717171717;
  info.verified = true;
  const std::pair<UpdatePhase, const char*> phases[] = {{UpdatePhase::Idle, "idle"},
                                                        {UpdatePhase::Checking, "checking"},
                                                        {UpdatePhase::Downloading, "downloading"}};
  const std::pair<UpdateFailure, const char*> failures[] = {
      {UpdateFailure::Check, "check"},
      {UpdateFailure::Install, "install"},
      {UpdateFailure::Signature, "signature"}};
  for (const auto& [phase, phase_text] : phases) {
    for (const auto& [failure, failure_text] : failures) {
      info.phase = phase;
      info.failure = failure;
      EXPECT_EQ(serialize_update_info(info), std::string(R"({"enabled":true,"current":"0.1.7",)") +
                                                 R"("available":"0.2.0-beta.1+build.5","phase":")" +
                                                 phase_text +
                                                 R"(","checked":1717171717,"failure":")" +
                                                 failure_text + R"(","verified":true})");
    }
  }
  EXPECT_EQ(json::write_compact(serialize_update_failure(std::nullopt)), "null");
}

TEST(TunnelStatusJson, ThreeShapes) {
  EXPECT_EQ(serialize_tunnel_status(TunnelStatus::connecting()), R"({"state":"connecting"})");
  EXPECT_EQ(serialize_tunnel_status(TunnelStatus::online("https://a-b.ngrok-free.app")),
            R"({"state":"online","url":"https://a-b.ngrok-free.app"})");
  EXPECT_EQ(serialize_tunnel_status(
                TunnelStatus::failed("Δεν ήταν δυνατή η σύνδεση με το ngrok. \"x\"", true)),
            R"({"state":"failed","reason":"Δεν ήταν δυνατή η σύνδεση με το ngrok. \"x\"",)"
            R"("retrying":true})");
  EXPECT_EQ(serialize_tunnel_status(TunnelStatus::failed("ngrok: bad", false)),
            R"({"state":"failed","reason":"ngrok: bad","retrying":false})");
}

TEST(McpInfoJson, EveryKeyAlwaysWritten) {
  McpInfo off;
  EXPECT_EQ(serialize_mcp_info(off),
            R"({"public_url":null,"public_error":null,"tunnel_enabled":false,)"
            R"("tunnel_token_saved":false,"tunnel":null,"tunnel_url":null,)"
            R"("tunnel_address_changed":false})");

  McpInfo failed_start;
  failed_start.public_error = "Address already in use (os error 98)";
  failed_start.tunnel_enabled = true;
  EXPECT_EQ(serialize_mcp_info(failed_start),
            R"j({"public_url":null,"public_error":"Address already in use (os error 98)",)j"
            R"("tunnel_enabled":true,"tunnel_token_saved":false,"tunnel":null,)"
            R"("tunnel_url":null,"tunnel_address_changed":false})");

  McpInfo online;
  online.public_url = "http://127.0.0.1:41234/mcp";
  online.tunnel_enabled = true;
  online.tunnel_token_saved = true;
  online.tunnel = TunnelStatus::online("https://x.ngrok.app");
  online.tunnel_url = "https://x.ngrok.app/mcp";
  online.tunnel_address_changed = true;
  EXPECT_EQ(serialize_mcp_info(online),
            R"({"public_url":"http://127.0.0.1:41234/mcp","public_error":null,)"
            R"("tunnel_enabled":true,"tunnel_token_saved":true,)"
            R"("tunnel":{"state":"online","url":"https://x.ngrok.app"},)"
            R"("tunnel_url":"https://x.ngrok.app/mcp","tunnel_address_changed":true})");
  EXPECT_EQ(json::write_compact(serialize_mcp_info_tunnel(std::nullopt)), "null");
}

TEST(PendingApprovalJson, RecordOrNull) {
  PendingApproval pending{std::string(64, 'a'), "Claude <test>", "claude.ai", "KXTMPR", true};
  const std::string record = R"({"id":")" + std::string(64, 'a') +
                             R"(","client_name":"Claude <test>","redirect_host":"claude.ai",)"
                             R"("code":"KXTMPR","public_address":true})";
  EXPECT_EQ(serialize_pending_client(pending), record);
  EXPECT_EQ(serialize_pending_approval(pending), record);
  EXPECT_EQ(serialize_pending_approval(std::nullopt), "null");
}

TEST(ClientInfoJson, RowsAndList) {
  ClientInfo never_used{"0123456789abcdef0123456789abcdef", "ChatGPT", "chatgpt.com", 1717000000,
                        std::nullopt};
  ClientInfo used{"c2", "Ünïcode\tclient", "https://x.example:8443", 1718000000,
                  18446744073709551615ull};
  EXPECT_EQ(serialize_client_info(never_used),
            R"({"id":"0123456789abcdef0123456789abcdef","name":"ChatGPT",)"
            R"("redirect_host":"chatgpt.com","approved":1717000000,"last_used":null})");
  EXPECT_EQ(serialize_client_info(used),
            R"({"id":"c2","name":"Ünïcode\tclient","redirect_host":"https://x.example:8443",)"
            R"("approved":1718000000,"last_used":18446744073709551615})");
  const std::vector<ClientInfo> none;
  EXPECT_EQ(serialize_client_list(none), "[]");
  const std::vector<ClientInfo> two{used, never_used};
  EXPECT_EQ(serialize_client_list(two),
            "[" + serialize_client_info(used) + "," + serialize_client_info(never_used) + "]");
}

TEST(StatusInfoJson, WithAndWithoutKey) {
  StatusInfo info;
  info.provider_label = "OpenAI";
  info.mic = "opening…";
  info.hotkey = "Right Shift (hold)";
  info.hotkey_label = "Right Shift";
  info.data_dir = "/home/user/.local/share/com.tallowmere.app";
  EXPECT_EQ(serialize_status_info(info),
            R"({"provider_label":"OpenAI","api_key_found":false,"api_key_hint":null,)"
            R"j("mic":"opening…","hotkey":"Right Shift (hold)","hotkey_label":"Right Shift",)j"
            R"("hands_free":false,"data_dir":"/home/user/.local/share/com.tallowmere.app",)"
            R"("local":false})");

  info.provider_label = "xAI";
  info.api_key_found = true;
  info.api_key_hint = "…wxyz";
  info.hands_free = true;
  info.local = true;
  info.hotkey = "F8 (κράτημα, ή διπλό πάτημα για υπαγόρευση χωρίς κράτημα)";
  info.hotkey_label = "F8";
  info.data_dir = "C:\\Users\\x";
  EXPECT_EQ(serialize_status_info(info),
            R"({"provider_label":"xAI","api_key_found":true,"api_key_hint":"…wxyz",)"
            R"j("mic":"opening…","hotkey":"F8 (κράτημα, ή διπλό πάτημα για υπαγόρευση χωρίς )j"
            R"j(κράτημα)","hotkey_label":"F8","hands_free":true,"data_dir":"C:\\Users\\x",)j"
            R"("local":true})");
}

}  // namespace
}  // namespace mirvel
