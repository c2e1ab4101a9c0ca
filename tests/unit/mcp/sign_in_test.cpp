// The sign-in flow of the authorization server against a fake clock: registration with its
// address rules, purge and cap; every check of GET "/authorize" and the waiting page; the
// answers of the user; the token endpoint with its codes and refresh rotation.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/mcp/form.h"
#include "core/mcp/oauth_endpoints.h"
#include "core/mcp/oauth_state.h"
#include "core/secret.h"
#include "unit/test_support.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;

// The public origin the state starts with. Resources that pass in these tests are this origin,
// alone or followed by "/mcp" with any number of trailing slashes; other paths, or the scheme in
// upper case, are refused as invalid_target.
constexpr std::string_view kOrigin = "http://127.0.0.1:4000";
// The address `register_client` registers by default. It is plain http on a loopback host, so
// `is_allowed_redirect_uri` accepts it, and since it is a client's only address, requests may
// leave out redirect_uri.
constexpr std::string_view kReturn = "http://127.0.0.1:9999/callback";
// A PKCE pair: the challenge is the S256 form of the verifier.
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// Computed from kVerifier on every call. Exchanges that send kVerifier pass the PKCE check, and
// any other verifier fails it.
std::string challenge() {
  return code_challenge_s256(kVerifier);
}

// Finds a header by exact, case-sensitive name, so lower-case lookups expect the response to use
// lower-case names. The first match wins. A missing header gives an empty string, so the tests
// treat "absent" and "empty" alike.
std::string header(const HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

// The parameters of a redirect's location, decoded.
std::map<std::string, std::string> location_params(const HttpResponse& response) {
  // Everything after the first '?' is split into decoded pairs. A location without '?' gives an
  // empty map, and `operator[]` on the result then yields "" for any name, which the error checks
  // compare against.
  const std::string location = header(response, "location");
  std::map<std::string, std::string> out;
  const std::size_t q = location.find('?');
  if (q == std::string::npos) return out;
  for (auto& [name, value] : query_pairs(std::string_view(location).substr(q + 1))) {
    // `emplace` keeps the first value when a name repeats, so a duplicated parameter shows its
    // earliest value.
    out.emplace(name, value);
  }
  return out;
}

// Each test gets a fresh temporary folder and state. The clock reads the atomic `now`, so a test
// moves time by adding to it. The approval hook records every sign-in that starts and answers with
// `hook_answer`.
class SignInTest : public ::testing::Test {
 protected:
  // The state file does not exist yet in the new folder, so every test starts with no clients,
  // codes or tokens.
  void SetUp() override { state = load(); }

  std::shared_ptr<OAuthState> load() {
    OAuthOptions options;
    options.store_path = dir / "mcp-oauth.json";
    options.public_origin = std::string(kOrigin);
    // The lambda captures the fixture, so the state must not be used after the fixture is gone.
    options.clock = [this] { return now.load(); };
    options.log = [](std::string_view) {};
    // Called once for each sign-in that starts: a refused start (409) adds nothing to `hooked`. An
    // empty `hook_answer` leaves the sign-in waiting for `answer_approval`, while a set bool is
    // recorded at once.
    options.approval_hook = [this](const PendingApproval& asked) {
      hooked.push_back(asked);
      return hook_answer;
    };
    return load_oauth_state(std::move(options));
  }

  // SortedJson is used to build the body. If registration fails, the result is a non-fatal test
  // failure and an empty client id, so later calls meet an unknown client instead of stopping the
  // test.
  std::string register_client(std::vector<std::string> uris = {std::string(kReturn)},
                              std::string name = "Test client") {
    SortedJson body = SortedJson::object();
    body["redirect_uris"] = uris;
    body["client_name"] = name;
    auto answer = oauth_register(*state, body.dump());
    // The error is read only when the expectation fails, that is, only when `answer` holds an
    // error.
    EXPECT_TRUE(answer) << answer.error().error_description;
    return answer ? (*answer)["client_id"].get<std::string>() : std::string();
  }

  // GET "/authorize" from the user's browser, which keeps the cookie the answer sets.
  HttpResponse authorize(std::string_view query, std::string_view host = {}) {
    HttpResponse page = oauth_authorize(*state, query, host);
    const std::string set = header(page, "set-cookie");
    // Keeps only "name=value" before the first ';' and drops Max-Age, Path, HttpOnly and Secure,
    // as a browser does when it sends a cookie back. A response without set-cookie, such as a 409,
    // leaves the earlier cookie in place.
    if (!set.empty()) browser_cookies = set.substr(0, set.find(';'));
    return page;
  }

  // GET "/authorize/wait" from that browser.
  HttpResponse wait(std::string_view query) {
    // The answer's set-cookie is not read here, so `browser_cookies` keeps the key even after the
    // server clears it. The tests rely on this to show that an ended sign-in answers 400 to the
    // browser that started it.
    return oauth_authorize_wait(*state, query, browser_cookies);
  }

  std::string authorize_query(const std::string& client_id, std::string extra = "") {
    // `extra` is appended as is and must start with '&'. No redirect_uri or state is sent, so the
    // client's single registered address is the one used.
    return "client_id=" + client_id + "&response_type=code&code_challenge=" + challenge() +
           "&code_challenge_method=S256" + extra;
  }

  // Starts a sign-in, answers it and collects the code from the waiting page.
  std::string sign_in(const std::string& client_id) {
    // Assumes `hook_answer` is empty, so the sign-in stays pending until it is answered below.
    // `hooked.back()` must be the approval this call just started.
    const HttpResponse page = authorize(authorize_query(client_id));
    EXPECT_EQ(page.status, 200) << page.body;
    const std::string id = hooked.back().id;
    // After an allow, the first wait with the starting browser's cookie answers 302 to the return
    // address, carrying a 64-character code.
    answer_approval(*state, id, true);
    const HttpResponse back = wait("id=" + id);
    EXPECT_EQ(back.status, 302);
    // An empty string if the redirect carried no code, for example after a denial.
    return location_params(back)["code"];
  }

  // With the default verifier the PKCE check passes. `extra` carries optional redirect_uri or
  // resource parameters and must start with '&'.
  OAuthAnswer exchange(const std::string& client_id, const std::string& code,
                       std::string_view verifier = kVerifier, std::string extra = "") {
    return oauth_token(*state, "grant_type=authorization_code&client_id=" + client_id + "&code=" +
                                   code + "&code_verifier=" + std::string(verifier) + extra);
  }

  // The client_id must be the client the token was issued to. A refused attempt by another client
  // leaves the token usable by its owner.
  OAuthAnswer refresh(const std::string& client_id, const std::string& token) {
    return oauth_token(
        *state, "grant_type=refresh_token&client_id=" + client_id + "&refresh_token=" + token);
  }

  std::size_t refresh_tokens_of(const std::string& client_id) {
    // Counts what was written to the file, not the memory state, so the result also shows that
    // rotation and the per-client cap were saved.
    auto saved = parse_saved(test::read_file(dir / "mcp-oauth.json"));
    EXPECT_TRUE(saved);
    return static_cast<std::size_t>(
        std::count_if(saved->refresh.begin(), saved->refresh.end(),
                      [&](const Refresh& r) { return r.client_id == client_id; }));
  }

  test::TempDir dir;
  // Seconds, as `client_id_issued_at` shows (1'800'000'000). It is atomic because the state's
  // clock lambda reads it.
  std::atomic<std::uint64_t> now{1'800'000'000};
  // One entry per sign-in the state started, in order; `back()` is the latest.
  std::vector<PendingApproval> hooked;
  // Empty by default, which leaves each sign-in waiting for `answer_approval`.
  std::optional<bool> hook_answer;
  std::shared_ptr<OAuthState> state;
  // What the user's browser sends back in "Cookie".
  std::string browser_cookies;
};

// --- Registration ------------------------------------------------------------------------

TEST(RedirectUri, Rules) {
  struct Case {
    std::string uri;
    bool allowed;
  };
  const std::string long_tail(2000 - std::string("https://a.example/").size(), 'x');
  const Case cases[] = {
      {"http://localhost:1234/cb?x=1", true},
      {"http://localhost/cb", true},
      {"http://127.0.0.1/cb", true},
      {"http://[::1]:8080/cb", true},
      {"http://[::1]/cb", true},
      {"http://LOCALHOST:1234/cb", false},
      {"http://example.com/cb", false},
      {"https://example.com/cb", true},
      {"https://example.com/user@home", true},
      {"https://user@example.com/cb", false},
      {"http://localhost\\@evil.example/cb", false},
      {"HTTP://localhost/cb", false},
      {"Https://example.com/cb", false},
      {"http://", false},
      {"https:///path", false},
      {"http://localhost/cb#frag", false},
      {"http://localhost/c b", false},
      {"http://localhost/c\tb", false},
      {"http://localhost/c\xc2\xa0"
       "b",
       false},  // no-break space
      {"http://localhost/c\xe2\x80\x83"
       "b",
       false},  // em space
      {"http://localhost/c\xc2\x85"
       "b",
       false},  // a C1 control
      {"http://localhost.evil.example/cb", false},
      {"http://127.0.0.1.evil.example/cb", false},
      {"ftp://localhost/cb", false},
      {"", false},
      {"https://a.example/" + long_tail, true},
      {"https://a.example/" + long_tail + "y", false},
      // Multi-byte characters count by bytes: 2000 bytes pass, 2001 do not.
      {"https://a.example/" + long_tail.substr(2) + "\xce\xb1", true},
      {"https://a.example/" + long_tail.substr(1) + "\xce\xb1", false},
      // The authority is shown to the user: nothing in it may hide or turn the text.
      {"https://\xe2\x80\xae"
       "ia.edualc/cb",
       false},  // right-to-left override
      {"https://exa\xe2\x80\x8b"
       "mple.com/cb",
       false},                                       // zero-width space
      {"https://example.com\xc2\xad/cb", false},     // soft hyphen
      {"http://localhost\xe2\x81\xa0:1/cb", false},  // word joiner
      {"https://example.com:\xe2\x80\x8f"
       "443/cb",
       false},  // right-to-left mark in the port
      {"https://example.com/\xe2\x80\xae"
       "path",
       true},                                                              // the path is not shown
      {"https://\xd1\x80\xd0\xb0\xd1\x83\xd1\x80\xd0\xb0l.com/cb", true},  // Cyrillic look-alikes
      {"https://b\xc3\xbc"
       "cher.example/cb",
       true},
  };
  // Each failure prints its address, so a single broken case can be found in the long table.
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_redirect_uri(c.uri), c.allowed) << c.uri;
  }
}

