// The public address of the AI-client server on the in-process ngrok service: each outcome
// of a restart by the settings and the saved authtoken, what each state of the tunnel does
// to the log, the sign-in origin and the settings, forwarded requests, the tray's switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/commands/table.h"
#include "app/mcp_server.h"
#include "app/public_address.h"
#include "app/run.h"
#include "app/tray_menu.h"
#include "app_fixture.h"
#include "core/mcp/http_server.h"
#include "core/tunnel/reasons.h"
#include "ngrok/fake_ngrok.h"
#include "raw_client.h"

namespace mirvel::app::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A 27-character token with no inner whitespace, so it passes the 20-byte minimum of the token
// rule.
constexpr const char* kToken = "2abcdefghijklmnopqrstuvwxyz";
// The address the fake tunnel service reports once the tunnel is online.
constexpr const char* kFakeUrl = "https://fake.ngrok.app";

class PublicAddress : public AppFixture {
 protected:
  // ngrok is a member of this class and is destroyed after this body runs, while the app lives in
  // the base fixture; resetting the handle here stops the tunnel while the fake service still
  // exists.
  ~PublicAddress() override {
    // The tunnel's thread goes before the service it talks to.
    if (app && app->state()) {
      std::lock_guard lock(state().tunnel_mutex);
      state().tunnel_handle.reset();
    }
  }

  SetupOptions options() override {
    SetupOptions o = AppFixture::options();
    // Tunnels open through the real starter on the fake service, so connects, authtokens and
    // forwarding targets can be read back.
    o.start_tunnel = ngrok_tunnel_starter(ngrok.factory());
    return o;
  }

  void start_with(const Settings& settings) {
    write_settings_file(settings);
    ASSERT_NO_FATAL_FAILURE(start());
    shell.set_command_handler(command_handler(app, application_commands()));
  }

  // Calls the command from the settings page and waits for its answer.
  std::shared_ptr<const platform::fake::FakeReply> invoke(const std::string& name,
                                                          const std::string& args = "{}") {
    // Commands come from the main window; the wait bounds a reply that may arrive after the call
    // returns.
    auto reply = shell.invoke("main", name, args);
    EXPECT_TRUE(reply->wait(std::chrono::seconds(20)));
    return reply;
  }

  std::optional<std::string> stored_token() {
    // Reads the keyring entry under the same service and entry name the app uses.
    return secrets->stored(kSecretService, kNgrokAuthtokenEntry);
  }

  std::optional<std::uint16_t> listening_port() {
    std::lock_guard lock(state().listener_mutex);
    if (!state().mcp_listener) return std::nullopt;
    return state().mcp_listener->port();
  }

  // Running means a tunnel handle exists, not that the tunnel is online; tunnel_online tracks that
  // separately.
  bool tunnel_running() {
    std::lock_guard lock(state().tunnel_mutex);
    return state().tunnel_handle != nullptr;
  }

  std::optional<std::string> serving_error() {
    std::shared_lock lock(state().serving_error_mutex);
    return state().serving_error;
  }

