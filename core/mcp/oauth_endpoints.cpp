/*
 * Serves the OAuth side of the AI-client server: registering clients, the discovery documents, the
 * browser sign-in that the application approves, and the token exchange. Every step shares one
 * OAuthState: it reads the clock with now(), works under the mutex taken by lock(), and calls
 * save(guard) after it changes the saved clients or tokens. A sign-in goes through the calls in
 * this order. oauth_authorize records the single pending request, answer_approval records the
 * decision, and oauth_authorize_wait, polled by the same browser, takes the finished request and
 * redirects with a one-time code. oauth_token then trades that code, checked against the S256
 * challenge, or a refresh token for a new access and refresh token pair, storing only their
 * SHA-256 hashes.
 */
#include "core/mcp/oauth_endpoints.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "core/json.h"
#include "core/mcp/form.h"
#include "core/mcp/return_address.h"
#include "core/secret.h"
#include "core/unicode.h"

namespace mirvel {

namespace {

OAuthError oauth_error(std::string_view error, std::string_view description) {
  return OAuthError{std::string(error), std::string(description)};
}

// True for the C0 controls (0x00 to 0x1F), DEL (0x7F) and the C1 controls (0x80 to 0x9F).
bool is_control(UChar32 c) {
  return (c >= 0x00 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

// Each code point of the text; bytes that are not UTF-8 come as negative values.
template <class F>
void for_each_code_point(std::string_view text, F&& visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t start = at;
    UChar32 c = 0;
    // ICU's U8_NEXT always moves `at` forward, even over ill-formed bytes, so the loop ends; a bad
    // sequence gives a negative c.
    U8_NEXT(bytes, at, length, c);
    // The callback also gets the exact bytes of that code point, so callers can copy valid input
    // unchanged.
    visit(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
  }
}

// Removes the client and everything issued to it, as a purge does.
void purge_clients(OAuthInner& inner, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) drop_client(inner, id);
}

bool sign_in_open(const PendingRequest& pending, std::uint64_t now) {
  // A sign-in stops being open once a decision is stored, or once now reaches created +
  // kSignInSeconds; that exact second already counts as closed.
  return !pending.decision && now < pending.created + kSignInSeconds;
}

// The "set-cookie" value that gives the browser the sign-in's key (or, with an empty value
// and no time left, takes it back). Only the sign-in pages see it, scripts never do, and
// no other site's page can have the browser send it along.
std::string sign_in_cookie(std::string_view value, std::uint64_t max_age, bool secure) {
  // Called with an empty value and a Max-Age of 0, this makes the browser delete the cookie.
  std::string cookie = std::string(kSignInCookie) + "=" + std::string(value) +
                       "; Max-Age=" + std::to_string(max_age) +
                       "; Path=/authorize; HttpOnly; SameSite=Strict";
  if (secure) cookie += "; Secure";
  return cookie;
}

// Whether one of the request's cookies is the sign-in's key. Every candidate is compared
// in constant time.
bool from_starting_browser(const PendingRequest& pending, std::string_view cookies) {
  // With no key recorded, nothing matches, so an empty cookie value can never pass.
  if (pending.browser_key.empty()) return false;
  bool found = false;
  for (std::string_view value : cookie_values(cookies, kSignInCookie)) {
    // constant_time_equal is placed before the || so that it runs for every candidate, even after
    // a match has been found.
    found = constant_time_equal(value, pending.browser_key) || found;
  }
  return found;
}

}  // namespace

Result<std::string> comparison_code() {
  return random_code(kComparisonAlphabet, kComparisonCodeLength);
}

// --- Registration ----------------------------------------------------------------------------

bool is_allowed_redirect_uri(std::string_view uri) {
  // Empty URIs and URIs over kMaxRedirectUriBytes are refused before any decoding.
  if (uri.empty() || uri.size() > kMaxRedirectUriBytes) return false;
  bool clean = true;
  for_each_code_point(uri, [&](UChar32 c, std::string_view) {
    // A negative c is invalid UTF-8. The '#' is refused too, because a fragment would clash with
    // the query that is appended later.
    if (c < 0 || is_control(c) || u_isUWhiteSpace(c) || c == '#') clean = false;
  });
  if (!clean) return false;
  bool secure = false;
  std::string_view rest;
  if (uri.starts_with("https://")) {
    secure = true;
    rest = uri.substr(8);
  } else if (uri.starts_with("http://")) {
    rest = uri.substr(7);
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  // A '@' would carry user info in front of the real host, and a backslash is refused as well.
  if (authority.empty() || authority.find_first_of("@\\") != std::string_view::npos) return false;
  // The approval window shows the authority: nothing in it may be invisible or turn the
  // text around.
  if (hides_characters(authority)) return false;
  // Any https host is allowed. Plain http is allowed only when the host that authority_host takes
  // from the authority is a loopback name.
  if (secure) return true;
  const std::string_view host = authority_host(authority);
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::string client_display_name(std::string_view name) {
  std::string kept;
  std::size_t count = 0;
  for_each_code_point(name, [&](UChar32 c, std::string_view bytes) {
    // After kMaxClientNameChars counted characters, the rest of the name is ignored.
    if (count == kMaxClientNameChars) return;
    if (c < 0) {
      // Each invalid byte becomes U+FFFD and counts as one character.
      kept += "\xEF\xBF\xBD";
    } else if (is_control(c) || u_charType(c) == U_FORMAT_CHAR) {
      // Control and format characters are dropped without counting. For example, "\x01Bot "
      // becomes "Bot" after trimming.
      return;
    } else {
      kept += bytes;
    }
    ++count;
  });
  std::string trimmed(unicode::trim_white_space(kept));
  if (trimmed.empty()) return "Unnamed client";
  return trimmed;
}

std::vector<std::string> stale_client_ids(std::span<const Client> clients, std::uint64_t now) {
  std::vector<std::string> ids;
  for (const Client& client : clients) {
    // Only unapproved clients expire, as soon as kUnapprovedClientSeconds have passed since they
    // were created.
    if (!client.approved && now >= client.created + kUnapprovedClientSeconds) {
      ids.push_back(client.id);
    }
  }
  return ids;
}

OAuthAnswer oauth_register(OAuthState& state, std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed)
    return tl::unexpected(oauth_error("invalid_client_metadata", "The body is not JSON."));
  const json::Value& document = *parsed;

  std::vector<std::string> uris;
  // A document that is not an object leaves uris empty and so fails the next check. Items that are
  // not strings are skipped silently.
  if (document.is_object()) {
    const json::Value* list = document.find("redirect_uris");
    if (list != nullptr && list->kind == json::Value::Kind::Array) {
      for (const json::Value& item : list->items) {
        if (item.kind == json::Value::Kind::String) uris.push_back(item.text);
      }
    }
  }
  if (uris.empty() || uris.size() > kMaxRedirectUris) {
    return tl::unexpected(
        oauth_error("invalid_redirect_uri", "Between one and five redirect_uris are required."));
  }
  for (const std::string& uri : uris) {
    if (!is_allowed_redirect_uri(uri)) {
      return tl::unexpected(oauth_error("invalid_redirect_uri",
                                        "A redirect URI must be https, or http on localhost."));
    }
  }
  std::string name;
  if (document.is_object()) {
    const json::Value* given = document.find("client_name");
    if (given != nullptr && given->kind == json::Value::Kind::String) name = given->text;
  }
  name = client_display_name(name);

  // The clock is read before taking the lock, and the same value is used for the purge and for the
  // client's creation time.
  const std::uint64_t now = state.now();
  OAuthState::Guard guard = state.lock();
  OAuthInner& inner = guard.inner();
  // Stale clients are removed first, so that they free room before the limit is checked.
  purge_clients(inner, stale_client_ids(inner.saved.clients, now));
  if (inner.saved.clients.size() >= kMaxClients) {
    const Client* oldest = nullptr;
    for (const Client& client : inner.saved.clients) {
      if (client.approved) continue;
      // Strict < means that among equally old clients, the first one in the list is evicted.
      if (oldest == nullptr || client.created < oldest->created) oldest = &client;
    }
    // When every client is approved, none is evicted and the registration is refused.
    if (oldest == nullptr) {
      return tl::unexpected(oauth_error(
          "invalid_client_metadata",
          "Too many clients have access. Remove one in Mirvel: Settings, AI clients (MCP)."));
    }
    // The id is copied first, because drop_client may remove the very element that `oldest` points
    // at.
    drop_client(inner, std::string(oldest->id));
  }
  auto token = random_token_hex();
  if (!token) return tl::unexpected(oauth_error("server_error", "No random bytes."));

  Client client;
  // The client id is the first 32 characters of a fresh random hex token.
  client.id = token->substr(0, 32);
  client.name = name;
  client.redirect_uris = uris;
  client.created = now;
  inner.saved.clients.push_back(client);
  state.save(guard);

  SortedJson answer = SortedJson::object();
  answer["client_id"] = client.id;
  answer["client_id_issued_at"] = client.created;
  answer["client_name"] = client.name;
  answer["grant_types"] = SortedJson::array({"authorization_code", "refresh_token"});
  answer["redirect_uris"] = client.redirect_uris;
  answer["response_types"] = SortedJson::array({"code"});
  answer["token_endpoint_auth_method"] = "none";
  return answer;
}

// --- Discovery -------------------------------------------------------------------------------

SortedJson protected_resource_metadata(const OAuthState& state) {
  const std::string origin = state.public_origin();
  SortedJson document = SortedJson::object();
  // The origin serves as its own authorization server, and the resource is that origin with "/mcp"
  // appended.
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

// --- Sign-in ---------------------------------------------------------------------------------

namespace {

// The checks of a new sign-in and its recording, under the state's mutex: the answer that
// ends the request early, or the recorded sign-in.
std::variant<HttpResponse, PendingRequest> record_sign_in(OAuthState& state,
                                                          const QueryPairs& pairs,
                                                          std::string_view request_host,
                                                          std::uint64_t now) {
  // Only the first occurrence of a parameter counts; later duplicates are ignored.
  auto param = [&](std::string_view name) -> std::optional<std::string> {
    if (const std::string* value = first_pair(pairs, name)) return *value;
    return std::nullopt;
  };
  OAuthState::Guard guard = state.lock();
  OAuthInner& inner = guard.inner();

  const std::optional<std::string> client_id = param("client_id");
  const Client* client = client_id ? find_client(inner, *client_id) : nullptr;
  // An unknown client gets an HTML page, not a redirect, because it has no registered address to
  // send the error to.
  if (client == nullptr) return html_page_response(400, kUnknownClientMessage, std::nullopt);

  std::string return_address;
  if (const std::optional<std::string> given = param("redirect_uri")) {
    const auto& uris = client->redirect_uris;
    if (std::find(uris.begin(), uris.end(), *given) == uris.end()) {
      return html_page_response(400, kWrongReturnMessage, std::nullopt);
    }
    return_address = *given;
  } else if (client->redirect_uris.size() == 1) {
    return_address = client->redirect_uris.front();
  } else {
    return html_page_response(400, kWrongReturnMessage, std::nullopt);
  }
  const std::optional<std::string> request_state = param("state");

  // From here on the return address is trusted: failures go back to it.
  if (param("response_type") != "code") {
    return error_redirect(return_address, request_state, "unsupported_response_type");
  }
  const std::optional<std::string> challenge = param("code_challenge");
  // PKCE is required: a non-empty challenge with the S256 method.
  if (!challenge || challenge->empty() || param("code_challenge_method") != "S256") {
    return error_redirect(return_address, request_state, "invalid_request");
  }
  if (const std::optional<std::string> resource = param("resource")) {
    if (!is_this_resource(state, *resource)) {
      return error_redirect(return_address, request_state, "invalid_target");
    }
  }
  // An answered sign-in still blocks until its page has collected the answer.
  if (inner.pending && now < inner.pending->created + kSignInSeconds) {
    return html_page_response(409, kBusyMessage, std::nullopt);
  }
  auto id = random_token_hex();
  auto code = comparison_code();
  auto browser_key = random_token_hex();
  if (!id || !code || !browser_key) {
    return error_redirect(return_address, request_state, "server_error");
  }

  // The cookie gets Secure only when the request came through the published host and that host is
  // https.
  const bool public_address = state.is_published_host(request_host);
  PendingRequest pending;
  pending.approval = PendingApproval{*id, client_display_name(client->name),
                                     redirect_host(return_address), *code, public_address};
  pending.client_id = client->id;
  pending.redirect_uri = return_address;
  pending.state = request_state;
  pending.code_challenge = *challenge;
  pending.created = now;
  pending.browser_key = std::move(*browser_key);
  pending.browser_key_secure = public_address && state.is_published_https();
  inner.pending = pending;
  // A copy is returned, so that the caller can use it after this function's guard has released the
  // mutex.
  return pending;
}

}  // namespace

HttpResponse oauth_authorize(OAuthState& state, std::string_view query, std::string_view host) {
  const QueryPairs pairs = query_pairs(query);
  const std::uint64_t now = state.now();
  auto recorded = record_sign_in(state, pairs, host, now);
  // Refusals, whether HTML pages or error redirects, are passed straight through.
  if (auto* early = std::get_if<HttpResponse>(&recorded)) return std::move(*early);
  const PendingRequest recorded_sign_in = std::get<PendingRequest>(std::move(recorded));
  const PendingApproval& asked = recorded_sign_in.approval;
  // The hook runs without the mutex: the application only logs and posts.
  if (const std::optional<bool> answer = state.ask_approval(asked)) {
    // answer_approval takes the lock itself, which is why it runs only after record_sign_in has
    // returned and released its guard.
    answer_approval(state, asked.id, *answer);
  }
  HttpResponse page = waiting_page(asked.id, asked.code);
  // The browser gets the sign-in's key, and later polls of the wait page must show it to see the
  // outcome.
  page.headers.emplace_back("set-cookie",
                            sign_in_cookie(recorded_sign_in.browser_key, kSignInCookieSeconds,
                                           recorded_sign_in.browser_key_secure));
  return page;
}

HttpResponse oauth_authorize_wait(OAuthState& state, std::string_view query,
                                  std::string_view cookies) {
  const QueryPairs pairs = query_pairs(query);
  const std::string* given = first_pair(pairs, "id");
  // A missing id becomes empty and is refused just below.
  const std::string id = given ? *given : std::string();
  const std::uint64_t now = state.now();
  OAuthState::Guard guard = state.lock();
  OAuthInner& inner = guard.inner();
  // The id is compared in constant time, and the page refuses when no sign-in is pending.
  if (id.empty() || !inner.pending || !constant_time_equal(inner.pending->approval.id, id)) {
    return html_page_response(400, kEndedMessage, std::nullopt);
  }
  // A browser that did not start the sign-in (one handed a link to this page) sees neither
  // the code nor the answer, and its visit leaves the sign-in as it is.
  if (!from_starting_browser(*inner.pending, cookies)) {
    return html_page_response(403, kOtherBrowserMessage, std::nullopt);
  }
  // While the sign-in is undecided and within its window, the same waiting page is served again.
  if (sign_in_open(*inner.pending, now)) {
    return waiting_page(inner.pending->approval.id, inner.pending->approval.code);
  }

  // The request is taken out of the slot, so its result is delivered once; a later visit gets the
  // 400 page.
  PendingRequest ended = std::move(*inner.pending);
  inner.pending.reset();
  // The sign-in is over: the browser may forget its key.
  auto forget_key = [&](HttpResponse response) {
    response.headers.emplace_back("set-cookie", sign_in_cookie("", 0, ended.browser_key_secure));
    return response;
  };
  // Both a refusal and a sign-in that ran out of time without a decision end as access_denied.
  if (ended.decision != true) {
    return forget_key(error_redirect(ended.redirect_uri, ended.state, "access_denied"));
  }
  auto code = random_token_hex();
  if (!code) return forget_key(error_redirect(ended.redirect_uri, ended.state, "server_error"));
  // Expired codes are pruned here, each time a new one is added.
  std::erase_if(inner.codes, [&](const AuthCode& c) { return c.expires <= now; });
  // Only the hash of the code is stored; the code itself travels only in the redirect.
  inner.codes.push_back(AuthCode{sha256_hex(*code), ended.client_id, ended.redirect_uri,
                                 ended.code_challenge, now + kCodeSeconds});
  // Setting approved keeps the client out of stale_client_ids and out of eviction when the client
  // list is full.
  if (Client* client = find_client(inner, ended.client_id)) client->approved = now;
  state.save(guard);
  return forget_key(redirect_response(
      append_query(ended.redirect_uri, {{"code", *code}, {"state", ended.state}})));
}

void answer_approval(OAuthState& state, std::string_view id, bool allow) {
  OAuthState::Guard guard = state.lock();
  const std::uint64_t now = state.now();
  std::optional<PendingRequest>& pending = guard->pending;
  // The decision is stored only while the sign-in is open. Once it is set the sign-in closes, so a
  // second answer is ignored.
  if (pending && pending->approval.id == id && sign_in_open(*pending, now)) {
    pending->decision = allow;
  }
}

std::optional<PendingApproval> pending_approval(OAuthState& state) {
  OAuthState::Guard guard = state.lock();
  const std::uint64_t now = state.now();
  const std::optional<PendingRequest>& pending = guard->pending;
  // A decided or expired sign-in is not reported, even though it may still occupy the slot.
  if (pending && sign_in_open(*pending, now)) return pending->approval;
  return std::nullopt;
}

// --- Tokens ----------------------------------------------------------------------------------

OAuthAnswer oauth_token(OAuthState& state, std::string_view body) {
  if (!unicode::is_valid_utf8(body)) {
    return tl::unexpected(oauth_error("invalid_request", "The body is not UTF-8."));
  }
  // The body is parsed as form pairs, with the first occurrence of each name winning.
  const QueryPairs pairs = query_pairs(body);
  auto param = [&](std::string_view name) -> std::optional<std::string> {
    if (const std::string* value = first_pair(pairs, name)) return *value;
    return std::nullopt;
  };
  const std::uint64_t now = state.now();
  const std::optional<std::string> client_id = param("client_id");
  if (!client_id) return tl::unexpected(oauth_error("invalid_request", "client_id is required."));
  // The resource is checked before the lock is taken, because the check needs only the public
  // origin.
  if (const std::optional<std::string> resource = param("resource")) {
    if (!is_this_resource(state, *resource)) {
      return tl::unexpected(oauth_error("invalid_target", "The resource is not this server."));
    }
  }
  OAuthState::Guard guard = state.lock();
  OAuthInner& inner = guard.inner();
  if (find_client(inner, *client_id) == nullptr) {
    return tl::unexpected(oauth_error("invalid_client", "This client is not known."));
  }
  const std::optional<std::string> grant = param("grant_type");
  if (grant == "refresh_token") {
    // A missing refresh_token is hashed as an empty string, which is then looked up like any other
    // hash.
    const std::string hash = sha256_hex(param("refresh_token").value_or(""));
    const std::optional<std::size_t> found = find_refresh(inner, hash, *client_id);
    if (!found) {
      return tl::unexpected(oauth_error("invalid_grant", "The refresh token is not valid."));
    }
    // The used refresh token is erased, and a fresh pair is issued below, so each refresh token
    // works only once.
    inner.saved.refresh.erase(inner.saved.refresh.begin() + static_cast<std::ptrdiff_t>(*found));
  } else if (grant == "authorization_code") {
    const OAuthError refused = oauth_error("invalid_grant", "The code is not valid.");
    const std::string hash = sha256_hex(param("code").value_or(""));
    const std::optional<std::size_t> found = find_code(inner, hash);
    if (!found) return tl::unexpected(refused);
    // A code is presented once: a failed exchange uses it up as well.
    const AuthCode code = inner.codes[*found];
    inner.codes.erase(inner.codes.begin() + static_cast<std::ptrdiff_t>(*found));
    const std::string verifier = param("code_verifier").value_or("");
    // These checks come after the erase, so a wrong client, late use or bad verifier also uses the
    // code up.
    if (now >= code.expires || code.client_id != *client_id) return tl::unexpected(refused);
    // The redirect_uri is compared only when the request sends one.
    if (const std::optional<std::string> uri = param("redirect_uri")) {
      if (*uri != code.redirect_uri) return tl::unexpected(refused);
    }
    // The verifier's S256 value must equal the challenge stored at sign-in, compared in constant
    // time.
    if (!constant_time_equal(code_challenge_s256(verifier), code.code_challenge)) {
      return tl::unexpected(refused);
    }
  } else {
    return tl::unexpected(
        oauth_error("unsupported_grant_type", "authorization_code or refresh_token."));
  }

  auto access = random_token_hex();
  if (!access) return tl::unexpected(oauth_error("server_error", "No random bytes."));
  auto refresh = random_token_hex();
  if (!refresh) return tl::unexpected(oauth_error("server_error", "No random bytes."));
  // Both grants end the same way: new tokens whose hashes are stored under the client id, followed
  // by save.
  add_access_token(inner, sha256_hex(*access), *client_id, now);
  add_refresh_token(inner, sha256_hex(*refresh), *client_id, now);
  state.save(guard);

  SortedJson answer = SortedJson::object();
  answer["access_token"] = *access;
  // expires_in is kAccessTokenSeconds, whatever the grant that led here.
  answer["expires_in"] = kAccessTokenSeconds;
  answer["refresh_token"] = *refresh;
  answer["token_type"] = "Bearer";
  return answer;
}

}  // namespace mirvel