// `redirect_host` gives host and port as shown to the user. Without a scheme the whole string
// comes back. The host keeps its letter case. Non-ASCII hosts turn into IDNA ASCII form, or into
// upper-case percent-encoded bytes when no such form exists, and the port gets the same treatment.
TEST(ReturnAddress, ShownInAsciiForm) {
  struct Case {
    std::string uri;
    std::string shown;
  };
  const Case cases[] = {
      {"https://example.com:8443/cb?x=1", "example.com:8443"},
      {"http://[::1]:8080/cb", "[::1]:8080"},
      {"no-scheme", "no-scheme"},
      {"HTTPS://Example.COM/", "Example.COM"},
      // A host in another script, look-alike letters or not, in its IDNA ASCII form.
      {"https://\xd1\x80\xd0\xb0\xd1\x83\xd1\x80\xd0\xb0l.com/cb", "xn--l-7sba6dbr.com"},
      {"https://B\xc3\xbc"
       "cher.example:8443/cb",
       "xn--bcher-kva.example:8443"},
      // Full-width letters name the ASCII host a browser would reach.
      {"https://\xef\xbd\x85xample.com/cb", "example.com"},
      // No valid ASCII form (a leading combining mark): the bytes, percent-encoded.
      {"https://\xcc\x81"
       "abc.com/cb",
       "%CC%81abc.com"},
      {"https://example.com:\xd9\xa8\xd9\xa0/cb", "example.com:%D9%A8%D9%A0"},
  };
  for (const Case& c : cases) EXPECT_EQ(redirect_host(c.uri), c.shown) << c.uri;
}

TEST(ComparisonCode, ShortRandomAndEasyToRead) {
  // Letters only, no vowels (no words form), and never both of a look-alike pair.
  for (char c : kComparisonAlphabet) {
    // Only upper-case ASCII letters, with no vowel and no Y, may appear in the alphabet.
    EXPECT_TRUE(c >= 'A' && c <= 'Z') << c;
    EXPECT_EQ(std::string_view("AEIOUY").find(c), std::string_view::npos) << c;
  }
  // Of each look-alike pair at most one letter may be in the alphabet.
  for (std::string_view pair : {"IL", "OQ", "OD", "UV"}) {
    EXPECT_FALSE(kComparisonAlphabet.find(pair[0]) != std::string_view::npos &&
                 kComparisonAlphabet.find(pair[1]) != std::string_view::npos)
        << pair;
  }
  // Every letter turns up over many codes, and nothing else does.
  std::string seen;
  // This is a statistical check: 200 codes are expected to use every letter of the alphabet at
  // least once. Every character is first checked to be in the alphabet.
  for (int i = 0; i < 200; ++i) {
    auto code = comparison_code();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), kComparisonCodeLength);
    for (char c : *code) {
      ASSERT_NE(kComparisonAlphabet.find(c), std::string_view::npos) << *code;
      if (seen.find(c) == std::string::npos) seen.push_back(c);
    }
  }
  // `seen` holds each letter once and only letters already found in the alphabet, so equal sizes
  // mean every letter turned up.
  EXPECT_EQ(seen.size(), kComparisonAlphabet.size()) << seen;

  struct Case {
    std::string_view alphabet;
    std::size_t length;
    std::string code;
  };
  // A one-letter alphabet repeats that letter, and length 0 gives "". An empty alphabet with
  // length 3 also gives "", and the result is still a success, not an error.
  const Case cases[] = {{"X", 4, "XXXX"}, {"AB", 0, ""}, {"", 3, ""}};
  for (const Case& c : cases) {
    auto code = random_code(c.alphabet, c.length);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.code) << c.alphabet;
  }
}

