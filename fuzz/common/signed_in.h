// What the fuzz targets share: an authorization state without a file, with a fixed clock,
// one approved client with a live access token and the public origin of a published
// server, so that inputs reach the code behind the access check; and a protocol handler.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/mcp/mcp_handler.h"
#include "core/mcp/oauth_state.h"

namespace mirvel::fuzz {

// The access token the seed corpora use in "authorization: Bearer ...".
inline constexpr const char* kToken =
    "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
inline constexpr const char* kClientId = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
inline constexpr std::uint64_t kNow = 1'700'000'000;

inline std::shared_ptr<OAuthState> signed_in_state() {
  OAuthOptions options;
  options.public_origin = "https://fuzz.ngrok.app";
  options.clock = [] { return kNow; };
  options.log = [](std::string_view) {};
  // Every sign-in is allowed at once, so that the rest of the flow is reachable.
  options.approval_hook = [](const PendingApproval&) { return std::optional<bool>(true); };
  auto oauth = load_oauth_state(std::move(options));
  auto guard = oauth->lock();
  Client client;
  client.id = kClientId;
  client.name = "Fuzz client";
  client.redirect_uris = {"http://127.0.0.1:1234/callback"};
  client.created = 1;
  client.approved = 2;
  guard->saved.clients.push_back(client);
  add_access_token(guard.inner(), sha256_hex(kToken), kClientId, kNow);
  return oauth;
}

// Echoes the message, as a protocol handler that answers everything.
class EchoHandler final : public McpHandler {
 public:
  std::optional<std::string> handle(std::string_view body) const override {
    if (body.empty()) return std::nullopt;
    return std::string(body);
  }
};

}  // namespace mirvel::fuzz
