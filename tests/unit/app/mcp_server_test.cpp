// The AI-client server in the application: each outcome of a restart by the settings and
// the saved authtoken, the four commands of the AI clients, and the approval window that a
// sign-in opens, on the in-process shell and keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/table.h"
#include "app/mcp_server.h"
#include "app/run.h"
#include "app_fixture.h"
#include "core/i18n.h"
#include "core/mcp/oauth_endpoints.h"

namespace mirvel::app::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Fixture that records each tunnel start instead of opening a tunnel. It also reads the listener
// port and the serving error under their locks, and can drive a client's sign-in up to the
// approval step.
class McpServer : public AppFixture {
 protected:
  // Replaces the tunnel starter, so a restart that would open a tunnel only appends the authtoken
  // and local port it was handed to `tunnels` and returns an empty PublicTunnel; the tests then
  // check what a real tunnel would have been given.
  SetupOptions options() override {
    SetupOptions o = AppFixture::options();
    o.start_tunnel = [this](const AppHandle&, const std::shared_ptr<AppState>&,
                            const std::string& token, std::uint16_t port) {
      tunnels.push_back({token, port});
      return std::make_unique<PublicTunnel>();
    };
    return o;
  }

  // The settings file is written before start() so the app's first restart reads it; if start()
  // fails fatally, ASSERT_NO_FATAL_FAILURE returns from this helper before the key is saved.
  void start_with(const Settings& settings) {
    write_settings_file(settings);
    ASSERT_NO_FATAL_FAILURE(start());
    save_key("openai-api-key", "sk-1");
  }

  // Holds listener_mutex while reading mcp_listener; nullopt means no listener is set, which the
  // tests treat as nothing serving on loopback.
  std::optional<std::uint16_t> listening_port() {
    std::lock_guard lock(state().listener_mutex);
    if (!state().mcp_listener) return std::nullopt;
    return state().mcp_listener->port();
  }

  // serving_error is read under a shared lock on serving_error_mutex; nullopt means the last
  // restart recorded no error.
  std::optional<std::string> serving_error() {
    std::shared_lock lock(state().serving_error_mutex);
    return state().serving_error;
  }

  // Runs the app's own restart with its handle and shared state, the same path startup takes.
  void restart() { restart_mcp_server(app, app->state()); }

  // Sends a command as if from the "approve" window's page; the reply carries the handler's text
  // and its ok flag.
  std::shared_ptr<const platform::fake::FakeReply> invoke(const std::string& name,
                                                          const std::string& args = "{}") {
    return shell.invoke("approve", name, args);
  }