// The name is trimmed, line breaks are removed rather than replaced, and a blank or empty name
// becomes "Unnamed client". Format characters are dropped.
TEST(ClientName, DisplayForm) {
  EXPECT_EQ(client_display_name("  Claude  "), "Claude");
  EXPECT_EQ(client_display_name("Line\nbreak"), "Linebreak");
  EXPECT_EQ(client_display_name("   "), "Unnamed client");
  EXPECT_EQ(client_display_name(""), "Unnamed client");
  // Bidirectional overrides and other format characters cannot disguise the name.
  EXPECT_EQ(client_display_name("Safe\xe2\x80\xae"
                                "exe.txt"),
            "Safeexe.txt");
  EXPECT_EQ(client_display_name("a\xe2\x80\x8b"
                                "b\xef\xbb\xbf"
                                "c"),
            "abc");
  // The cap is 80 characters: 100 'n' become 80. Each Greek letter here is 2 bytes, so 100 of them
  // (200 bytes) keep 80 letters, which is 160 bytes. Markup is left as it is.
  EXPECT_EQ(client_display_name(std::string(100, 'n')), std::string(80, 'n'));
  // Eighty characters, not bytes.
  std::string greek;
  for (int i = 0; i < 100; ++i) greek += "\xce\xb1";
  EXPECT_EQ(client_display_name(greek), greek.substr(0, 160));
  EXPECT_EQ(client_display_name("<b>x</b>"), "<b>x</b>");
}

TEST_F(SignInTest, RegistrationRefusals) {
  struct Case {
    std::string body;
    std::string error;
    std::string description;
  };
  // Five allowed addresses: exactly five are accepted at the end, while adding a sixth is refused.
  const std::string five = R"("http://localhost/1","http://localhost/2","http://localhost/3",)"
                           R"("http://localhost/4","http://localhost/5")";
  // JSON problems, including trailing text after a valid object, come first. A body that is not an
  // object, or whose redirect_uris is missing, not an array, left with no strings, or longer than
  // five, gets the count message. One disallowed address among allowed ones refuses the whole
  // registration.
  const Case cases[] = {
      {"", "invalid_client_metadata", "The body is not JSON."},
      {R"({"redirect_uris":["http://localhost/"]} x)", "invalid_client_metadata",
       "The body is not JSON."},
      {"[]", "invalid_redirect_uri", "Between one and five redirect_uris are required."},
      {"null", "invalid_redirect_uri", "Between one and five redirect_uris are required."},
      {R"({"redirect_uris":"http://localhost/"})", "invalid_redirect_uri",
       "Between one and five redirect_uris are required."},
      {R"({"redirect_uris":[1,2]})", "invalid_redirect_uri",
       "Between one and five redirect_uris are required."},
      {R"({"redirect_uris":[)" + five + R"(,"http://localhost/6"]})", "invalid_redirect_uri",
       "Between one and five redirect_uris are required."},
      {R"({"redirect_uris":["http://localhost/","http://evil.example/"]})", "invalid_redirect_uri",
       "A redirect URI must be https, or http on localhost."},
  };
  for (const Case& c : cases) {
    auto answer = oauth_register(*state, c.body);
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error().error, c.error) << c.body;
    EXPECT_EQ(answer.error().error_description, c.description) << c.body;
  }
  // No refused registration wrote the state file; it is first written by the successful
  // registration below.
  EXPECT_FALSE(fs::exists(dir / "mcp-oauth.json"));
  EXPECT_TRUE(oauth_register(*state, R"({"redirect_uris":[)" + five + "]}"));
}

