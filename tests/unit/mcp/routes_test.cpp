// Routing and the access check of "/mcp", the response builders of the authorization
// server, and the text forms of requests and responses.
#include "core/mcp/routes.h"

#include <gtest/gtest.h>

#include "core/mcp/http_message.h"
#include "core/mcp/oauth_endpoints.h"
#include "core/mcp/responses.h"
#include "server_fixture.h"

namespace mirvel {
namespace {

using test::FakeMcpHandler;

// ServerFixture supplies oauth, handler, now and kToken. SetUp fixes the public origin so that the
// expected challenge URLs below can name it.
class RoutesTest : public test::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    oauth->set_public_origin("http://127.0.0.1:5005");
  }

  // Builds a request the way the reader would: the target is split at the first '?', so "/a?b"
  // gives path "/a" and query "b". A target without '?' becomes the whole path and leaves the
  // query empty.
  HttpRequest request(std::string method, std::string target, HeaderList headers = {},
                      std::string body = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.target = target;
    const std::size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  }

  // The bearer header is placed first, so the extra headers cannot replace it under the
  // first-header-counts rule.
  HttpRequest mcp_post(std::string body, HeaderList extra = {}) {
    HeaderList headers = {{"authorization", std::string("Bearer ") + kToken}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return request("POST", "/mcp", std::move(headers), std::move(body));
  }

  // route_request takes the OAuth state and the MCP handler separately; this helper binds both to
  // the fixture's instances.
  HttpResponse route(const HttpRequest& r) { return route_request(*oauth, *handler, r); }
};

// The challenge points to the protected-resource document under the given origin, which callers
// pass with no trailing slash.
void expect_sign_in_required(const HttpResponse& response, std::string_view origin) {
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.content_type, kTextPlain);
  EXPECT_EQ(response.body, "Sign in is required.");
  EXPECT_EQ(response.headers,
            (HeaderList{{"www-authenticate", "Bearer resource_metadata=\"" + std::string(origin) +
                                                 "/.well-known/oauth-protected-resource\""}}));
}

// The scheme matches "Bearer" and "bearer" but not "BEARER". Spaces around the token are trimmed,
// and anything glued to the scheme or appended to the token makes the check fail.
TEST_F(RoutesTest, TheAccessCheckComesFirstOnEveryMethod) {
  const std::string token = kToken;
  const std::pair<std::string, bool> cases[] = {
      {"Bearer " + token, true},
      {"bearer " + token, true},
      {"Bearer  " + token + "  ", true},  // the token is trimmed
      {"BEARER " + token, false},
      {"Bearer" + token, false},
      {"Bearer      ", false},
      {"Bearer ", false},
      {"Basic " + token, false},
      {"Bearer " + token + "x", false},
      {"Bear", false},
  };
  for (const auto& [value, granted] : cases) {
    // Every request carries the body "{}". Granted ones reach the fake handler, which answers 200.
    const HttpResponse response = route(request("POST", "/mcp", {{"authorization", value}}, "{}"));
    if (granted) {
      EXPECT_EQ(response.status, 200) << value;
    } else {
      expect_sign_in_required(response, "http://127.0.0.1:5005");
    }
  }
  // With no authorization header at all, and for GET, the 401 challenge comes before any method
  // check.
  expect_sign_in_required(route(request("POST", "/mcp", {}, "{}")), "http://127.0.0.1:5005");
  expect_sign_in_required(route(request("GET", "/mcp")), "http://127.0.0.1:5005");
  // The first authorization header counts.
  EXPECT_EQ(route(request("POST", "/mcp",
                          {{"authorization", "Basic x"}, {"authorization", "Bearer " + token}}))
                .status,
            401);
  // The header names the origin of the moment.
  oauth->set_public_origin("https://abc.tunnel.example/");
  // The configured origin had a trailing slash, and the challenge drops it.
  expect_sign_in_required(route(request("GET", "/mcp")), "https://abc.tunnel.example");
  // An expired token.
  now += kAccessTokenSeconds;
  // Moving the fixture clock forward by the token lifetime makes the same token count as expired.
  expect_sign_in_required(route(mcp_post("{}")), "https://abc.tunnel.example");
  // Only the three granted cases reached the handler; each refused request stopped at the access
  // check.
  EXPECT_TRUE(handler->bodies().size() == 3u);
}

