// What the AI-client server hands a Model Context Protocol message to, and the protocol
// versions it speaks.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace mirvel {

// The protocol versions the endpoint speaks, newest (its own) first. The request header
// "mcp-protocol-version" must name one of them when it is sent.
inline constexpr std::array<std::string_view, 4> kMcpProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// Answers one message posted to "/mcp". Shared by every connection thread and called
// concurrently; it keeps no state between messages.
class McpHandler {
 public:
  virtual ~McpHandler() = default;
  // `body` is UTF-8 text. The answer to send with status 200, or none for 202 Accepted.
  virtual std::optional<std::string> handle(std::string_view body) const = 0;
};

}  // namespace mirvel