TEST_F(SignInTest, RegistrationAnswerAndStoredClient) {
  auto answer =
      oauth_register(*state, R"({"redirect_uris":["http://localhost:1/a",7,"https://x.example/b"],)"
                             R"("client_name":"  My\nClient  ","grant_types":["implicit"]})");
  ASSERT_TRUE(answer);
  const std::string id = (*answer)["client_id"];
  // The client id is 32 lower-case hex characters, matching the form `kClientId` uses in the
  // server fixture.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The dump has its keys in sorted order, so the whole answer can be compared as one string.
  // client_id_issued_at is the clock value at registration.
  EXPECT_EQ(answer->dump(), R"({"client_id":")" + id +
                                R"(","client_id_issued_at":1800000000,)"
                                R"("client_name":"MyClient","grant_types":["authorization_code",)"
                                R"("refresh_token"],"redirect_uris":["http://localhost:1/a",)"
                                R"("https://x.example/b"],"response_types":["code"],)"
                                R"("token_endpoint_auth_method":"none"})");
  auto saved = parse_saved(test::read_file(dir / "mcp-oauth.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->clients.size(), 1u);
  EXPECT_EQ(saved->clients[0].created, 1'800'000'000u);
  // A client stays unapproved until a user allows one of its sign-ins.
  EXPECT_FALSE(saved->clients[0].approved);
  // A client_name that is not a string is treated like a missing one.
  for (const char* body : {R"({"redirect_uris":["http://localhost/"],"client_name":7})",
                           R"({"redirect_uris":["http://localhost/"]})"}) {
    auto unnamed = oauth_register(*state, body);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ((*unnamed)["client_name"], "Unnamed client");
  }
}

TEST_F(SignInTest, NeverApprovedClientsArePurgedAfterADay) {
  // Purging happens during registration. Trace: old_one is made at T and younger at T+1, and the
  // third registration runs at T+kUnapprovedClientSeconds. old_one is then exactly that old and is
  // purged, while younger is one second short and stays. So the limit is "age >= limit".
  const std::string old_one = register_client();
  now += 1;
  const std::string younger = register_client();
  now += kUnapprovedClientSeconds - 1;  // old_one is exactly a day old, younger a second less
  const std::string approved = register_client();
  {
    auto guard = state->lock();
    EXPECT_EQ(find_client(guard.inner(), old_one), nullptr);
    EXPECT_NE(find_client(guard.inner(), younger), nullptr);
    // Marking this client approved exempts it from the purge, however old it gets.
    find_client(guard.inner(), approved)->approved = now.load();
  }
  // Two more limits on, younger is past its day and goes, while the approved client stays.
  now += 2 * kUnapprovedClientSeconds;
  register_client();
  auto guard = state->lock();
  EXPECT_EQ(find_client(guard.inner(), younger), nullptr);
  EXPECT_NE(find_client(guard.inner(), approved), nullptr);
}

TEST_F(SignInTest, TheCapDropsTheOldestUnapprovedClientWithWhatItHolds) {
  std::vector<std::string> ids;
  // Clients are made one second apart so that their ages differ and "oldest" is well defined. The
  // list is now full at kMaxClients.
  for (std::size_t i = 0; i < kMaxClients; ++i) {
    ids.push_back(register_client());
    now += 1;
  }
  // The second one stays unapproved and has a code, tokens and a waiting sign-in.
  {
    auto guard = state->lock();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // All but ids[1] are approved, so ids[1] is the only one the cap may drop.
      if (i != 1) find_client(guard.inner(), ids[i])->approved = now.load();
    }
    // A code, an access token and a refresh token owned by ids[1], with expiries still ahead, so
    // only the cap's removal can clear them.
    guard->codes.push_back(AuthCode{"h", ids[1], std::string(kReturn), "c", now + 100});
    guard->access.push_back(AccessToken{"a", ids[1], now + 100});
    guard->saved.refresh.push_back(Refresh{"r", ids[1], now});
  }
  // Leaves a pending sign-in for ids[1], which the cap must end as well.
  ASSERT_EQ(authorize(authorize_query(ids[1])).status, 200);
  // This registration goes past the cap. It drops ids[1] together with its code, tokens and
  // pending sign-in, and the count stays at kMaxClients.
  const std::string added = register_client();
  {
    auto guard = state->lock();
    EXPECT_EQ(guard->saved.clients.size(), kMaxClients);
    EXPECT_EQ(find_client(guard.inner(), ids[1]), nullptr);
    EXPECT_NE(find_client(guard.inner(), added), nullptr);
    EXPECT_TRUE(guard->codes.empty());
    EXPECT_TRUE(guard->access.empty());
    EXPECT_TRUE(guard->saved.refresh.empty());
    EXPECT_FALSE(guard->pending);
    // Now every client is approved.
    find_client(guard.inner(), added)->approved = now.load();
  }
  // The file is captured so the refusal below can be shown to leave it byte for byte the same.
  const std::string before = test::read_file(dir / "mcp-oauth.json");
  auto refused = oauth_register(*state, R"({"redirect_uris":["http://localhost/"]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, "invalid_client_metadata");
  EXPECT_EQ(refused.error().error_description,
            "Too many clients have access. Remove one in Mirvel: Settings, AI clients (MCP).");
  EXPECT_EQ(test::read_file(dir / "mcp-oauth.json"), before);
}

// --- GET /authorize ----------------------------------------------------------------------

TEST_F(SignInTest, AuthorizeChecksInOrder) {
  const std::string one = register_client();
  // A client with two addresses must name one in each request, since there is no single default.
  const std::string two = register_client({std::string(kReturn), "http://localhost:7/b"});
  const std::string base =
      "response_type=code&code_challenge=" + challenge() + "&code_challenge_method=S256&state=s";
  struct Case {
    std::string query;
    int status;
    // An error page is shown when the return address is not yet trusted. Afterwards errors are
    // sent back to the address as a redirect carrying `error` and `state`.
    std::string message;  // the HTML page's, or
    std::string error;    // the redirect's `error`
  };
  // HTML 400 errors: a missing or unknown client, or a redirect_uri that does not exactly match a
  // registered one (a trailing slash differs). After that come redirects. The response_type check
  // runs before the PKCE checks: the first redirect case has the plain method yet gets
  // unsupported_response_type. Then a missing or empty challenge or a non-S256 method gives
  // invalid_request, and a foreign resource gives invalid_target.
  const Case cases[] = {
      {base, 400, std::string(kUnknownClientMessage), ""},
      {"client_id=nobody&" + base, 400, std::string(kUnknownClientMessage), ""},
      {"client_id=" + one + "&redirect_uri=http://127.0.0.1:9999/callback/&" + base, 400,
       std::string(kWrongReturnMessage), ""},
      {"client_id=" + two + "&" + base, 400, std::string(kWrongReturnMessage), ""},
      // The return address is trusted from here on: failures go back to it.
      {"client_id=" + one + "&state=s&code_challenge=c&code_challenge_method=plain", 302, "",
       "unsupported_response_type"},
      {"client_id=" + one + "&state=s&response_type=token", 302, "", "unsupported_response_type"},
      {"client_id=" + one + "&state=s&response_type=code&code_challenge_method=S256", 302, "",
       "invalid_request"},
      {"client_id=" + one +
           "&state=s&response_type=code&code_challenge=&code_challenge_method=S256",
       302, "", "invalid_request"},
      {"client_id=" + one + "&state=s&response_type=code&code_challenge=c", 302, "",
       "invalid_request"},
      {"client_id=" + one +
           "&state=s&response_type=code&code_challenge=c&code_challenge_method=plain",
       302, "", "invalid_request"},
      {"client_id=" + one + "&" + base + "&resource=http://127.0.0.1:4000/other", 302, "",
       "invalid_target"},
      {"client_id=" + one + "&" + base + "&resource=HTTP://127.0.0.1:4000/mcp", 302, "",
       "invalid_target"},
  };
  for (const Case& c : cases) {
    const HttpResponse response = authorize(c.query);
    EXPECT_EQ(response.status, c.status) << c.query;
    if (c.status == 302) {
      auto params = location_params(response);
      EXPECT_EQ(params["error"], c.error) << c.query;
      EXPECT_EQ(params["state"], "s") << c.query;
      // The error parameter comes right after '?', since this client's return address has no query
      // of its own.
      EXPECT_TRUE(header(response, "location").starts_with(std::string(kReturn) + "?error="));
    } else {
      EXPECT_EQ(response.content_type, kTextHtml) << c.query;
      EXPECT_NE(response.body.find(c.message), std::string::npos) << c.query;
      EXPECT_TRUE(header(response, "location").empty());
    }
  }
  // None of the refused requests started a sign-in or called the hook.
  EXPECT_TRUE(hooked.empty());
  EXPECT_FALSE(state->lock()->pending);
  // A second client's request with its second address and a resource of this server.
  const HttpResponse ok = authorize("client_id=" + two + "&redirect_uri=http://localhost:7/b&" +
                                    base + "&resource=http://127.0.0.1:4000/mcp///");
  EXPECT_EQ(ok.status, 200);
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].client_name, "Test client");
  // The host shown to the user comes from the named redirect_uri, not from the client's first
  // address.
  EXPECT_EQ(hooked[0].redirect_host, "localhost:7");
  EXPECT_EQ(hooked[0].id.size(), 64u);
  EXPECT_NE(ok.body.find(R"(<p id="code">)" + hooked[0].code + "</p>"), std::string::npos);
  // No host was passed, so the request does not count as coming through the public address.
  EXPECT_FALSE(hooked[0].public_address);
  EXPECT_EQ(header(ok, "cache-control"), "no-store");
  // The page links to the waiting page with the sign-in's 64-character id.
  EXPECT_NE(ok.body.find("/authorize/wait?id=" + hooked[0].id), std::string::npos);
  EXPECT_NE(ok.body.find(std::string(kWaitingMessage)), std::string::npos);
}

TEST_F(SignInTest, StateComesBackAsSent) {
  const std::string client = register_client({"http://localhost:1/cb?x=1"});
  struct Case {
    std::string state_param;  // appended to the query as is
    std::string location_tail;
  };
  // The state is returned in the form it was received, percent-encoding included, and appended
  // after the address's own query with '&'. An empty state is kept as "state=", while a missing
  // state is left out.
  const Case cases[] = {
      {"&state=a%20b%26c", "?x=1&error=access_denied&state=a%20b%26c"},
      {"&state=", "?x=1&error=access_denied&state="},
      {"", "?x=1&error=access_denied"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(authorize(authorize_query(client, c.state_param)).status, 200);
    // Denying ends each sign-in, so the next case can start one straight away.
    answer_approval(*state, hooked.back().id, false);
    const HttpResponse back = wait("id=" + hooked.back().id);
    EXPECT_EQ(back.status, 302);
    EXPECT_EQ(header(back, "location"), "http://localhost:1/cb" + c.location_tail);
  }
}

TEST_F(SignInTest, OneSignInWaitsAtATime) {
  const std::string client = register_client();
  ASSERT_EQ(authorize(authorize_query(client)).status, 200);
  const std::string first = hooked.back().id;
  answer_approval(*state, first, true);
  // Trace: the sign-in started at T and was allowed. At T+kSignInSeconds-1 a new start is refused
  // with 409 and the hook is not called. At T+kSignInSeconds the first one has ended, so a new one
  // starts.
  now += kSignInSeconds - 1;
  // Even an answered sign-in blocks until its page collected the answer.
  const HttpResponse busy = authorize(authorize_query(client));
  EXPECT_EQ(busy.status, 409);
  EXPECT_NE(busy.body.find(std::string(kBusyMessage)), std::string::npos);
  EXPECT_EQ(hooked.size(), 1u);
  now += 1;
  ASSERT_EQ(authorize(authorize_query(client)).status, 200);
  EXPECT_NE(hooked.back().id, first);
  // The first sign-in's code was never collected, and its page now reports it ended (400).
  const HttpResponse ended = wait("id=" + first);
  EXPECT_EQ(ended.status, 400);
  EXPECT_NE(ended.body.find(std::string(kEndedMessage)), std::string::npos);
}

TEST_F(SignInTest, TheHooksAnswerIsRecordedAtOnce) {
  const std::string client = register_client();
  // A bool from the hook counts as the user's answer, so the sign-in is no longer pending right
  // after it starts.
  hook_answer = false;
  ASSERT_EQ(authorize(authorize_query(client)).status, 200);
  EXPECT_FALSE(pending_approval(*state));
  EXPECT_EQ(location_params(wait("id=" + hooked.back().id))["error"], "access_denied");
}

// --- GET /authorize/wait and the user's answer -------------------------------------------

TEST_F(SignInTest, WaitingPageUntilAnsweredThenOneRedirect) {
  const std::string client = register_client();
  ASSERT_EQ(authorize(authorize_query(client, "&state=xyz")).status, 200);
  const std::string id = hooked.back().id;
  ASSERT_TRUE(pending_approval(*state));
  EXPECT_EQ(pending_approval(*state)->id, id);

  // A missing, empty, one-short, all-zero or one-long id each gives the 400 "ended" page, even
  // with the right cookie.
  for (const std::string& query : {std::string(), std::string("id="), "id=" + id.substr(1),
                                   "id=" + std::string(64, '0'), "id=" + id + "0"}) {
    const HttpResponse wrong = wait(query);
    EXPECT_EQ(wrong.status, 400) << query;
    EXPECT_NE(wrong.body.find(std::string(kEndedMessage)), std::string::npos);
  }
  const HttpResponse waiting = wait("id=" + id);
  EXPECT_EQ(waiting.status, 200);
  EXPECT_NE(waiting.body.find("/authorize/wait?id=" + id), std::string::npos);
  // Every load of the waiting page shows the code that the approval window shows.
  const std::string code = hooked.back().code;
  ASSERT_EQ(code.size(), kComparisonCodeLength);
  EXPECT_EQ(pending_approval(*state)->code, code);
  EXPECT_NE(waiting.body.find(R"(<p id="code">)" + code + "</p>"), std::string::npos);

  // Answers for another sign-in change nothing; the first real answer counts.
  answer_approval(*state, std::string(64, 'f'), false);
  ASSERT_TRUE(pending_approval(*state));
  answer_approval(*state, id, true);
  EXPECT_FALSE(pending_approval(*state));
  answer_approval(*state, id, false);

  // The one redirect carries a 64-character code and the original state.
  const HttpResponse back = wait("id=" + id);
  ASSERT_EQ(back.status, 302);
  EXPECT_EQ(header(back, "cache-control"), "no-store");
  auto params = location_params(back);
  EXPECT_EQ(params["code"].size(), 64u);
  EXPECT_EQ(params["state"], "xyz");
  EXPECT_TRUE(header(back, "location").starts_with(std::string(kReturn) + "?code="));
  {
    auto guard = state->lock();
    // The allow marks the client approved at the current time. The store keeps only the SHA-256
    // hex of the code, which expires at now+kCodeSeconds.
    EXPECT_EQ(find_client(guard.inner(), client)->approved, now.load());
    ASSERT_EQ(guard->codes.size(), 1u);
    EXPECT_EQ(guard->codes[0].hash, sha256_hex(params["code"]));
    EXPECT_EQ(guard->codes[0].expires, now + kCodeSeconds);
  }
  auto saved = parse_saved(test::read_file(dir / "mcp-oauth.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->clients[0].approved, now.load());
  // The redirect is given only once; a second visit finds the sign-in ended.
  EXPECT_EQ(wait("id=" + id).status, 400);
}

TEST_F(SignInTest, UnansweredOrLateSignInsAreDenied) {
  const std::string client = register_client();
  ASSERT_EQ(authorize(authorize_query(client)).status, 200);
  const std::string id = hooked.back().id;
  // Trace: started at T, at T+kSignInSeconds-1 the page still waits (200), and at T+kSignInSeconds
  // it has ended.
  now += kSignInSeconds - 1;
  EXPECT_EQ(wait("id=" + id).status, 200);
  now += 1;
  EXPECT_FALSE(pending_approval(*state));
  answer_approval(*state, id, true);  // too late: changes nothing
  // Even the denial goes only to the browser that started the sign-in.
  EXPECT_EQ(oauth_authorize_wait(*state, "id=" + id, "").status, 403);
  const HttpResponse back = wait("id=" + id);
  EXPECT_EQ(location_params(back)["error"], "access_denied");
  // Max-Age=0 with the same Path tells the browser to drop the cookie.
  EXPECT_EQ(header(back, "set-cookie"),
            "mirvel_sign_in=; Max-Age=0; Path=/authorize; HttpOnly; SameSite=Strict");
  // Ended: the same browser, its cookie and all, is told so.
  const HttpResponse ended = wait("id=" + id);
  EXPECT_EQ(ended.status, 400);
  EXPECT_NE(ended.body.find(std::string(kEndedMessage)), std::string::npos);
  auto guard = state->lock();
  // A denial neither approves the client nor leaves a code.
  EXPECT_FALSE(find_client(guard.inner(), client)->approved);
  EXPECT_TRUE(guard->codes.empty());
}

TEST_F(SignInTest, AnAllowJustBeforeTheEndStillGivesACode) {
  const std::string client = register_client();
  ASSERT_EQ(authorize(authorize_query(client)).status, 200);
  // An allow recorded one second before the end is kept. Collecting it 60 seconds later still
  // gives a code.
  now += kSignInSeconds - 1;
  answer_approval(*state, hooked.back().id, true);
  now += 60;
  EXPECT_EQ(location_params(wait("id=" + hooked.back().id))["code"].size(), 64u);
}

// Someone starts a sign-in with their own HTTP client and hands the user the link to its
// waiting page. The user's browser, without the cookie, must neither see the code (which
// would match Mirvel's window) nor ever be sent on with the answer; only the starter is.
TEST_F(SignInTest, TheWaitingPageBelongsToTheBrowserThatStartedTheSignIn) {
  const std::string client = register_client();
  const HttpResponse page = authorize(authorize_query(client, "&state=s"));
  ASSERT_EQ(page.status, 200);
  const std::string id = hooked.back().id;
  const std::string code = hooked.back().code;
  const std::string set = header(page, "set-cookie");
  // The cookie key, taken from what `authorize` kept, must match the set-cookie header exactly.
  const std::string key = browser_cookies.substr(std::string("mirvel_sign_in=").size());
  EXPECT_EQ(set, "mirvel_sign_in=" + key + "; Max-Age=" + std::to_string(kSignInCookieSeconds) +
                     "; Path=/authorize; HttpOnly; SameSite=Strict");
  // The key is 64 lower-case hex characters and differs from the id in the link, so knowing the
  // link does not give the cookie.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key, id);

  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string one_off = key;
  // Flips only the last character between '0' and '1', so the result always differs from the key
  // by one place.
  one_off.back() = one_off.back() == '0' ? '1' : '0';
  // Each variant differs from the right cookie in one way: empty, a wrong or changed value, a
  // truncated or extended key, upper-case hex, a different name or name case, a name with no
  // value, a bare key, malformed pairs or invalid bytes. Matching is exact in both name and value.
  const std::string others_cookies[] = {
      "",
      "mirvel_sign_in=",
      "mirvel_sign_in=" + std::string(64, '0'),
      "mirvel_sign_in=" + one_off,
      "mirvel_sign_in=" + key.substr(1),
      "mirvel_sign_in=" + key + "0",
      "mirvel_sign_in=" + upper,
      "Mirvel_Sign_In=" + key,
      "other=" + key,
      "mirvel_sign_in",
      key,
      ";;; = ;",
      "mirvel_sign_in=\xff\xfe; \x01=\x02",
  };
  // The 403 page must show no comparison code and no code element. The absence of "refresh" means
  // the page does not reload itself. It must give no redirect and no cookie, and the sign-in must
  // stay pending for its starter.
  auto handed_over = [&](const std::string& label) {
    for (const std::string& cookies : others_cookies) {
      const HttpResponse other = oauth_authorize_wait(*state, "id=" + id, cookies);
      EXPECT_EQ(other.status, 403) << label << " " << cookies;
      EXPECT_NE(other.body.find("started in another browser"), std::string::npos) << cookies;
      EXPECT_EQ(other.body.find(code), std::string::npos) << cookies;
      EXPECT_EQ(other.body.find("id=\"code\""), std::string::npos) << cookies;
      EXPECT_EQ(other.body.find("refresh"), std::string::npos) << cookies;
      EXPECT_TRUE(header(other, "location").empty()) << cookies;
      EXPECT_TRUE(header(other, "set-cookie").empty()) << cookies;
      EXPECT_EQ(header(other, "cache-control"), "no-store");
    }
    // None of those visits ended or changed the sign-in.
    auto guard = state->lock();
    ASSERT_TRUE(guard->pending) << label;
    EXPECT_EQ(guard->pending->approval.id, id);
  };
  // The check runs while waiting, and again after the allow, when a redirect with a code is ready.
  handed_over("waiting");
  // The starting browser's visits between those checks still see the waiting page.
  EXPECT_EQ(wait("id=" + id).status, 200);
  answer_approval(*state, id, true);
  handed_over("allowed");

  const HttpResponse back = wait("id=" + id);
  ASSERT_EQ(back.status, 302);
  EXPECT_EQ(location_params(back)["code"].size(), 64u);
  EXPECT_EQ(location_params(back)["state"], "s");
  EXPECT_EQ(header(back, "set-cookie"),
            "mirvel_sign_in=; Max-Age=0; Path=/authorize; HttpOnly; SameSite=Strict");
  // Once collected, the link is an ended sign-in for everyone.
  EXPECT_EQ(oauth_authorize_wait(*state, "id=" + id, "").status, 400);
  EXPECT_EQ(wait("id=" + id).status, 400);
}

TEST_F(SignInTest, EachSignInHasItsOwnCookie) {
  const std::string client = register_client();
  ASSERT_EQ(authorize(authorize_query(client)).status, 200);
  const std::string first_cookies = browser_cookies;
  // A second start while the first waits is refused and sets nothing.
  const HttpResponse busy = oauth_authorize(*state, authorize_query(client));
  EXPECT_EQ(busy.status, 409);
  EXPECT_TRUE(header(busy, "set-cookie").empty());
  // At T+kSignInSeconds the first sign-in has ended, and the next start gets a new key.
  now += kSignInSeconds;
  ASSERT_EQ(authorize(authorize_query(client)).status, 200);
  EXPECT_NE(browser_cookies, first_cookies);
  // The old key does not open the new sign-in's waiting page.
  EXPECT_EQ(oauth_authorize_wait(*state, "id=" + hooked.back().id, first_cookies).status, 403);
  EXPECT_EQ(wait("id=" + hooked.back().id).status, 200);
}

TEST_F(SignInTest, TheCookieIsFoundInAnyWellFormedCookieHeader) {
  const std::string client = register_client();
  ASSERT_EQ(authorize(authorize_query(client)).status, 200);
  const std::string id = hooked.back().id;
  const std::string key = browser_cookies.substr(browser_cookies.find('=') + 1);
  // Spaces around the name or value, double quotes around the value, other cookies, and malformed
  // pairs are all tolerated. When the name repeats, one right value is enough, whichever position
  // it is in.
  const std::string headers[] = {
      "mirvel_sign_in=" + key,
      "theme=dark; mirvel_sign_in=" + key + "; lang=el",
      "  mirvel_sign_in = " + key + " ;",
      "\tmirvel_sign_in=\"" + key + "\"",
      // Another program on this host set one of the same name for another path.
      "mirvel_sign_in=stale; mirvel_sign_in=" + key,
      "mirvel_sign_in=" + key + "; mirvel_sign_in=stale",
      "broken; ==; mirvel_sign_in=" + key,
  };
  for (const std::string& cookies : headers) {
    EXPECT_EQ(oauth_authorize_wait(*state, "id=" + id, cookies).status, 200) << cookies;
  }
}

TEST(CookieHeader, Values) {
  struct Case {
    std::string header;
    std::vector<std::string_view> values;
  };
  // `cookie_values` returns every value of the exact name, in order, and trims spaces. It strips a
  // pair of quotes only when both are present, splits at the first '=', and keeps empty values. It
  // skips pairs with no '=' and other names, whether they differ in case or only share a suffix,
  // and does no percent-decoding.
  const Case cases[] = {
      {"", {}},
      {"a=1", {"1"}},
      {"a=1; b=2; a=3", {"1", "3"}},
      {" a = 1 ;b=2", {"1"}},
      {"a=\"1\"", {"1"}},
      {"a=\"", {"\""}},
      {"a=\"\"", {""}},
      {"a==1", {"=1"}},
      {"a", {}},
      {"A=1", {}},
      {"ab=1; b=1", {}},
      {";;a=;", {""}},
      {"a=1%3B2", {"1%3B2"}},
  };
  for (const Case& c : cases) {
    // The results are views into `c.header`, compared while the case is still alive.
    EXPECT_EQ(cookie_values(c.header, "a"), c.values) << c.header;
  }
}

// Where the sign-in came from: through the public address, any name but this computer's own
// (the tunnel passes on whatever the sender used); the cookie is "Secure" only there, and
// only when the public address is https.
TEST_F(SignInTest, SignInsThroughThePublicAddressAreMarkedAndGetASecureCookie) {
  const std::string client = register_client();
  struct Case {
    std::string origin;
    bool published;
    std::string host;
    bool public_address;
    bool secure;
  };
  const Case cases[] = {
      {"https://abc.ngrok.app", true, "abc.ngrok.app", true, true},
      {"https://abc.ngrok.app", true, "abc.ngrok.app.", true, true},
      {"https://abc.ngrok.app", true, "other.example", true, true},
      {"https://abc.ngrok.app", true, "127.0.0.1:4000", false, false},
      {"https://abc.ngrok.app", true, "LOCALHOST.:4000", false, false},
      {"http://127.0.0.1:5000", true, "127.0.0.1:5000", true, false},
      {"http://127.0.0.1:4000", false, "abc.ngrok.app", false, false},
  };
  for (const Case& c : cases) {
    // The state carries over between cases; only the origin and the host change.
    state->set_public_origin(c.origin, c.published);
    const HttpResponse page = authorize(authorize_query(client), c.host);
    ASSERT_EQ(page.status, 200) << c.host;
    EXPECT_EQ(hooked.back().public_address, c.public_address) << c.origin << " " << c.host;
    EXPECT_EQ(header(page, "set-cookie").ends_with("; Secure"), c.secure) << c.host;
    // Denying ends each sign-in, so the next case is not refused with 409.
    answer_approval(*state, hooked.back().id, false);
    const HttpResponse back = wait("id=" + hooked.back().id);
    ASSERT_EQ(back.status, 302) << c.host;
    // Taking the cookie back needs the same "Secure".
    EXPECT_EQ(header(back, "set-cookie").ends_with("; Secure"), c.secure) << c.host;
  }
}

// --- POST /token -------------------------------------------------------------------------

TEST_F(SignInTest, CodeExchangeAndRefreshRotation) {
  const std::string client = register_client();
  const std::string code = sign_in(client);
  // A redirect_uri equal to the registered one and a resource with a trailing slash are both
  // accepted at the token endpoint.
  auto tokens =
      exchange(client, code, kVerifier,
               "&redirect_uri=" + std::string(kReturn) + "&resource=http://127.0.0.1:4000/mcp/");
  ASSERT_TRUE(tokens) << tokens.error().error_description;
  const std::string access = (*tokens)["access_token"];
  const std::string first_refresh = (*tokens)["refresh_token"];
  // The answer has sorted keys, a 3600-second access lifetime and the Bearer type.
  EXPECT_EQ(tokens->dump(), R"({"access_token":")" + access +
                                R"(","expires_in":3600,)"
                                R"("refresh_token":")" +
                                first_refresh + R"(","token_type":"Bearer"})");
  EXPECT_TRUE(state->check_access_token(access));
  EXPECT_EQ(refresh_tokens_of(client), 1u);
  const std::string file = test::read_file(dir / "mcp-oauth.json");
  // The file keeps only the SHA-256 hex of the refresh token, never the token itself.
  EXPECT_EQ(file.find(first_refresh), std::string::npos);
  EXPECT_NE(file.find(sha256_hex(first_refresh)), std::string::npos);

  // The same code again is used up.
  auto again = exchange(client, code);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error, "invalid_grant");
  EXPECT_EQ(again.error().error_description, "The code is not valid.");

  // Another client cannot use the refresh token, which stays valid for its own.
  const std::string other = register_client();
  // A refusal for another client does not revoke the token; the owner's rotation below still
  // works.
  auto stolen = refresh(other, first_refresh);
  ASSERT_FALSE(stolen);
  EXPECT_EQ(stolen.error().error_description, "The refresh token is not valid.");

  // Rotation replaces the token instead of adding one, so the client's count stays at 1.
  auto rotated = refresh(client, first_refresh);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(refresh_tokens_of(client), 1u);
  EXPECT_TRUE(state->check_access_token((*rotated)["access_token"].get<std::string>()));
  // The rotated-away token is refused from now on; the new one works.
  auto reused = refresh(client, first_refresh);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().error, "invalid_grant");
  EXPECT_TRUE(refresh(client, (*rotated)["refresh_token"].get<std::string>()));
}

