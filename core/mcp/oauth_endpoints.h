// The endpoints of the authorization server that the routing hands requests to: client
// registration, the two discovery documents, the sign-in pages and the token exchange.
// They work on the shared OAuthState.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/mcp/http_message.h"
#include "core/mcp/oauth_state.h"
#include "core/mcp/responses.h"

namespace mirvel {

// A JSON answer, or an OAuth error answered by oauth_error_response.
using OAuthAnswer = tl::expected<SortedJson, OAuthError>;

// POST "/token" with the form body.
OAuthAnswer oauth_token(OAuthState& state, std::string_view body);
// POST "/register" with the JSON body.
OAuthAnswer oauth_register(OAuthState& state, std::string_view body);
// GET "/authorize" with the query text.
HttpResponse oauth_authorize(OAuthState& state, std::string_view query);
// GET "/authorize/wait" with the query text.
HttpResponse oauth_authorize_wait(OAuthState& state, std::string_view query);

// GET "/.well-known/oauth-protected-resource" (and ".../mcp"): the resource, its
// authorization server and how the token is sent, from the public origin of the moment.
SortedJson protected_resource_metadata(const OAuthState& state);
// GET "/.well-known/oauth-authorization-server": the endpoints and what they support.
SortedJson oauth_server_metadata(const OAuthState& state);
// Whether a `resource` parameter names this server: with every trailing "/" removed it
// equals the public origin + "/mcp" or the public origin, byte for byte.
bool is_this_resource(const OAuthState& state, std::string_view resource);

}  // namespace mirvel
