// The endpoints of the authorization server that the routing hands requests to: client
// registration, the two discovery documents, the sign-in pages and the token exchange,
// and the two operations through which the application answers a waiting sign-in. They
// work on the shared OAuthState.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/mcp/http_message.h"
#include "core/mcp/oauth_state.h"
#include "core/mcp/responses.h"

namespace mirvel {

// A JSON answer, or an OAuth error answered by oauth_error_response.
using OAuthAnswer = tl::expected<SortedJson, OAuthError>;

// Registered clients at most; a registration beyond them first drops the oldest client
// that was never approved, and is refused when every client is approved.
inline constexpr std::size_t kMaxClients = 20;
// A client that was never approved is dropped by the first registration this much later.
inline constexpr std::uint64_t kUnapprovedClientSeconds = 86400;
// How long a sign-in waits for the user, and how long its code is valid.
inline constexpr std::uint64_t kSignInSeconds = 120;
inline constexpr std::uint64_t kCodeSeconds = 120;
inline constexpr std::size_t kMaxRedirectUris = 5;
inline constexpr std::size_t kMaxRedirectUriBytes = 2000;
inline constexpr std::size_t kMaxClientNameChars = 80;
// The code that the browser's waiting page and the approval window both show. A consent
// given in another window than the browser that asked is tied to that browser only by the
// user's comparison, so the code is short and easy to read: letters with no look-alike
// among them or among the digits, and no vowels, so that no word forms.
inline constexpr std::string_view kComparisonAlphabet = "BCDFGHJKLMNPQRSTVWXZ";
inline constexpr std::size_t kComparisonCodeLength = 6;

inline constexpr std::string_view kUnknownClientMessage =
    "This client is not known to Mirvel. Add the connector again in your client.";
inline constexpr std::string_view kWrongReturnMessage =
    "The address to return to is not the one this client registered.";
inline constexpr std::string_view kBusyMessage =
    "Another sign-in is waiting for an answer in Mirvel. Answer it, then try again.";
inline constexpr std::string_view kEndedMessage =
    "This sign-in has ended. Start again from your client.";
inline constexpr std::string_view kOtherBrowserMessage =
    "This sign-in was started in another browser. Unless you started it in this browser, "
    "press Deny in Mirvel's window.";

// The cookie that binds a sign-in's waiting page to the browser that started it. Without
// it, a link to the waiting page handed to the user would show them the code to compare
// and let its sender collect the answer.
inline constexpr std::string_view kSignInCookie = "mirvel_sign_in";
// How long the browser keeps the cookie: the sign-in's wait, and a little more for the
// waiting page's next reload, which collects an answer given at the last moment or the
// denial of a sign-in nobody answered.
inline constexpr std::uint64_t kSignInCookieSeconds = kSignInSeconds + 10;

// POST "/token" with the form body.
OAuthAnswer oauth_token(OAuthState& state, std::string_view body);
// POST "/register" with the JSON body.
OAuthAnswer oauth_register(OAuthState& state, std::string_view body);
// GET "/authorize" with the query text and the request's "Host" header (empty without
// one), which tells whether the sign-in came in through the public address. The waiting
// page sets the cookie kSignInCookie with a fresh random value.
HttpResponse oauth_authorize(OAuthState& state, std::string_view query, std::string_view host = {});
// GET "/authorize/wait" with the query text and the text of the request's "Cookie" headers
// (empty without one). Only a request that carries the sign-in's cookie is shown the waiting
// page and then sent back with the answer; any other gets a 403 page that changes nothing.
HttpResponse oauth_authorize_wait(OAuthState& state, std::string_view query,
                                  std::string_view cookies);

// Records the user's answer on the waiting sign-in when its id is `id` (byte for byte), it
// is unanswered and younger than kSignInSeconds; anything else changes nothing.
void answer_approval(OAuthState& state, std::string_view id, bool allow);
// The waiting sign-in while it is unanswered and younger than kSignInSeconds.
std::optional<PendingApproval> pending_approval(OAuthState& state);

// A fresh comparison code: kComparisonCodeLength letters of kComparisonAlphabet from the
// system's random source.
Result<std::string> comparison_code();

// GET "/.well-known/oauth-protected-resource" (and ".../mcp"): the resource, its
// authorization server and how the token is sent, from the public origin of the moment.
SortedJson protected_resource_metadata(const OAuthState& state);
// GET "/.well-known/oauth-authorization-server": the endpoints and what they support.
SortedJson oauth_server_metadata(const OAuthState& state);
// Whether a `resource` parameter names this server: with every trailing "/" removed it
// equals the public origin + "/mcp" or the public origin, byte for byte.
bool is_this_resource(const OAuthState& state, std::string_view resource);

// Whether a client may register this return address: 1 to 2000 bytes, no control or
// white-space character and no "#", "https://" with any host or "http://" with a loopback
// host, an authority that is not empty and holds no "@", no "\" and no format character.
bool is_allowed_redirect_uri(std::string_view uri);
// A name as clients show it to the user: control and format characters (bidirectional
// overrides among them) dropped, the first 80 characters of the rest, white space trimmed;
// "Unnamed client" when nothing is left. Bytes that are not UTF-8 become U+FFFD.
std::string client_display_name(std::string_view name);
// The ids of the clients never approved and registered at least kUnapprovedClientSeconds
// before `now`, in list order.
std::vector<std::string> stale_client_ids(std::span<const Client> clients, std::uint64_t now);

}  // namespace mirvel