// The access check passes first, so the method refusal comes after the token's use has been
// recorded.
TEST_F(RoutesTest, GetWithATokenIs405AndStillRecordsTheUse) {
  now += 42;
  const HttpResponse response =
      route(request("GET", "/mcp", {{"authorization", std::string("Bearer ") + kToken}}));
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(response.headers, (HeaderList{{"allow", "POST"}}));
  EXPECT_TRUE(response.body.empty());
  // The client's last_used is set to the fixture clock even though the method is refused.
  EXPECT_EQ(oauth->lock()->saved.clients[0].last_used, now.load());
  // Methods match by case, so lower-case "post" is refused like the others.
  for (const char* method : {"HEAD", "post", "PUT", "OPTIONS"}) {
    EXPECT_EQ(
        route(request(method, "/mcp", {{"authorization", std::string("Bearer ") + kToken}})).status,
        405)
        << method;
  }
  EXPECT_TRUE(handler->bodies().empty());
}

// Each listed version is accepted, and a request with no version header is accepted too.
TEST_F(RoutesTest, ProtocolVersionHeader) {
  for (std::string_view version : kMcpProtocolVersions) {
    EXPECT_EQ(route(mcp_post("{}", {{"mcp-protocol-version", std::string(version)}})).status, 200)
        << version;
  }
  EXPECT_EQ(route(mcp_post("{}")).status, 200);
  // Unknown versions, an empty value and a known version with trailing text are all refused with a
  // plain-text 400.
  for (const char* version : {"2024-10-07", "2025-11-26", "", "2025-06-18 x", "latest"}) {
    const HttpResponse response = route(mcp_post("{}", {{"mcp-protocol-version", version}}));
    EXPECT_EQ(response.status, 400) << version;
    EXPECT_EQ(response.body, "Unsupported MCP-Protocol-Version.");
    EXPECT_EQ(response.content_type, kTextPlain);
  }
  // The first header counts.
  EXPECT_EQ(
      route(mcp_post("{}", {{"mcp-protocol-version", "2025-06-18"}, {"mcp-protocol-version", "x"}}))
          .status,
      200);
}

// The bad bodies are an overlong encoding, a UTF-16 surrogate, a code point above U+10FFFF, a
// truncated sequence, a lone continuation byte and a byte that never appears in UTF-8.
TEST_F(RoutesTest, OnlyUtf8BodiesReachTheHandler) {
  const char* bad[] = {"\xC0\x80",    "\xED\xA0\x80", "\xF4\x90\x80\x80",
                       "abc\xE2\x82", "\x80",         "\xFF"};
  for (const char* body : bad) {
    const HttpResponse response = route(mcp_post(body));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, "The body is not UTF-8.");
  }
  EXPECT_TRUE(handler->bodies().empty());
  // Greek letters and an emoji outside the Basic Multilingual Plane pass the check.
  EXPECT_EQ(route(mcp_post("{\"t\":\"Καλημέρα 😀\"}")).status, 200);
}

TEST_F(RoutesTest, HandlerAnswersBecome200Or202) {
  // Returning nullopt means the message needs no JSON-RPC answer. The route turns that into 202
  // with no body or headers.
  handler->respond = [](std::string_view body) -> std::optional<std::string> {
    if (body == "none") return std::nullopt;
    return std::string("{\"a\":1}");
  };
  HttpResponse response = route(mcp_post("x"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, kApplicationJson);
  EXPECT_TRUE(response.headers.empty());
  EXPECT_EQ(response.body, "{\"a\":1}");
  response = route(mcp_post("none"));
  EXPECT_EQ(response.status, 202);
  EXPECT_TRUE(response.body.empty());
  EXPECT_TRUE(response.headers.empty());
  // A query string does not change the route.
  HttpRequest with_query = mcp_post("x");
  with_query.path = "/mcp";
  with_query.query = "session=1";
  EXPECT_EQ(route(with_query).status, 200);
}

// A body flagged too large gets a bare 413 on /mcp and on both OAuth POST endpoints, with no
// headers or body.
TEST_F(RoutesTest, TooLargeBodies) {
  HttpRequest big = mcp_post("");
  big.body_too_large = true;
  EXPECT_EQ(route(big).status, 413);
  for (const char* path : {"/token", "/register"}) {
    HttpRequest r = request("POST", path);
    r.body_too_large = true;
    const HttpResponse response = route(r);
    EXPECT_EQ(response.status, 413);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.body.empty());
  }
  // Without a token the access check answers first.
  HttpRequest anonymous = request("POST", "/mcp");
  // Even with the flag set, the 401 comes before the 413, and nothing reaches the handler.
  anonymous.body_too_large = true;
  EXPECT_EQ(route(anonymous).status, 401);
  EXPECT_TRUE(handler->bodies().empty());
}