TEST_F(SignInTest, FailedExchangesUseTheCodeUp) {
  const std::string client = register_client();
  const std::string other = register_client();
  struct Case {
    std::string name;
    std::uint64_t wait;
    std::string client;
    std::string verifier;
    std::string extra;
  };
  // Each case is one way a code can fail: a wrong or missing verifier, expiry, another client, or
  // a different return address. Expiry trace: a code issued at T is refused at T+kCodeSeconds.
  const Case cases[] = {
      {"wrong verifier", 0, client, "wrong-verifier", ""},
      {"expired", kCodeSeconds, client, std::string(kVerifier), ""},
      {"another client", 0, other, std::string(kVerifier), ""},
      {"other return address", 0, client, std::string(kVerifier),
       "&redirect_uri=" + std::string(kReturn) + "/"},
      {"no verifier", 0, client, "", ""},
  };
  for (const Case& c : cases) {
    // A fresh sign-in is possible on each pass, because the previous one was collected.
    const std::string code = sign_in(client);
    now += c.wait;
    auto failed = exchange(c.client, code, c.verifier, c.extra);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().error, "invalid_grant") << c.name;
    EXPECT_EQ(failed.error().error_description, "The code is not valid.") << c.name;
    // Even the right request now fails: the code is gone.
    EXPECT_FALSE(exchange(client, code)) << c.name;
    // Every failed exchange removes the code, so a later correct attempt cannot succeed.
    EXPECT_TRUE(state->lock()->codes.empty()) << c.name;
  }
  // Just before the expiry the code still works.
  const std::string code = sign_in(client);
  // One second before expiry the code is still accepted.
  now += kCodeSeconds - 1;
  EXPECT_TRUE(exchange(client, code));
}

