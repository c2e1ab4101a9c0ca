#include "core/mcp/oauth_endpoints.h"

namespace mirvel {

namespace {

// Registration, the sign-in pages and the token exchange come with the sign-in flow;
// until then a client learns that it cannot sign in here, and nothing changes.
constexpr std::string_view kNotYet = "Signing in is not available in this version of Mirvel.";

}  // namespace

OAuthAnswer oauth_token(OAuthState&, std::string_view) {
  return tl::unexpected(OAuthError{"server_error", std::string(kNotYet)});
}

OAuthAnswer oauth_register(OAuthState&, std::string_view) {
  return tl::unexpected(OAuthError{"server_error", std::string(kNotYet)});
}

HttpResponse oauth_authorize(OAuthState&, std::string_view) {
  return html_page_response(400, kNotYet, std::nullopt);
}

HttpResponse oauth_authorize_wait(OAuthState&, std::string_view) {
  return html_page_response(400, kNotYet, std::nullopt);
}

SortedJson protected_resource_metadata(const OAuthState& state) {
  const std::string origin = state.public_origin();
  SortedJson document = SortedJson::object();
  document["authorization_servers"] = SortedJson::array({origin});
  document["bearer_methods_supported"] = SortedJson::array({"header"});
  document["resource"] = origin + "/mcp";
  return document;
}

SortedJson oauth_server_metadata(const OAuthState& state) {
  const std::string origin = state.public_origin();
  SortedJson document = SortedJson::object();
  document["authorization_endpoint"] = origin + "/authorize";
  document["code_challenge_methods_supported"] = SortedJson::array({"S256"});
  document["grant_types_supported"] = SortedJson::array({"authorization_code", "refresh_token"});
  document["issuer"] = origin;
  document["registration_endpoint"] = origin + "/register";
  document["response_types_supported"] = SortedJson::array({"code"});
  document["token_endpoint"] = origin + "/token";
  document["token_endpoint_auth_methods_supported"] = SortedJson::array({"none"});
  return document;
}

bool is_this_resource(const OAuthState& state, std::string_view resource) {
  while (!resource.empty() && resource.back() == '/') resource.remove_suffix(1);
  const std::string origin = state.public_origin();
  return resource == origin + "/mcp" || resource == origin;
}

}  // namespace mirvel