// Paths match exactly and by case, without trailing-slash folding or percent-decoding. A known
// path with the wrong method gets 405, with an allow header naming its one accepted method.
TEST_F(RoutesTest, PathsAndMethods) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
  };
  const Case cases[] = {
      {"GET", "/token", 405, "POST"},
      {"GET", "/register", 405, "POST"},
      {"POST", "/authorize", 405, "GET"},
      {"HEAD", "/authorize/wait", 405, "GET"},
      {"POST", "/.well-known/oauth-protected-resource", 405, "GET"},
      {"get", "/.well-known/oauth-authorization-server", 405, "GET"},
      {"POST", "/MCP", 404, nullptr},
      {"POST", "/mcp/", 404, nullptr},
      {"GET", "/", 404, nullptr},
      {"GET", "", 404, nullptr},
      {"GET", "/token/", 404, nullptr},
      {"GET", "/%6Dcp", 404, nullptr},
      {"GET", "/.well-known/oauth-protected-resource", 200, nullptr},
      {"GET", "/.well-known/oauth-protected-resource/mcp", 200, nullptr},
      {"GET", "/.well-known/oauth-authorization-server", 200, nullptr},
  };
  for (const Case& c : cases) {
    const HttpResponse response = route(request(c.method, c.path));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    // 404 answers carry neither headers nor a body.
    if (c.allow != nullptr) {
      EXPECT_EQ(response.headers, (HeaderList{{"allow", c.allow}})) << c.path;
    } else if (c.status == 404) {
      EXPECT_TRUE(response.headers.empty());
      EXPECT_TRUE(response.body.empty());
    }
  }
}

// The sign-in records whether it came in under the published address, by its Host header,
// and its waiting page reads the cookie from every "Cookie" header of the request.
TEST_F(RoutesTest, AuthorizeTellsTheHostItCameInUnderAndTheWaitReadsTheCookie) {
  // Collects each pending approval the hook is asked about. The hook answers false at once, which
  // denies the sign-in.
  std::vector<PendingApproval> asked;
  auto state = load_oauth_state(OAuthOptions{std::nullopt,
                                             "http://127.0.0.1:5005",
                                             [&](const PendingApproval& request) {
                                               asked.push_back(request);
                                               return std::optional<bool>(false);
                                             },
                                             {},
                                             [](std::string_view) {},
                                             {}});
  // Registers a client with one redirect URI so the authorize target below has a valid client_id.
  auto registered = oauth_register(*state, R"({"redirect_uris":["https://c.example/cb"]})");
  ASSERT_TRUE(registered);
  const std::string target =
      "/authorize?client_id=" + (*registered)["client_id"].get<std::string>() +
      "&response_type=code&code_challenge=c&code_challenge_method=S256";
  struct Case {
    bool published;
    HeaderList headers;
    bool public_address;
  };
  // With a published origin, a Host naming a loopback address, whatever its case and with or
  // without a trailing dot, counts as non-public. Any other Host, or none, counts as public. The
  // unpublished case with a loopback Host also counts as non-public.
  const Case cases[] = {
      {false, {{"host", "127.0.0.1:5005"}}, false},
      {true, {{"host", "Tunnel.Example"}}, true},
      {true, {{"host", "tunnel.example."}}, true},
      {true, {{"host", "another.example"}}, true},
      {true, {{"host", "127.0.0.1:5005"}}, false},
      {true, {{"host", "Localhost.:5005"}}, false},
      {true, {}, true},
  };
  for (const Case& c : cases) {
    state->set_public_origin(c.published ? "https://tunnel.example" : "http://127.0.0.1:5005",
                             c.published);
    asked.clear();
    const HttpResponse page = route_request(*state, *handler, request("GET", target, c.headers));
    ASSERT_EQ(page.status, 200) << page.body;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].public_address, c.public_address) << c.published;
    std::string cookie;
    for (const auto& [name, value] : page.headers) {
      // Keeps only the name=value part in front of the first ';' of the set-cookie value.
      if (name == "set-cookie") cookie = value.substr(0, value.find(';'));
    }
    ASSERT_FALSE(cookie.empty());
    const std::string wait = "/authorize/wait?id=" + asked[0].id;
    // The wait page answers 403 both without a cookie and with an unrelated one.
    EXPECT_EQ(route_request(*state, *handler, request("GET", wait)).status, 403);
    EXPECT_EQ(route_request(*state, *handler, request("GET", wait, {{"cookie", "a=b"}})).status,
              403);
    // Answered at once by the hook: the next sign-in may start after the page collects it.
    const HttpResponse back = route_request(
        *state, *handler, request("GET", wait, {{"cookie", "a=b"}, {"cookie", cookie}}));
    // A 302 shows the matching cookie was found in the second Cookie header, so every Cookie
    // header is searched.
    EXPECT_EQ(back.status, 302);
  }
}