  // Registers a client and starts its sign-in; the id of the waiting sign-in.
  std::string start_sign_in(const std::string& name = "Claude") {
    OAuthState& oauth = *state().oauth;
    // The one redirect URI has host localhost:5, which the approval data and the log later show as
    // redirect_host.
    auto client = oauth_register(
        oauth, R"({"redirect_uris":["http://localhost:5/cb"],"client_name":")" + name + "\"}");
    EXPECT_TRUE(client);
    const std::string id = (*client)["client_id"];
    // The authorize query carries a PKCE challenge with method S256; a 200 page is the sign that
    // the sign-in is now waiting for approval.
    const HttpResponse page = oauth_authorize(
        oauth,
        "client_id=" + id + "&response_type=code&code_challenge=c&code_challenge_method=S256");
    EXPECT_EQ(page.status, 200);
    for (const auto& [header, value] : page.headers) {
      // Keeps only the name=value part before the first ';', dropping the cookie attributes, since
      // that is what a browser sends back; with several set-cookie headers the last one wins.
      if (header == "set-cookie") browser_cookies = value.substr(0, value.find(';'));
    }
    auto pending = pending_approval(oauth);
    // An empty id when nothing is waiting, so a test that uses it fails on a comparison instead of
    // dereferencing an empty optional.
    return pending ? pending->id : std::string();
  }

  // One call to the replaced tunnel starter: the authtoken and the local listener port it
  // received.
  struct StartedTunnel {
    std::string token;
    std::uint16_t port;
  };
  std::vector<StartedTunnel> tunnels;
  // What the browser that started the latest sign-in sends back in "Cookie".
  std::string browser_cookies;
};

// --- restart -----------------------------------------------------------------------------

TEST_F(McpServer, NothingServesWithoutAPortOrTunnel) {
  // Default settings set no port and leave the tunnel off, so startup's restart should serve
  // nothing.
  start_with(default_settings());
  EXPECT_FALSE(listening_port());
  EXPECT_FALSE(serving_error());
  // Startup's restart announces the tunnel state once, as the JSON null for no tunnel.
  EXPECT_THAT(events_named("mcp-tunnel-changed"), ElementsAre("null"));
  EXPECT_TRUE(tunnels.empty());
}

TEST_F(McpServer, TheConfiguredPortServesOnLoopbackAndSetsTheOrigin) {
  Settings settings = default_settings();
  // free_port gives a port nothing listens on, so the app's bind on it succeeds.
  settings.mcp_public_port = free_port();
  testing::internal::CaptureStderr();
  start_with(settings);
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  ASSERT_EQ(listening_port(), settings.mcp_public_port);
  const std::string origin = "http://127.0.0.1:" + std::to_string(*settings.mcp_public_port);
  EXPECT_EQ(state().oauth->public_origin(), origin);
  EXPECT_FALSE(serving_error());
  EXPECT_THAT(lines, Contains("mcp: serving " + origin + "/mcp with sign-in"));
  // A second restart stops the first listener before it binds the same port again.
  restart();
  restart();
  EXPECT_EQ(listening_port(), settings.mcp_public_port);
  EXPECT_FALSE(serving_error());
  // Three announcements: one from startup and one from each of the two restarts.
  EXPECT_EQ(events_named("mcp-tunnel-changed").size(), 3u);
}

TEST_F(McpServer, ATakenPortIsReportedInTheLogAndTheServingError) {
  // Binds port 0, letting the system choose a port, and keeps that listener open so the app's bind
  // on the same port fails.
  auto holder = start_mcp_http(0, load_oauth_state({}), std::make_shared<NullMcpHandler>());
  ASSERT_TRUE(holder);
  Settings settings = default_settings();
  settings.mcp_public_port = holder->port();
  testing::internal::CaptureStderr();
  start_with(settings);
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  // A failed bind leaves no listener rather than falling back to some other port.
  EXPECT_FALSE(listening_port());
  const std::string sentence =
      "port " + std::to_string(holder->port()) + " is not available on this PC: ";
  ASSERT_TRUE(serving_error());
  // Only the start of the message is fixed; the rest is the system's own reason for the failed
  // bind.
  EXPECT_THAT(*serving_error(), ::testing::StartsWith(sentence));
  EXPECT_THAT(lines,
              Contains("mcp: could not serve the listener with sign-in: " + *serving_error()));
}

TEST_F(McpServer, TheTunnelWantsASavedAuthtoken) {
  Settings settings = default_settings();
  settings.mcp_tunnel = true;
  settings.mcp_public_port = free_port();
  start_with(settings);
  // No local listener either.
  EXPECT_FALSE(listening_port());
  // A missing token gives this fixed sentence; a failed keyring read, below, passes on the
  // keyring's own message instead.
  EXPECT_EQ(serving_error(), "Save your ngrok authtoken first.");
  EXPECT_TRUE(tunnels.empty());

  // Every keyring read now fails, turning the missing token into an unreadable one.
  secrets->fail(platform::FakeSecretStore::Call::Read, platform::SecretStatus::Unavailable,
                "the keyring is locked");
  restart();
  EXPECT_FALSE(listening_port());
  ASSERT_TRUE(serving_error());
  EXPECT_THAT(*serving_error(), HasSubstr("the keyring is locked"));
  // Failures are cleared so the next restart can read the token saved below.
  secrets->clear_failures();

  // Taken before the tunnel restart, so the check further down shows that the restart left the
  // origin as it was.
  const std::string before = state().oauth->public_origin();
  save_key("ngrok-authtoken", "2abcdefghijklmnopqrstuvwxyz");
  restart();
  ASSERT_TRUE(listening_port());
  // With the tunnel on, the configured port is ignored; the listener gets another port, and that
  // port is what the starter receives.
  EXPECT_NE(listening_port(), settings.mcp_public_port);
  EXPECT_FALSE(serving_error());
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].token, "2abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(tunnels[0].port, listening_port());
  // The tunnel sets the origin when it reports its address.
  EXPECT_EQ(state().oauth->public_origin(), before);
  {
    std::lock_guard lock(state().tunnel_mutex);
    // The handle the starter returned is kept in the state while the tunnel runs.
    EXPECT_NE(state().tunnel_handle, nullptr);
  }
  // Startup plus the two restarts give three announcements, whatever each restart's outcome.
  EXPECT_EQ(events_named("mcp-tunnel-changed").size(), 3u);
}

// --- commands ----------------------------------------------------------------------------

