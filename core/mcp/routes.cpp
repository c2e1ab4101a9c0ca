/*
 * Dispatches each HTTP request by exact path to the MCP endpoint, the OAuth token, registration,
 * authorization and metadata handlers, or a 404, and separately decides from the Origin and Host
 * headers whether a request may be answered at all. For the OAuth paths the method is checked
 * first. "/mcp" instead first requires a Bearer token that OAuthState accepts, then checks method,
 * body size, protocol-version header and UTF-8 before passing the body to the McpHandler. OAuth
 * results arrive as OAuthAnswer values that answer_json turns into a JSON body or an OAuth error
 * response.
 */
#include "core/mcp/routes.h"

#include <algorithm>

#include "core/mcp/oauth_endpoints.h"
#include "core/mcp/responses.h"
#include "core/mcp/return_address.h"
#include "core/unicode.h"

namespace mirvel {

namespace {

// The token of a Bearer authorization header, or none when the header is missing or has
// another form. Only "Bearer " and "bearer " are the scheme.
std::optional<std::string_view> bearer_token(const HttpRequest& request) {
  const std::string* value = request.header("authorization");
  // A value shorter than the seven bytes of "Bearer " cannot hold the scheme, so it is refused
  // before the prefix test.
  if (value == nullptr || value->size() < 7) return std::nullopt;
  const std::string_view v(*value);
  if (!v.starts_with("Bearer ") && !v.starts_with("bearer ")) return std::nullopt;
  // The token is what follows the seven-byte prefix, trimmed: "Bearer   abc " gives "abc"; a
  // header of exactly "Bearer " gives an empty token, which check_access_token then judges.
  return unicode::trim_white_space(v.substr(7));
}

HttpResponse route_mcp(OAuthState& oauth, const McpHandler& handler, const HttpRequest& request) {
  const auto token = bearer_token(request);
  // The token comes before the method, so a GET without a token gets the 401 that points to the
  // resource metadata rather than a 405.
  if (!token || !oauth.check_access_token(*token)) return sign_in_required(oauth);
  if (request.method != "POST") return method_not_allowed("POST");
  if (request.body_too_large) return empty_response(413);
  // Only a present header is checked; without one the request goes on, and a value not in
  // kMcpProtocolVersions gets 400.
  if (const auto version = check_mcp_protocol_version(request.headers)) {
    const bool known = std::find(kMcpProtocolVersions.begin(), kMcpProtocolVersions.end(),
                                 std::string_view(*version)) != kMcpProtocolVersions.end();
    if (!known) return text_response(400, "Unsupported MCP-Protocol-Version.");
  }
  if (!unicode::is_valid_utf8(request.body)) return text_response(400, "The body is not UTF-8.");
  // None from the handler means a notification or a client's response, answered with an empty 202.
  std::optional<std::string> answer = handler.handle(request.body);
  if (!answer) return empty_response(202);
  HttpResponse response;
  response.status = 200;
  response.content_type = kApplicationJson;
  response.body = std::move(*answer);
  return response;
}

// The text of every "Cookie" header of the request, joined as one header would hold them.
std::string request_cookies(const HttpRequest& request) {
  std::string joined;
  for (const auto& [name, value] : request.headers) {
    // Only headers stored under the exact name "cookie" count; two of them holding "a=1" and "b=2"
    // join to "a=1; b=2".
    if (name != "cookie") continue;
    if (!joined.empty()) joined += "; ";
    joined += value;
  }
  return joined;
}

HttpResponse answer_json(std::uint16_t status, const OAuthAnswer& answer) {
  // Success becomes JSON under the given status, 200 for "/token" and 201 for "/register"; a
  // failure takes the status and body of oauth_error_response.
  if (answer) return json_response(status, *answer);
  return oauth_error_response(answer.error());
}

}  // namespace

HttpResponse sign_in_required(const OAuthState& oauth) {
  HttpResponse response = text_response(401, "Sign in is required.");
  response.headers.emplace_back("www-authenticate", "Bearer resource_metadata=\"" +
                                                        oauth.public_origin() +
                                                        "/.well-known/oauth-protected-resource\"");
  return response;
}

HttpResponse route_request(OAuthState& oauth, const McpHandler& handler,
                           const HttpRequest& request) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  if (path == "/mcp") return route_mcp(oauth, handler, request);
  if (path == "/token" || path == "/register") {
    // Method, then size, are checked before the OAuth handler parses the body.
    if (method != "POST") return method_not_allowed("POST");
    if (request.body_too_large) return empty_response(413);
    if (path == "/token") return answer_json(200, oauth_token(oauth, request.body));
    return answer_json(201, oauth_register(oauth, request.body));
  }
  if (path == "/authorize" || path == "/authorize/wait" ||
      path == "/.well-known/oauth-protected-resource" ||
      path == "/.well-known/oauth-protected-resource/mcp" ||
      path == "/.well-known/oauth-authorization-server") {
    if (method != "GET") return method_not_allowed("GET");
    if (path == "/authorize") {
      const std::string* host = request.header("host");
      // A missing Host header is passed on as an empty view.
      return oauth_authorize(oauth, request.query, host ? std::string_view(*host) : "");
    }
    if (path == "/authorize/wait") {
      return oauth_authorize_wait(oauth, request.query, request_cookies(request));
    }
    if (path == "/.well-known/oauth-authorization-server") {
      return json_response(200, oauth_server_metadata(oauth));
    }
    // Both protected-resource paths, with and without "/mcp", get the same metadata.
    return json_response(200, protected_resource_metadata(oauth));
  }
  return empty_response(404);
}

bool request_is_allowed(const HttpRequest& request, const RequestGuard& guard) {
  const std::string port = std::to_string(guard.port);
  const std::string_view loopback_hosts[] = {"127.0.0.1", "localhost", "[::1]"};
  // Without an Origin header this check is skipped entirely.
  if (const std::string* origin = request.header("origin")) {
    bool known = !guard.public_origin.empty() && ascii_iequals(*origin, guard.public_origin);
    for (std::string_view host : loopback_hosts) {
      known = known || ascii_iequals(*origin, "http://" + std::string(host) + ":" + port);
    }
    if (!known) return false;
  }
  // Outside loopback mode any Host header, or none, passes.
  if (guard.loopback_mode) {
    const std::string* host = request.header("host");
    if (host == nullptr) return false;
    bool known = false;
    for (std::string_view name : loopback_hosts) {
      // The port is required: "localhost" alone or "localhost:9000" on port 8080 is refused.
      known = known || ascii_iequals(*host, std::string(name) + ":" + port);
    }
    if (!known) return false;
  }
  return true;
}

}  // namespace mirvel