// The discovery documents are built from the public origin in effect at the time of the request,
// so changing it changes the next answer.
TEST_F(RoutesTest, DiscoveryDocumentsFollowThePublicOrigin) {
  HttpResponse response = route(request("GET", "/.well-known/oauth-protected-resource"));
  EXPECT_EQ(response.headers, (HeaderList{{"cache-control", "no-store"}}));
  EXPECT_EQ(response.body,
            R"({"authorization_servers":["http://127.0.0.1:5005"],"bearer_methods_supported":)"
            R"(["header"],"resource":"http://127.0.0.1:5005/mcp"})");
  oauth->set_public_origin("https://t.example");
  response = route(request("GET", "/.well-known/oauth-authorization-server"));
  EXPECT_EQ(response.body,
            R"({"authorization_endpoint":"https://t.example/authorize",)"
            R"("code_challenge_methods_supported":["S256"],)"
            R"("grant_types_supported":["authorization_code","refresh_token"],)"
            R"("issuer":"https://t.example","registration_endpoint":"https://t.example/register",)"
            R"("response_types_supported":["code"],"token_endpoint":"https://t.example/token",)"
            R"("token_endpoint_auth_methods_supported":["none"]})");
  // Resource matching tolerates extra trailing slashes and a missing /mcp path, but compares the
  // host by case.
  EXPECT_TRUE(is_this_resource(*oauth, "https://t.example/mcp//"));
  EXPECT_TRUE(is_this_resource(*oauth, "https://t.example/"));
  EXPECT_FALSE(is_this_resource(*oauth, "https://T.example/mcp"));
}

// Only the exact code "server_error" maps to 500. Other codes, including one spelled with
// different case, give 400.
TEST(Responses, Builders) {
  HttpResponse r = oauth_error_response({"server_error", "No random bytes."});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, kApplicationJson);
  EXPECT_EQ(r.headers, (HeaderList{{"cache-control", "no-store"}}));
  EXPECT_EQ(r.body, R"({"error":"server_error","error_description":"No random bytes."})");
  EXPECT_EQ(oauth_error_response({"invalid_client", "x"}).status, 400);
  EXPECT_EQ(oauth_error_response({"Server_error", "x"}).status, 400);

  r = method_not_allowed("GET");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers, (HeaderList{{"allow", "GET"}}));
  EXPECT_TRUE(r.body.empty());

  r = redirect_response("https://c.example/cb?x=1");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers,
            (HeaderList{{"location", "https://c.example/cb?x=1"}, {"cache-control", "no-store"}}));

  // The state is percent-encoded as UTF-8 bytes, so "é" becomes %C3%A9 and "/" becomes %2F. With
  // no state, only the error is appended, after an existing query and joined with '&'.
  r = error_redirect("http://localhost:9/cb", std::string("a b/é"), "access_denied");
  EXPECT_EQ(r.headers[0].second, "http://localhost:9/cb?error=access_denied&state=a%20b%2F%C3%A9");
  r = error_redirect("http://localhost:9/cb?k=v", std::nullopt, "invalid_request");
  EXPECT_EQ(r.headers[0].second, "http://localhost:9/cb?k=v&error=invalid_request");
}

// Unreserved characters pass through unchanged. An empty value still writes "name=", a nullopt
// value drops the pair, and an existing query, even one without '=', is extended with '&'.
TEST(Responses, AppendQuery) {
  using Params = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(append_query("https://a/cb", Params{{"code", "abc"}, {"state", ""}}),
            "https://a/cb?code=abc&state=");
  EXPECT_EQ(append_query("https://a/cb?x", Params{{"code", "A-._~z09"}, {"state", std::nullopt}}),
            "https://a/cb?x&code=A-._~z09");
  EXPECT_EQ(append_query("https://a/cb", Params{{"state", "&=+?#%"}}),
            "https://a/cb?state=%26%3D%2B%3F%23%25");
}