TEST_F(McpServer, PendingApprovalAndDecide) {
  start_with(default_settings());
  // Installs the app's command table, so invoke reaches the real handlers.
  shell.set_command_handler(command_handler(app, application_commands()));
  // With nothing waiting, the command answers the JSON null.
  EXPECT_EQ(invoke("mcp_pending_approval")->text(), "null");

  // A name with markup is passed through verbatim in the JSON reply, so the page must escape it
  // itself.
  const std::string id = start_sign_in("<b>Claude</b>");
  shell.run_posted();  // the hook's request opens the window
  ASSERT_TRUE(shell.has_window("approve"));
  // The code the window shows is read from the OAuth state to build the expected reply.
  const std::string code = pending_approval(*state().oauth)->code;
  // Keys come in this fixed order; public_address is false here, with no tunnel on.
  EXPECT_EQ(invoke("mcp_pending_approval")->text(),
            R"({"id":")" + id +
                R"(","client_name":"<b>Claude</b>","redirect_host":"localhost:5",)" +
                R"("code":")" + code + R"(","public_address":false})");

  // A click for another sign-in records nothing, but closes the window all the same.
  testing::internal::CaptureStderr();
  auto reply = invoke("mcp_decide", R"({"id":"other","allow":true})");
  EXPECT_EQ(reply->text(), "null");
  EXPECT_FALSE(shell.has_window("approve"));
  EXPECT_TRUE(pending_approval(*state().oauth));
  // One clients-changed event at this point, although the mismatched decision recorded nothing.
  EXPECT_EQ(events_named("mcp-clients-changed").size(), 1u);

  // The matching id records the approval and clears the waiting sign-in.
  reply = invoke("mcp_decide", R"({"id":")" + id + R"(","allow":true})");
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(reply->text(), "null");
  EXPECT_FALSE(pending_approval(*state().oauth));
  EXPECT_THAT(lines, Contains("mcp: access allowed"));
  // The window that the earlier decision closed did not take the denial path.
  EXPECT_THAT(lines, Not(Contains("mcp: access denied (the window was closed)")));
  // A second event for the approval that was recorded.
  EXPECT_EQ(events_named("mcp-clients-changed").size(), 2u);
  EXPECT_EQ(invoke("mcp_pending_approval")->text(), "null");
}

TEST_F(McpServer, ClientsAndTheirRemoval) {
  start_with(default_settings());
  shell.set_command_handler(command_handler(app, application_commands()));
  OAuthState& oauth = *state().oauth;
  {
    // Clients are put straight into the saved OAuth data under its lock, bypassing registration
    // and sign-in.
    auto guard = oauth.lock();
    for (const char* id : {"a", "b", "c"}) {
      Client client;
      client.id = id;
      client.name = std::string("client ") + id;
      client.redirect_uris = {"https://x.example/cb"};
      // b is approved at 30, a and c at 20; the expected list puts b before a.
      client.approved = std::string(id) == "b" ? 30 : 20;
      guard->saved.clients.push_back(client);
    }
    guard->saved.clients.back().approved.reset();  // "c" never allowed: not listed
    guard->saved.clients[0].last_used = 25;
  }
  // c, never approved, is absent; last_used is null where it was never set.
  EXPECT_EQ(invoke("mcp_clients")->text(),
            R"([{"id":"b","name":"client b","redirect_host":"x.example","approved":30,)"
            R"("last_used":null},{"id":"a","name":"client a","redirect_host":"x.example",)"
            R"("approved":20,"last_used":25}])");
  testing::internal::CaptureStderr();
  // A removal answers with the list that remains.
  EXPECT_EQ(invoke("mcp_remove_client", R"({"id":"b"})")->text(),
            R"([{"id":"a","name":"client a","redirect_host":"x.example","approved":20,)"
            R"("last_used":25}])");
  // An unknown id is not an error; the reply is still a list.
  EXPECT_EQ(invoke("mcp_remove_client", R"({"id":"nobody"})")->text().front(), '[');
  // A call with no id at all is refused.
  auto missing = invoke("mcp_remove_client");
  EXPECT_FALSE(missing->ok());
  EXPECT_EQ(invoke("mcp_clients")->text().size() > 2, true);
  // A null id removes every remaining client, leaving the empty list.
  EXPECT_EQ(invoke("mcp_remove_client", R"({"id":null})")->text(), "[]");
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "mcp: access removed"), 3);
  EXPECT_TRUE(oauth.lock()->saved.clients.empty());
  // Removals send no clients-changed event, unlike the approval decision.
  EXPECT_THAT(events_named("mcp-clients-changed"), IsEmpty());
}

