// Where each request goes: the seven paths of the authorization server and "/mcp", whose
// requests must carry a live Bearer access token; and the guard that refuses requests
// made on behalf of other web sites or under another host name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/mcp/http_message.h"
#include "core/mcp/mcp_handler.h"
#include "core/mcp/oauth_state.h"

namespace mirvel {

// Answers one request. Paths are compared byte for byte (no decoding; case and a trailing
// "/" matter); a wrong method gets 405 with "allow"; "/mcp" checks the token first, for
// every method, then the method, the body size, the protocol-version header and the
// body's UTF-8 before the handler is called.
HttpResponse route_request(OAuthState& oauth, const McpHandler& handler,
                           const HttpRequest& request);

// The 401 of "/mcp": "Sign in is required." and a "www-authenticate" header that points
// to the resource metadata under the public origin of the moment.
HttpResponse sign_in_required(const OAuthState& oauth);

// Who may send requests, as the server sees it.
struct RequestGuard {
  std::uint16_t port = 0;     // the port the server listens on
  bool loopback_mode = true;  // not published through the tunnel
  std::string public_origin;  // the origin clients reach the server under
};

// Whether the request may be answered. An "Origin" header must name the loopback origin
// ("http://127.0.0.1:PORT", or the same with "localhost" or "[::1]") or the public origin,
// so that no web page in a browser can drive the server. In loopback mode the "Host"
// header must be 127.0.0.1, localhost or [::1] with the port, so that a web site whose
// name was re-pointed at 127.0.0.1 cannot reach it either. Names compare without regard
// to ASCII case.
bool request_is_allowed(const HttpRequest& request, const RequestGuard& guard);

}  // namespace mirvel