  // Reads the settings file as text, so tests see what reached disk rather than the in-memory
  // copy.
  std::string settings_file() {
    std::ifstream in(data_dir() / "settings.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  platform::fake::FakeNgrokService ngrok;
};

// --- the outcomes of a restart -------------------------------------------------------------

enum class Token { ReadFails, None, Saved };
// Which listener a restart leaves: none, one on the configured port, or one on a port the system
// chose.
enum class Listener { None, Configured, SystemChosen };

// One table row: the switch, the token and whether a port is set, then the expected listener,
// tunnel and error.
struct Outcome {
  const char* name;
  bool tunnel_on;
  Token token;
  bool port_set;
  Listener listener;
  bool tunnel;
  std::optional<std::string> error;  // part of serving_error; "" for any text
};

class ServingOutcome : public PublicAddress, public ::testing::WithParamInterface<Outcome> {};

TEST_P(ServingOutcome, FollowsTheSettingsAndTheAuthtoken) {
  const Outcome& row = GetParam();
  Settings settings = default_settings();
  settings.mcp_tunnel = row.tunnel_on;
  const std::uint16_t configured = free_port();
  if (row.port_set) settings.mcp_public_port = configured;
  // The token is saved before startup so that the first restart can already read it.
  if (row.token == Token::Saved) save_key(kNgrokAuthtokenEntry, kToken);
  if (row.token == Token::ReadFails) {
    secrets->fail(platform::FakeSecretStore::Call::Read, platform::SecretStatus::Unavailable,
                  "the keyring is locked");
  }
  start_with(settings);
  // A restart from a known origin shows whether it sets one.
  state().oauth->set_public_origin("http://before");
  // Counted before the restart, so exactly one more announcement can be checked.
  const std::size_t events = events_named("mcp-tunnel-changed").size();
  restart_mcp_server(app, app->state());

  switch (row.listener) {
    case Listener::None:
      EXPECT_FALSE(listening_port());
      break;
    case Listener::Configured:
      EXPECT_EQ(listening_port(), configured);
      break;
    case Listener::SystemChosen:
      ASSERT_TRUE(listening_port());
      EXPECT_NE(listening_port(), configured);
      break;
  }
  EXPECT_EQ(tunnel_running(), row.tunnel);
  if (row.tunnel) {
    // Two connects, one for each tunnel start: startup's and this restart's.
    ASSERT_TRUE(ngrok.wait_until([](const auto& s) { return s.connects() == 2; },
                                 std::chrono::seconds(20)));
    EXPECT_THAT(ngrok.authtokens(), Contains(kToken));
  } else {
    // Without a tunnel, the service never made a client.
    EXPECT_EQ(ngrok.clients_made(), 0);
  }
  // Only a loopback listener sets the origin; the tunnel sets it once online.
  EXPECT_EQ(state().oauth->public_origin(), row.listener == Listener::Configured
                                                ? "http://127.0.0.1:" + std::to_string(configured)
                                                : std::string("http://before"));
  if (row.error) {
    ASSERT_TRUE(serving_error());
    EXPECT_THAT(*serving_error(), HasSubstr(*row.error));
  } else {
    EXPECT_FALSE(serving_error());
  }
  // Every outcome, error or not, announces the tunnel state once.
  EXPECT_EQ(events_named("mcp-tunnel-changed").size(), events + 1);
}

// With the switch on, the token decides everything and the configured port is ignored; with it
// off, only a set port gives a listener.
INSTANTIATE_TEST_SUITE_P(
    Table, ServingOutcome,
    ::testing::Values(
        Outcome{"OnTokenUnreadable", true, Token::ReadFails, true, Listener::None, false,
                "the keyring is locked"},
        Outcome{"OnNoToken", true, Token::None, true, Listener::None, false,
                "Save your ngrok authtoken first."},
        Outcome{"OnTokenSaved", true, Token::Saved, true, Listener::SystemChosen, true,
                std::nullopt},
        Outcome{"OffPortSet", false, Token::Saved, true, Listener::Configured, false, std::nullopt},
        Outcome{"OffNoPort", false, Token::Saved, false, Listener::None, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublicAddress, ATakenPortIsTheServingErrorAndNoTunnelStarts) {
  // A listener on a system-chosen port keeps that port taken for the app's bind.
  auto holder = start_mcp_http(0, load_oauth_state({}), std::make_shared<NullMcpHandler>());
  ASSERT_TRUE(holder);
  Settings settings = default_settings();
  settings.mcp_public_port = holder->port();
  start_with(settings);
  ASSERT_TRUE(serving_error());
  EXPECT_THAT(*serving_error(), ::testing::StartsWith("port " + std::to_string(holder->port()) +
                                                      " is not available on this PC: "));
  // No tunnel is running after the failed bind.
  EXPECT_FALSE(tunnel_running());
}

// --- a tunnel online --------------------------------------------------------------------------

TEST_F(PublicAddress, OnlineSwitchesTheOriginKeepsTheAddressAndPassesForwardedRequests) {
  ngrok.script({platform::fake::FakeNgrokAttempt{}});
  save_key(kNgrokAuthtokenEntry, kToken);
  Settings settings = default_settings();
  settings.mcp_tunnel = true;
  testing::internal::CaptureStderr();
  start_with(settings);
  // Going online happens asynchronously, so each effect is polled: the flag, then the origin
  // switching to the public address, then the address written to the settings file.
  ASSERT_TRUE(eventually([&] { return state().tunnel_online.load(); }));
  ASSERT_TRUE(eventually([&] { return state().oauth->public_origin() == kFakeUrl; }));
  ASSERT_TRUE(eventually([&] {
    return settings_file().find(R"("mcp_tunnel_url": "https://fake.ngrok.app")") !=
           std::string::npos;
  }));
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  // The tunnel forwards to the loopback listener's port.
  EXPECT_THAT(ngrok.targets(), Contains("http://127.0.0.1:" + std::to_string(*listening_port())));
  EXPECT_THAT(lines, Contains(std::string("mcp: reachable from the internet at ") + kFakeUrl));
  EXPECT_FALSE(state().address_changed.load());  // nothing was stored before

  // A request the tunnel forwards names the public host and origin.
  const auto answer = mirvel::test::parse_response(mirvel::test::round_trip(
      *listening_port(),
      "POST /mcp HTTP/1.1\r\nHost: fake.ngrok.app\r\nOrigin: https://fake.ngrok.app\r\n"
      "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
  // The request has no token, so it is refused with 401; the challenge points to metadata under
  // the public origin, not loopback.
  EXPECT_EQ(answer.status, 401);
  const std::string* challenge = answer.header("www-authenticate");
  ASSERT_NE(challenge, nullptr);
  EXPECT_THAT(*challenge, HasSubstr(R"(resource_metadata="https://fake.ngrok.app/)"));

  // The tray ticks "public" and names the public address in its tooltip.
  shell.run_posted();
  EXPECT_THAT(tray.tooltip(), HasSubstr(translate(Language::English, "tray.tooltip.reachable")));
  bool ticked = false;
  for (const auto& item : tray.menu()) {
    if (item.id == "public") ticked = item.checked;
  }
  EXPECT_TRUE(ticked);
}

// --- the address-changed rule ---------------------------------------------------------------

struct AddressCase {
  const char* name;
  const char* stored;
  // Whether going online with the fake address should flag the address as changed.
  bool changed;
};

class AddressChanged : public PublicAddress, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressChanged, ComparesWithTheStoredAddressAndStoresTheNewOne) {
  Settings settings = default_settings();
  settings.mcp_tunnel_url = GetParam().stored;
  start_with(settings);
  // Drives the online state directly, with no tunnel running.
  on_tunnel_state_changed(app, app->state(), TunnelOnline{kFakeUrl});
  EXPECT_EQ(state().address_changed.load(), GetParam().changed);
  EXPECT_EQ(state().settings_copy().mcp_tunnel_url, kFakeUrl);
  EXPECT_THAT(settings_file(), HasSubstr(R"("mcp_tunnel_url": "https://fake.ngrok.app")"));
  EXPECT_TRUE(state().tunnel_online.load());
  EXPECT_EQ(state().oauth->public_origin(), kFakeUrl);
}

// Neither an empty stored value nor the same address with a trailing slash counts as a change;
// only a different host does.
INSTANTIATE_TEST_SUITE_P(Table, AddressChanged,
                         ::testing::Values(AddressCase{"NothingStored", "", false},
                                           AddressCase{"Same", "https://fake.ngrok.app", false},
                                           AddressCase{"SameWithSlash", "https://fake.ngrok.app/",
                                                       false},
                                           AddressCase{"Other", "https://old.ngrok.app", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublicAddress, SwitchingAgainClearsTheAddressChange) {
  save_key(kNgrokAuthtokenEntry, kToken);
  Settings settings = default_settings();
  settings.mcp_tunnel_url = "https://old.ngrok.app";
  start_with(settings);
  on_tunnel_state_changed(app, app->state(), TunnelOnline{kFakeUrl});
  ASSERT_TRUE(state().address_changed.load());
  // Setting the public address again, here to off, clears the changed flag.
  EXPECT_FALSE(set_public_address(app, app->state(), false));
  EXPECT_FALSE(state().address_changed.load());
}

TEST_F(PublicAddress, ADownTunnelIsLoggedInEnglishAndClearsTheFlag) {
  start_with(default_settings());
  // The interface language is Greek, yet the log line below uses the English reason.
  set_current_language(Language::Greek);
  on_tunnel_state_changed(app, app->state(), TunnelOnline{kFakeUrl});
  ASSERT_TRUE(state().tunnel_online.load());
  const std::size_t events = events_named("mcp-tunnel-changed").size();
  testing::internal::CaptureStderr();
  on_tunnel_state_changed(app, app->state(), TunnelFailed{"authentication failed", false});
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("mcp: the tunnel is down: " +
                              tunnel_error_key("authentication failed", Language::English)));
  EXPECT_FALSE(state().tunnel_online.load());
  // Going down announces the tunnel state once.
  EXPECT_EQ(events_named("mcp-tunnel-changed").size(), events + 1);
}

TEST_F(PublicAddress, ALostConnectionIsLoggedAndClearsTheFlag) {
  start_with(default_settings());
  on_tunnel_state_changed(app, app->state(), TunnelOnline{kFakeUrl});
  testing::internal::CaptureStderr();
  // Falling back to connecting counts as offline.
  on_tunnel_state_changed(app, app->state(), TunnelConnecting{});
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("mcp: connecting to ngrok"));
  EXPECT_FALSE(state().tunnel_online.load());
  // The origin stays at the public address for the clients that come back.
  EXPECT_EQ(state().oauth->public_origin(), kFakeUrl);
}

// --- the tray's switch ------------------------------------------------------------------------

TEST_F(PublicAddress, TheTrayCannotSwitchOnWithoutAToken) {
  start_with(default_settings());
  const std::size_t events = events_named("mcp-tunnel-changed").size();
  testing::internal::CaptureStderr();
  // The tray has no reply to show, so the refusal goes to the log; the switch stays off, but the
  // state is still announced once.
  toggle_public_address_from_tray(app);
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("mcp: could not turn the public address on: "
                              "Save your ngrok authtoken first."));
  EXPECT_FALSE(state().settings_copy().mcp_tunnel);
  EXPECT_EQ(events_named("mcp-tunnel-changed").size(), events + 1);
}

TEST_F(PublicAddress, TheTraySwitchesOnAndOff) {
  save_key(kNgrokAuthtokenEntry, kToken);
  start_with(default_settings());
  testing::internal::CaptureStderr();
  toggle_public_address_from_tray(app);
  EXPECT_TRUE(state().settings_copy().mcp_tunnel);
  EXPECT_TRUE(tunnel_running());
  // A second toggle turns the switch off and stops the tunnel.
  toggle_public_address_from_tray(app);
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_FALSE(state().settings_copy().mcp_tunnel);
  EXPECT_FALSE(tunnel_running());
  EXPECT_THAT(lines, Contains("mcp: public address on"));
  EXPECT_THAT(lines, Contains("mcp: public address off"));
  // No ngrok session is left open after switching off.
  EXPECT_EQ(ngrok.open_sessions(), 0);
}

// --- the commands of the settings page ----------------------------------------------------

struct TokenCase {
  const char* name;
  std::string input;
  std::optional<std::string> stored;  // none: refused
};

class TokenRule : public PublicAddress, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenRule, OnlyAWellFormedTokenIsStored) {
  start_with(default_settings());
  const TokenCase& row = GetParam();
  // The token goes through the JSON writer, so the control bytes in some rows reach the handler
  // escaped and intact.
  const auto reply =
      invoke("set_ngrok_token", json::write_compact(json::ordered_json{{"token", row.input}}));
  if (row.stored) {
    EXPECT_TRUE(reply->ok()) << reply->text();
    EXPECT_EQ(reply->text(), "null");
  } else {
    EXPECT_FALSE(reply->ok());
    EXPECT_EQ(reply->text(),
              "That does not look like an ngrok authtoken. Copy it from your ngrok dashboard "
              "(Your Authtoken).");
  }
  EXPECT_EQ(stored_token(), row.stored);
}

// A token must keep at least 20 bytes after outer spaces and line feeds are trimmed, with no inner
// space, tab, control byte or UTF-8 no-break space; e.g. 19 'a' padded with two spaces on each
// side trims to 19 bytes and is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenRule,
    ::testing::Values(
        TokenCase{"NineteenBytes", std::string(19, 'a'), std::nullopt},
        TokenCase{"TwentyBytes", std::string(20, 'a'), std::string(20, 'a')},
        TokenCase{"TrimmedLineFeedAndSpaces", "  " + std::string(kToken) + "\n",
                  std::string(kToken)},
        TokenCase{"TrimmedToTooShort", "  " + std::string(19, 'a') + "  ", std::nullopt},
        TokenCase{"InnerSpace", "2abcdefghij klmnopqrstuvwxyz", std::nullopt},
        TokenCase{"InnerTab", "2abcdefghij\tklmnopqrstuvwxyz", std::nullopt},
        TokenCase{"InnerControl", "2abcdefghij\x01klmnopqrstuvwxyz", std::nullopt},
        TokenCase{"InnerNoBreakSpace", "2abcdefghij\xc2\xa0klmnopqrstuvwxyz", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublicAddress, ATokenSavedWhileOffOnlyAnnounces) {
  start_with(default_settings());
  const std::size_t events = events_named("mcp-tunnel-changed").size();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(
      invoke("set_ngrok_token", json::write_compact(json::ordered_json{{"token", kToken}}))->ok());
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("mcp: ngrok authtoken saved"));
  EXPECT_EQ(events_named("mcp-tunnel-changed").size(), events + 1);
  EXPECT_FALSE(tunnel_running());
  // Saving while the switch is off starts nothing.
  EXPECT_EQ(ngrok.clients_made(), 0);
}

TEST_F(PublicAddress, ATokenSavedWhileOnRestartsTheTunnelWithIt) {
  save_key(kNgrokAuthtokenEntry, kToken);
  Settings settings = default_settings();
  settings.mcp_tunnel = true;
  start_with(settings);
  // A different well-formed token of 27 characters.
  const std::string fresh = "3zyxwvutsrqponmlkjihgfedcba";
  EXPECT_TRUE(
      invoke("set_ngrok_token", json::write_compact(json::ordered_json{{"token", fresh}}))->ok());
  EXPECT_TRUE(tunnel_running());
  // Two connects: startup's with the old token and the restart's with the fresh one, which is
  // therefore the last authtoken seen.
  ASSERT_TRUE(
      ngrok.wait_until([](const auto& s) { return s.connects() == 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(ngrok.authtokens().back(), fresh);
}

TEST_F(PublicAddress, SwitchingOnWithoutATokenIsRefusedAndChangesNothing) {
  start_with(default_settings());
  // Kept as text so that the refusal can be shown to leave the file byte for byte unchanged.
  const std::string before = settings_file();
  const auto reply = invoke("set_mcp_tunnel", R"({"on":true})");
  EXPECT_FALSE(reply->ok());
  EXPECT_EQ(reply->text(), "Save your ngrok authtoken first.");
  EXPECT_FALSE(state().settings_copy().mcp_tunnel);
  EXPECT_EQ(settings_file(), before);
}

TEST_F(PublicAddress, SwitchingOffNeedsNoToken) {
  start_with(default_settings());
  testing::internal::CaptureStderr();
  EXPECT_TRUE(invoke("set_mcp_tunnel", R"({"on":false})")->ok());
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("mcp: public address off"));
  EXPECT_THAT(settings_file(), HasSubstr(R"("mcp_tunnel": false)"));
}

TEST_F(PublicAddress, AKeyringThatCannotBeWrittenRefusesTheToken) {
  start_with(default_settings());
  // Keyring writes now fail, so saving the token must fail as well.
  secrets->fail(platform::FakeSecretStore::Call::Write, platform::SecretStatus::Unavailable,
                "the keyring is locked");
  const auto reply =
      invoke("set_ngrok_token", json::write_compact(json::ordered_json{{"token", kToken}}));
  EXPECT_FALSE(reply->ok());
  EXPECT_THAT(reply->text(), HasSubstr("the keyring is locked"));
  secrets->clear_failures();
  EXPECT_FALSE(stored_token());
}

TEST_F(PublicAddress, ClearingTheTokenWhileOnTurnsTheSwitchOff) {
  save_key(kNgrokAuthtokenEntry, kToken);
  Settings settings = default_settings();
  settings.mcp_tunnel = true;
  start_with(settings);
  ASSERT_TRUE(tunnel_running());
  const std::size_t events = events_named("mcp-tunnel-changed").size();
  testing::internal::CaptureStderr();
  // Clearing the token while the switch is on also stops the tunnel and writes the switch off.
  EXPECT_TRUE(invoke("clear_ngrok_token")->ok());
  const auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("mcp: ngrok authtoken removed"));
  EXPECT_FALSE(stored_token());
  EXPECT_FALSE(tunnel_running());
  EXPECT_FALSE(listening_port());  // no port of its own is configured
  EXPECT_THAT(settings_file(), HasSubstr(R"("mcp_tunnel": false)"));
  EXPECT_EQ(events_named("mcp-tunnel-changed").size(), events + 1);
  EXPECT_EQ(ngrok.open_sessions(), 0);
}

TEST_F(PublicAddress, InfoWithoutServing) {
  start_with(default_settings());
  // With nothing serving, every address and tunnel field is null and every flag is false.
  EXPECT_EQ(invoke("mcp_info")->text(),
            R"({"public_url":null,"public_error":null,"tunnel_enabled":false,)"
            R"("tunnel_token_saved":false,"tunnel":null,"tunnel_url":null,)"
            R"("tunnel_address_changed":false})");
}

// The whole flow from the page: token, switch on, online, info, switch off, token removed;
// the token shows nowhere but in the keyring.
TEST_F(PublicAddress, AFullFlowKeepsTheTokenInTheKeyringOnly) {
  ngrok.script({platform::fake::FakeNgrokAttempt{}});
  Settings settings = default_settings();
  settings.mcp_public_port = free_port();
  testing::internal::CaptureStderr();
  start_with(settings);
  ASSERT_TRUE(
      invoke("set_ngrok_token", json::write_compact(json::ordered_json{{"token", kToken}}))->ok());
  // The token is saved first because switching on without one is refused.
  ASSERT_TRUE(invoke("set_mcp_tunnel", R"({"on":true})")->ok());
  ASSERT_TRUE(eventually([&] { return state().tunnel_online.load(); }));

  const auto info = json::ordered_json::parse(invoke("mcp_info")->text());
  ASSERT_TRUE(listening_port());
  EXPECT_NE(*listening_port(), *settings.mcp_public_port);  // the system's choice
  // public_url is the loopback listener with /mcp, while tunnel_url is the public address with
  // /mcp.
  EXPECT_EQ(info["public_url"], "http://127.0.0.1:" + std::to_string(*listening_port()) + "/mcp");
  EXPECT_EQ(info["tunnel_url"], std::string(kFakeUrl) + "/mcp");
  EXPECT_EQ(info["tunnel"]["state"], "online");
  EXPECT_EQ(info["tunnel_enabled"], true);
  EXPECT_EQ(info["tunnel_token_saved"], true);
  // The token is absent from the info reply.
  EXPECT_THAT(invoke("mcp_info")->text(), Not(HasSubstr(kToken)));

  ASSERT_TRUE(invoke("set_mcp_tunnel", R"({"on":false})")->ok());
  ASSERT_TRUE(invoke("clear_ngrok_token")->ok());
  // Every line the log file gets goes to standard error as well.
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("mcp: ngrok authtoken saved"));
  EXPECT_THAT(log, HasSubstr("mcp: reachable from the internet at"));
  // Neither the captured log nor the settings file ever contains the token.
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
  EXPECT_THAT(settings_file(), Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace mirvel::app::test