// kStart and kRest enclose the slot where the waiting page adds its refresh meta tag, so both
// builders can be checked against the full text.
TEST(Responses, HtmlPage) {
  constexpr std::string_view kStart =
      R"(<!doctype html><html lang="en"><head><meta charset="utf-8">)";
  constexpr std::string_view kRest =
      R"(<meta name="viewport" content="width=device-width, initial-scale=1"><title>Mirvel</title>)"
      R"(<style>body{font:16px/1.5 system-ui,sans-serif;max-width:28rem;margin:18vh auto;)"
      R"(padding:0 1rem;text-align:center}#code{font:700 2rem/1.2 ui-monospace,monospace;)"
      R"(letter-spacing:.25em}</style></head><body><h1>Mirvel</h1><p>)";
  // A nullopt refresh target leaves out the meta refresh tag. Every page carries the same four
  // security headers.
  HttpResponse page = html_page_response(409, "Another sign-in is waiting.", std::nullopt);
  EXPECT_EQ(page.status, 409);
  EXPECT_EQ(page.content_type, kTextHtml);
  EXPECT_EQ(page.body, std::string(kStart) + std::string(kRest) +
                           "Another sign-in is waiting.</p></body></html>");
  EXPECT_EQ(page.headers,
            (HeaderList{{"cache-control", "no-store"},
                        {"content-security-policy",
                         "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'"},
                        {"x-frame-options", "DENY"},
                        {"referrer-policy", "no-referrer"}}));

  // A 64-character id checks that the id is copied whole into the refresh URL.
  const std::string id(64, 'a');
  page = waiting_page(id, "KXTMPR");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, std::string(kStart) +
                           R"(<meta http-equiv="refresh" content="2;url=/authorize/wait?id=)" + id +
                           R"(">)" + std::string(kRest) + std::string(kWaitingMessage) + "</p><p>" +
                           std::string(kWaitingCodeMessage) +
                           R"(</p><p id="code">KXTMPR</p></body></html>)");

  // What is inserted is escaped.
  page = html_page_response(400, "<script>x</script> & \"'", std::string("/a?b=1&c=\"><x"));
  // The message and the refresh URL are both HTML-escaped, including both kinds of quote, so no
  // raw tag survives.
  EXPECT_NE(page.body.find("<p>&lt;script&gt;x&lt;/script&gt; &amp; &quot;&#39;</p>"),
            std::string::npos);
  EXPECT_NE(page.body.find(R"(content="2;url=/a?b=1&amp;c=&quot;&gt;&lt;x">)"), std::string::npos);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  page = waiting_page(id, "<b>");
  EXPECT_NE(page.body.find(R"(<p id="code">&lt;b&gt;</p>)"), std::string::npos);
}

TEST(HttpMessage, HeadOfAResponse) {
  HttpResponse r = text_response(200, "hi");
  // CR, LF, other control bytes, DEL and the two C1 controls are removed from header values. The
  // no-break space U+00A0 is kept, so the value stays on one line.
  r.headers.emplace_back("x-a",
                         "one\r\ntwo\x01\x7f\xc2\x80\xc2\x9f\xc2\xa0"
                         "end");
  // content-length and "connection: close" are always written after the custom headers.
  EXPECT_EQ(response_head(r),
            "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\n"
            "x-a: onetwo\xc2\xa0"
            "end\r\ncontent-length: 2\r\nconnection: close\r\n\r\n");
  // A response with no content type writes no content-type line.
  EXPECT_EQ(response_head(empty_response(599)),
            "HTTP/1.1 599 Error\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  // Statuses without a known phrase, such as 500, 599 and 204, get "Error".
  const std::pair<int, std::string_view> phrases[] = {{200, "OK"},
                                                      {201, "Created"},
                                                      {202, "Accepted"},
                                                      {302, "Found"},
                                                      {400, "Bad Request"},
                                                      {401, "Unauthorized"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {405, "Method Not Allowed"},
                                                      {409, "Conflict"},
                                                      {411, "Length Required"},
                                                      {413, "Payload Too Large"},
                                                      {431, "Request Header Fields Too Large"},
                                                      {500, "Error"},
                                                      {204, "Error"}};
  for (const auto& [status, phrase] : phrases) {
    EXPECT_EQ(reason_phrase(static_cast<std::uint16_t>(status)), phrase);
  }
}

// Lines without a colon are skipped. Names are lower-cased and trimmed, values are trimmed, only
// the first colon splits a line, and repeated names are kept in order.
TEST(HttpMessage, HeaderLines) {
  const HeaderList headers =
      header_list({"Content-Type:  text/x ", "no colon here", " X-Multi : a: b", "x-multi:second",
                   "EMPTY:", "MCP-Protocol-Version: 2025-06-18   "});
  EXPECT_EQ(headers, (HeaderList{{"content-type", "text/x"},
                                 {"x-multi", "a: b"},
                                 {"x-multi", "second"},
                                 {"empty", ""},
                                 {"mcp-protocol-version", "2025-06-18"}}));
  // The version is read back with its trailing spaces already trimmed, and an empty list gives
  // nullopt.
  EXPECT_EQ(check_mcp_protocol_version(headers), "2025-06-18");
  EXPECT_EQ(check_mcp_protocol_version({}), std::nullopt);
}

}  // namespace
}  // namespace mirvel