TEST_F(McpServer, ARemovalTheFileCannotKeepIsRefused) {
  start_with(default_settings());
  shell.set_command_handler(command_handler(app, application_commands()));
  // A sign-in is left waiting throughout the failed removals.
  start_sign_in();
  {
    auto guard = state().oauth->lock();
    Client client;
    client.id = "x";
    client.name = "client x";
    client.redirect_uris = {"https://x.example/cb"};
    client.approved = 20;
    guard->saved.clients.push_back(client);
  }
  const std::string listed = invoke("mcp_clients")->text();
  ASSERT_NE(listed, "[]");
  // A directory named mcp-oauth.tmp in the data folder makes the removal's save fail; the refusal
  // names mcp-oauth.json.
  std::filesystem::create_directory(data_dir() / "mcp-oauth.tmp");
  // The refusal reaches the page in the interface language.
  for (Language language : {Language::English, Language::Greek}) {
    set_current_language(language);
    // Both a single id and the null id, which removes all, are refused in the same way.
    for (const char* args : {R"({"id":"x"})", R"({"id":null})"}) {
      auto reply = invoke("mcp_remove_client", args);
      EXPECT_FALSE(reply->ok()) << args;
      // The reply is exactly the translated message for the current interface language.
      EXPECT_EQ(reply->text(), translate(language, "err.mcp.remove_not_saved")) << args;
      EXPECT_THAT(reply->text(), HasSubstr("mcp-oauth.json")) << args;
      // The client stays listed, so that the removal can be tried again.
      EXPECT_EQ(invoke("mcp_clients")->text(), listed) << args;
    }
  }
  // English is restored so that later checks and tests see the default language.
  set_current_language(Language::English);
  std::filesystem::remove(data_dir() / "mcp-oauth.tmp");
  // With the blocking directory gone, the same removal succeeds.
  EXPECT_EQ(invoke("mcp_remove_client", R"({"id":null})")->text(), "[]");
}

// --- the approval window -----------------------------------------------------------------

TEST_F(McpServer, ASignInOpensTheApprovalWindowAndANewOneReloadsIt) {
  start_with(default_settings());
  testing::internal::CaptureStderr();
  start_sign_in();
  // The sign-in only posts its request for the window; run_posted runs that request on the shell's
  // queue.
  shell.run_posted();
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  // The log names only the redirect host, not the client's name.
  EXPECT_THAT(lines, Contains("mcp: a client that returns to localhost:5 asks for access"));
  auto window = shell.window("approve");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->config.page, "approve.html");
  EXPECT_EQ(window->config.title, "Mirvel");
  EXPECT_EQ(window->config.size, (platform::LogicalSize{440, 540}));
  EXPECT_FALSE(window->config.resizable);
  EXPECT_FALSE(window->config.minimizable);
  EXPECT_FALSE(window->config.maximizable);
  EXPECT_TRUE(window->config.closable);
  EXPECT_TRUE(window->config.always_on_top);
  EXPECT_TRUE(window->config.center);
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);

  // The user hides nothing here: a second request for the window reloads it in place.
  (void)shell.hide("approve");
  // Asking again for a window that already exists reloads its page and shows it, instead of
  // building a second window.
  open_approval_window(*app);
  window = shell.window("approve");
  EXPECT_THAT(window->scripts, ElementsAre("location.reload()"));
  EXPECT_TRUE(window->visible);
  // Still three window labels, so no second approval window was made.
  EXPECT_EQ(shell.window_labels().size(), 3u);
}

TEST_F(McpServer, ClosingTheWindowDeniesTheSignIn) {
  start_with(default_settings());
  const std::string id = start_sign_in();
  shell.run_posted();
  testing::internal::CaptureStderr();
  // Closing is allowed, and the waiting sign-in is denied on the way.
  EXPECT_EQ(on_window_event(*app, "approve"), platform::CloseDecision::allow);
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("mcp: access denied (the window was closed)"));
  EXPECT_FALSE(pending_approval(*state().oauth));
  // The browser's waiting request, sent with the cookie that the authorize page set, is redirected
  // back with error=access_denied.
  auto back = oauth_authorize_wait(*state().oauth, "id=" + id, browser_cookies);
  EXPECT_EQ(back.status, 302);
  EXPECT_THAT(back.headers.front().second, HasSubstr("error=access_denied"));
  // With nothing waiting, closing logs nothing.
  testing::internal::CaptureStderr();
  // A second close finds nothing waiting.
  on_window_event(*app, "approve");
  EXPECT_THAT(log_messages(testing::internal::GetCapturedStderr()), IsEmpty());
}

TEST_F(McpServer, AWindowThatCannotBeBuiltDeniesTheSignIn) {
  start_with(default_settings());
  start_sign_in();
  // The next window creation fails, so the request that run_posted runs cannot open the window.
  shell.fail_next("create_window", "no display");
  testing::internal::CaptureStderr();
  shell.run_posted();
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("mcp: could not open the approval window: no display"));
  // A window that failed to open counts as closed: the sign-in is denied with the same log line.
  EXPECT_THAT(lines, Contains("mcp: access denied (the window was closed)"));
  EXPECT_FALSE(pending_approval(*state().oauth));
}

}  // namespace
}  // namespace mirvel::app::test