TEST_F(SignInTest, TokenRequestRefusals) {
  const std::string client = register_client();
  const std::string code = sign_in(client);
  struct Case {
    std::string body;
    std::string error;
    std::string description;
  };
  // The order of checks: the UTF-8 check first, then a missing client_id before the grant type.
  // The resource is checked before the client lookup, since that case has no code yet gets
  // invalid_target. Then an unknown or empty client, a missing or unsupported grant type, and a
  // refresh grant with no token.
  const Case cases[] = {
      {"grant_type=authorization_code&code=" + code + "&client_id=\xff", "invalid_request",
       "The body is not UTF-8."},
      {"grant_type=nothing&code=" + code, "invalid_request", "client_id is required."},
      {"client_id=" + client + "&grant_type=authorization_code&resource=http://127.0.0.1:4000/x",
       "invalid_target", "The resource is not this server."},
      {"client_id=&grant_type=authorization_code&code=" + code, "invalid_client",
       "This client is not known."},
      {"client_id=" + client + "&code=" + code, "unsupported_grant_type",
       "authorization_code or refresh_token."},
      {"client_id=" + client + "&grant_type=password&code=" + code, "unsupported_grant_type",
       "authorization_code or refresh_token."},
      {"client_id=" + client + "&grant_type=refresh_token", "invalid_grant",
       "The refresh token is not valid."},
  };
  for (const Case& c : cases) {
    auto answer = oauth_token(*state, c.body);
    ASSERT_FALSE(answer) << c.body;
    EXPECT_EQ(answer.error().error, c.error) << c.body;
    EXPECT_EQ(answer.error().error_description, c.description) << c.body;
  }
  // None of them touched the code.
  EXPECT_TRUE(exchange(client, code, kVerifier, "&resource=http://127.0.0.1:4000"));
}

