// The AI-client server's sign-in endpoints, for page tests that play the user's browser in
// Chromium: serves on 127.0.0.1 (a port of the system's choice), prints "port N" once it
// listens, then reads lines from standard input: "allow" or "deny" answers the waiting
// sign-in as the approval window would; the end of the input ends the program.
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/mcp/http_server.h"
#include "core/mcp/oauth_endpoints.h"
#include "core/mcp/oauth_state.h"

namespace {

class NoTools : public mirvel::McpHandler {
 public:
  std::optional<std::string> handle(std::string_view) const override { return std::nullopt; }
};

}  // namespace

int main() {
  using namespace mirvel;
  OAuthOptions options;
  options.log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  };
  std::shared_ptr<OAuthState> oauth = load_oauth_state(std::move(options));
  auto server = start_mcp_http(0, oauth, std::make_shared<NoTools>());
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().chain_text().c_str());
    return 1;
  }
  oauth->set_public_origin("http://127.0.0.1:" + std::to_string(server->port()));
  std::cout << "port " << server->port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "allow" && line != "deny") {
      std::fprintf(stderr, "unknown command: %s\n", line.c_str());
      continue;
    }
    const std::optional<PendingApproval> waiting = pending_approval(*oauth);
    if (waiting) answer_approval(*oauth, waiting->id, line == "allow");
    std::cout << (waiting ? "answered " : "nothing waiting ") << line << std::endl;
  }
  return 0;
}