TEST_F(SignInTest, ElevenExchangesLeaveTenRefreshTokens) {
  const std::string client = register_client();
  const std::string other = register_client();
  // The other client's token shows that the cap counts per client.
  ASSERT_TRUE(exchange(other, sign_in(other)));
  std::vector<std::string> refresh_tokens;
  for (int i = 0; i < 11; ++i) {
    auto tokens = exchange(client, sign_in(client));
    ASSERT_TRUE(tokens) << i;
    refresh_tokens.push_back((*tokens)["refresh_token"]);
    // The one-second steps give each token a distinct issue time, so the oldest is well defined.
    now += 1;
  }
  EXPECT_EQ(refresh_tokens_of(client), kMaxRefreshTokensPerClient);
  EXPECT_EQ(refresh_tokens_of(other), 1u);
  // The eleventh exchange dropped the oldest token, so the first is refused while the second still
  // works.
  EXPECT_FALSE(refresh(client, refresh_tokens[0]));
  EXPECT_TRUE(refresh(client, refresh_tokens[1]));
  // A refresh keeps the count.
  EXPECT_EQ(refresh_tokens_of(client), kMaxRefreshTokensPerClient);
}

TEST_F(SignInTest, RemovalsReportAFileThatCannotBeWritten) {
  const std::string client = register_client();
  auto tokens = exchange(client, sign_in(client));
  ASSERT_TRUE(tokens);
  const std::string refresh_token = (*tokens)["refresh_token"];
  // A directory in the place of the temporary file makes every save fail.
  fs::create_directory(dir / "mcp-oauth.tmp");
  // The save fails, so the call reports false. The client stays in the file and in the list, but
  // its tokens are already refused in memory.
  EXPECT_FALSE(state->remove_client(client));
  // The client stays listed, since the file still holds it, but its access ends now.
  EXPECT_EQ(state->list_clients().size(), 1u);
  EXPECT_FALSE(refresh(client, refresh_token));
  EXPECT_FALSE(state->remove_all_clients());
  EXPECT_EQ(state->list_clients().size(), 1u);
  fs::remove(dir / "mcp-oauth.tmp");
  // With the save path clear again, removing an unknown client and removing all clients both
  // report success.
  EXPECT_TRUE(state->remove_client("nobody"));
  EXPECT_TRUE(state->remove_all_clients());
}

}  // namespace
}  // namespace mirvel
