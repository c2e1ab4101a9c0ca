// AI clients against the real `mirvel` program: the official Model Context Protocol client
// (tests/e2e, Node.js) signs in with its OAuth support while the approval window opens on
// a private desktop; the user allows with the keyboard once the window's code matches the
// one on the browser's waiting page. The client reads a seeded history with every tool,
// get_summary written by the providers' stand-in; after a restart of the program it goes on
// with its refresh token. Denials (the Deny button, closing the window) and a second
// sign-in during the wait are seen by the client as the server answers them. With the
// public address on, the same client signs in through the ngrok helper's forwarded address,
// and a party that passes as a well-known client and starts the sign-in itself is shown
// with a code no browser of the user's showed, and as coming from the internet. A browser
// handed the link to a waiting page never sees its code or its answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/i18n.h"
#include "core/mcp/http_server.h"
#include "core/mcp/oauth_endpoints.h"
#include "core/settings.h"
#include "core/store/store.h"
#include "core/version.h"
#include "desktop.h"
#include "fake_provider.h"
#include "screens.h"
#include "secret/secret_service_store.h"
#include "seed_history.h"
#include "unit/test_support.h"

namespace mirvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kProgram = MIRVEL_APP_PROGRAM;
const fs::path kClients = MIRVEL_E2E_CLIENTS;
constexpr const char* kSummary = "A day of reports and a note about milk, from the stand-in.";
constexpr const char* kNgrokAuthtoken = "2abcE2EtunnelTokenSecretValue_0123456789xyz";

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

class NoHandler : public McpHandler {
 public:
  std::optional<std::string> handle(std::string_view) const override { return std::nullopt; }
};

std::uint16_t free_port() {
  auto probe = start_mcp_http(0, load_oauth_state({}), std::make_shared<NoHandler>());
  return probe ? probe->port() : 0;
}

// What the approval window shows once Allow is enabled; nothing is pressed, the program
// goes on running. With `focus_allow`, the keyboard focus is put on Allow, where a user
// who tabs to it has it.
std::string read_approval(bool focus_allow) {
  return std::string(R"js(
const allow = document.getElementById('allow');
while (allow.disabled || !document.documentElement.classList.contains('i18n-ready'))
  await new Promise(r => setTimeout(r, 50));
)js") + (focus_allow ? "allow.focus();\n" : "") +
         R"js(
const publicLine = document.getElementById('publicLine');
const buttons = document.querySelector('.buttons');
return {
  othersLine: document.getElementById('othersLine').textContent,
  title: document.getElementById('title').textContent,
  host: document.querySelector('#hostLine b').textContent,
  code: document.getElementById('code').textContent,
  codeLine: document.querySelector('.code-box span').textContent,
  publicLine: publicLine.textContent,
  public: !publicLine.hidden && getComputedStyle(publicLine).display !== 'none',
  dark: matchMedia('(prefers-color-scheme: dark)').matches,
  fits: document.documentElement.scrollHeight <= innerHeight,
  // The window's height less the free space the buttons' row leaves above itself.
  needed: Math.ceil(innerHeight - Math.max(0,
      buttons.getBoundingClientRect().top - buttons.previousElementSibling.getBoundingClientRect().bottom)),
  width: innerWidth,
  height: innerHeight,
};
)js";
}
const std::string kReadApproval = read_approval(true);

// The approval page's button, pressed once it is enabled; the program goes on running.
std::string press(const std::string& button) {
  return "const b = document.getElementById('" + button +
         "');"
         "while (b.disabled || !document.documentElement.classList.contains('i18n-ready'))"
         "  await new Promise(r => setTimeout(r, 50));"
         "const title = document.getElementById('title').textContent;"
         "setTimeout(() => b.click(), 50);"
         "return title;";
}

class McpSignInEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = find_program("node");
    ASSERT_TRUE(found) << "node (Debian package nodejs) is not installed";
    node_ = *found;
    ASSERT_TRUE(fs::exists(kClients / "node_modules/@modelcontextprotocol/sdk/package.json"))
        << "the e2e npm packages are missing: run scripts/setup.d/e2e-test.sh";
    std::string error;
    ASSERT_TRUE(desktop_.start(error)) << error;
    home_ = temp_ / "home";
    runtime_ = temp_ / "run";
    fs::create_directories(home_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ASSERT_TRUE(desktop_.start_keyring(error)) << error;
    ASSERT_EQ(provider_.start(), "");
    auto keyring = platform::make_secret_service_store();
    ASSERT_EQ(keyring->write("tallowmere", "openai-api-key", "sk-test-e2e").status,
              platform::SecretStatus::Ok);

    fs::create_directories(data_dir());
    {
      auto store = open_store((data_dir() / "voice.db").string());
      ASSERT_TRUE(store);
      auto seeded = seed_history(*store, now_ms());
      ASSERT_TRUE(seeded) << seeded.error().chain_text();
      history_ = *seeded;
    }
    port_ = free_port();
    ASSERT_NE(port_, 0);
    Settings settings = default_settings();
    settings.mcp_public_port = port_;
    ASSERT_TRUE(save_settings_file(settings, data_dir() / "settings.json"));
  }

  fs::path data_dir() const { return home_ / ".local/share/com.tallowmere.app"; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  Settings saved_settings() const {
    return deserialize_settings(read_file(data_dir() / "settings.json")).value();
  }

  std::string log() const {
    fs::path path = data_dir() / "voice.log";
    return fs::exists(path) ? read_file(path) : std::string();
  }

  std::size_t count_in_log(const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // Starts the program; with a script, it runs in the approval window once that opens.
  std::unique_ptr<Process> launch(const std::string& script, std::size_t starts,
                                  std::map<std::string, std::string> env = {}) {
    env["HOME"] = home_.string();
    env["XDG_RUNTIME_DIR"] = runtime_.string();
    env["MIRVEL_OPENAI_API_BASE"] = provider_.base_url("/v1");
    if (!script.empty()) {
      env["MIRVEL_TEST_WINDOW"] = "approve";
      env["MIRVEL_TEST_SCRIPT"] = script;
      env["MIRVEL_TEST_STAY"] = "1";
    }
    auto mirvel =
        std::make_unique<Process>(kProgram, std::vector<std::string>{}, env, temp_.path());
    if (starts > 0) {
      const std::string serving = "mcp: serving " + url() + " with sign-in";
      EXPECT_TRUE(eventually([&] { return count_in_log(serving) == starts; }, 60s))
          << mirvel->err() << log();
    }
    return mirvel;
  }

  // Turns the public address on and starts the program with the ngrok package replaced by
  // the stand-in; with a script, as launch.
  std::unique_ptr<Process> launch_public(const std::string& script,
                                         std::map<std::string, std::string> env = {}) {
    auto keyring = platform::make_secret_service_store();
    EXPECT_EQ(keyring->write("tallowmere", "ngrok-authtoken", kNgrokAuthtoken).status,
              platform::SecretStatus::Ok);
    Settings settings = saved_settings();
    settings.mcp_tunnel = true;
    EXPECT_TRUE(save_settings_file(settings, data_dir() / "settings.json"));
    env["NODE_OPTIONS"] = "--require " + (kClients / "ngrok_stand_in.cjs").string();
    env["MIRVEL_E2E_NGROK_AUTHTOKEN"] = kNgrokAuthtoken;
    env["MIRVEL_E2E_NGROK_RECORD"] = ngrok_record().string();
    return launch(script, 0, std::move(env));
  }

  fs::path ngrok_record() const { return temp_ / "ngrok-record.json"; }

  // The public origin once the program reports the tunnel up; empty (and a failure) when it
  // does not.
  std::string reachable_at(Process& mirvel) {
    const std::string reachable = "mcp: reachable from the internet at ";
    if (!eventually([&] { return log().find(reachable) != std::string::npos; }, 60s)) {
      ADD_FAILURE() << mirvel.err() << log();
      return {};
    }
    std::string origin = log().substr(log().find(reachable) + reachable.size());
    return origin.substr(0, origin.find('\n'));
  }

  // Starts one phase of the client.
  std::unique_ptr<Process> start_client(const std::string& phase, const std::string& mcp_url,
                                        std::map<std::string, std::string> env = {}) {
    env["E2E_SUMMARY_PROJECT"] = std::to_string(history_.project("Work").id);
    env["E2E_SUMMARY_DAY"] = history_.entries.front().day;
    return std::make_unique<Process>(
        node_,
        std::vector<std::string>{(kClients / "mcp_client.mjs").string(), phase, mcp_url,
                                 state_.string()},
        std::move(env), temp_.path());
  }

  // Runs one phase of the client to its end; its result object.
  nlohmann::json client(const std::string& phase) { return client(phase, url()); }
  nlohmann::json client(const std::string& phase, const std::string& mcp_url) {
    auto node = start_client(phase, mcp_url);
    return finish(*node);
  }

  // The user's part in a sign-in: the approval window (read by kReadApproval) is compared
  // with the browser's waiting page, and only when both show the same code is Allow
  // pressed, with the keyboard. What the window showed, with the browser's code added.
  nlohmann::json allow_when_codes_match(Process& mirvel, Process& node) {
    nlohmann::json shown = approval_shown(mirvel);
    std::string browser;
    EXPECT_TRUE(eventually([&] { return !(browser = waiting_code(node)).empty(); }, 90s))
        << node.out() << node.err();
    shown["browser_code"] = browser;
    EXPECT_EQ(shown["code"].get<std::string>().size(), kComparisonCodeLength) << shown;
    if (!browser.empty() && shown["code"] == browser) {
      EXPECT_TRUE(press_key(mirvel.pid(), "Mirvel", "Return"));
    } else {
      ADD_FAILURE() << "the window's code is not the browser's: " << shown;
      EXPECT_TRUE(request_close(mirvel.pid(), "Mirvel"));
    }
    return shown;
  }

  // What kReadApproval answered, once the window has opened and Allow is enabled.
  static nlohmann::json approval_shown(Process& mirvel) {
    const std::string marker = "MIRVEL_TEST_RESULT ";
    EXPECT_TRUE(eventually([&] { return mirvel.out().find(marker) != std::string::npos; }, 90s))
        << mirvel.out() << mirvel.err();
    std::string line = mirvel.out();
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) return nlohmann::json::object();
    line = line.substr(at + marker.size());
    return nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  }

  // The code the client's browser stand-in saw on the waiting page; empty until then.
  static std::string waiting_code(const Process& node) {
    const std::string marker = "E2E_WAITING_CODE ";
    const std::string out = node.out();
    const std::size_t at = out.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t end = out.find('\n', at);
    if (end == std::string::npos) return {};
    return out.substr(at + marker.size(), end - at - marker.size());
  }

  static nlohmann::json finish(Process& node) {
    const auto code = node.wait(180s);
    EXPECT_EQ(code, 0) << node.out() << node.err();
    const std::string out = node.out();
    const std::size_t at = out.rfind("E2E_RESULT ");
    if (at == std::string::npos) {
      ADD_FAILURE() << out << node.err();
      return nlohmann::json::object();
    }
    std::string line = out.substr(at + 11);
    line = line.substr(0, line.find('\n'));
    return nlohmann::json::parse(line);
  }

  TempDir temp_;
  Desktop desktop_;
  fs::path home_;
  fs::path runtime_;
  fs::path node_;
  fs::path state_ = temp_ / "client-state.json";
  fake::FakeProvider provider_;
  SeededHistory history_;
  std::uint16_t port_ = 0;
};

// Whether the traffic holds a request of this method and path with this status.
bool saw(const nlohmann::json& traffic, const std::string& method, const std::string& path,
         int status) {
  for (const auto& r : traffic) {
    if (r["method"] == method && r["path"] == path && r["status"] == status) return true;
  }
  return false;
}

// What a second browser, handed the link to the waiting page, saw while the sign-in ran and
// once more after it was collected: the page saying the sign-in belongs to another
// browser, then the ended page; never the code, never a redirect with the answer.
void expect_handed_over_link_shows_nothing(const nlohmann::json& seen) {
  ASSERT_TRUE(seen.is_object()) << seen;
  EXPECT_EQ(seen["code_shown"], false) << seen;
  EXPECT_EQ(seen["sent_on"], false) << seen;
  EXPECT_EQ(seen["other_browser_page"], true) << seen;
  EXPECT_THAT(seen["statuses"].get<std::vector<int>>(), ::testing::Each(::testing::AnyOf(403, 400)))
      << seen;
  EXPECT_THAT(seen["statuses"].get<std::vector<int>>(), Contains(403)) << seen;
}

TEST_F(McpSignInEndToEnd, TheOfficialClientSignsInReadsTheHistoryAndRefreshesAfterARestart) {
  fake::Reply summary = fake::Reply::json(
      200, std::string(R"({"id":"c1","object":"chat.completion","model":"gpt-test",)") +
               R"("choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant",)" +
               R"("content":")" + kSummary + R"("}}],"usage":{"prompt_tokens":40,)" +
               R"("completion_tokens":12,"total_tokens":52}})");
  summary.path = "/v1/chat/completions";
  provider_.push_reply(summary);

  auto mirvel = launch(kReadApproval, 1);
  auto node = start_client("signin", url());
  const nlohmann::json shown = allow_when_codes_match(*mirvel, *node);
  const nlohmann::json signed_in = finish(*node);
  const auto& traffic = signed_in["traffic"];
  ASSERT_FALSE(traffic.empty()) << signed_in.dump(2);
  // The page named the client as it registered, markup and all, as text, and its return
  // host; the sign-in came from this computer.
  EXPECT_EQ(shown["title"], "Mirvel end-to-end <client> wants to connect");
  EXPECT_EQ(shown["host"], "127.0.0.1:1");
  EXPECT_EQ(shown["codeLine"], translate(Language::English, "approve.code"));
  EXPECT_EQ(shown["public"], false);
  // Without a token "/mcp" points to the resource metadata.
  EXPECT_EQ(traffic[0]["method"], "POST");
  EXPECT_EQ(traffic[0]["path"], "/mcp");
  EXPECT_EQ(traffic[0]["status"], 401);
  EXPECT_EQ(traffic[0]["www_authenticate"],
            "Bearer resource_metadata=\"http://127.0.0.1:" + std::to_string(port_) +
                "/.well-known/oauth-protected-resource\"");
  EXPECT_TRUE(saw(traffic, "GET", "/.well-known/oauth-protected-resource", 200)) << traffic;
  EXPECT_TRUE(saw(traffic, "GET", "/.well-known/oauth-authorization-server", 200)) << traffic;
  EXPECT_TRUE(saw(traffic, "POST", "/register", 201)) << traffic;
  EXPECT_TRUE(saw(traffic, "POST", "/token", 200)) << traffic;
  EXPECT_EQ(signed_in["state"], "e2e state");
  // Only the browser that started the sign-in got the answer, and its cookie was taken back.
  expect_handed_over_link_shows_nothing(signed_in["handed_over"]);
  EXPECT_EQ(signed_in["cookies_left"], 0);
  EXPECT_EQ(signed_in["server"]["name"], "voice");
  EXPECT_EQ(
      signed_in["tools"],
      nlohmann::json::parse(R"(["list_projects","list_days","get_transcripts","get_summary"])"));
  for (const auto& [tool, result] : signed_in["calls"].items()) {
    EXPECT_FALSE(result["isError"].get<bool>()) << tool << ": " << result["text"];
  }
  const auto& calls = signed_in["calls"];
  EXPECT_THAT(calls["list_projects"]["text"].get<std::string>(), HasSubstr("Σπίτι"));
  EXPECT_THAT(calls["list_days"]["text"].get<std::string>(),
              HasSubstr(history_.entries.front().day));
  EXPECT_THAT(calls["get_transcripts"]["text"].get<std::string>(),
              HasSubstr(history_.entries.front().text));
  EXPECT_THAT(calls["get_summary"]["text"].get<std::string>(), HasSubstr(kSummary));
  EXPECT_THAT(log(), HasSubstr("mcp: a client that returns to 127.0.0.1:1 asks for access"));
  EXPECT_THAT(log(), HasSubstr("mcp: access allowed"));

  // The access token lives in memory only: after a restart the refresh token carries on.
  ::kill(mirvel->pid(), SIGTERM);
  ASSERT_TRUE(mirvel->wait(30s)) << mirvel->err();
  mirvel = launch("", 2);
  const nlohmann::json resumed = client("resume");
  EXPECT_TRUE(saw(resumed["traffic"], "POST", "/mcp", 401)) << resumed.dump(2);
  EXPECT_TRUE(saw(resumed["traffic"], "POST", "/token", 200)) << resumed.dump(2);
  EXPECT_FALSE(saw(resumed["traffic"], "POST", "/register", 201)) << resumed.dump(2);
  EXPECT_TRUE(resumed["rotated"].get<bool>());
  EXPECT_FALSE(resumed["projects"]["isError"].get<bool>());
  EXPECT_EQ(resumed["old_refresh"]["status"], 400);
  EXPECT_EQ(resumed["old_refresh"]["body"]["error"], "invalid_grant");
}

// The public address: Mirvel's real ngrok helper runs with the service's package replaced
// by a stand-in whose public address forwards connections on 127.0.0.1 to the listener, as
// the service does, Host header and all. The client knows only that address.
TEST_F(McpSignInEndToEnd, TheOfficialClientSignsInThroughThePublicAddress) {
  auto mirvel = launch_public(kReadApproval);
  const std::string public_origin = reachable_at(*mirvel);
  ASSERT_FALSE(public_origin.empty());
  ASSERT_THAT(public_origin, ::testing::StartsWith("http://127.0.0.1:"));
  ASSERT_NE(public_origin, "http://127.0.0.1:" + std::to_string(port_));

  // The helper asked for an endpoint forwarding to the listener Mirvel serves on.
  const nlohmann::json asked = nlohmann::json::parse(read_file(ngrok_record()));
  EXPECT_EQ(asked["client"]["name"], "tallowmere");
  EXPECT_EQ(asked["client"]["version"], std::string(program_version()));
  EXPECT_EQ(asked["url"], public_origin);
  const std::string target = asked["target"].get<std::string>();
  EXPECT_THAT(log(), HasSubstr("mcp: serving " + target + "/mcp with sign-in"));
  EXPECT_FALSE(asked.contains("server_addr"));

  auto node = start_client("signin", public_origin + "/mcp");
  const nlohmann::json shown = allow_when_codes_match(*mirvel, *node);
  const nlohmann::json signed_in = finish(*node);
  // The window says where the sign-in came from.
  EXPECT_EQ(shown["public"], true) << shown;
  expect_handed_over_link_shows_nothing(signed_in["handed_over"]);
  EXPECT_EQ(signed_in["cookies_left"], 0);
  const auto& traffic = signed_in["traffic"];
  ASSERT_FALSE(traffic.empty()) << signed_in.dump(2);
  EXPECT_EQ(traffic[0]["status"], 401);
  EXPECT_EQ(traffic[0]["www_authenticate"], "Bearer resource_metadata=\"" + public_origin +
                                                "/.well-known/oauth-protected-resource\"");
  EXPECT_TRUE(saw(traffic, "POST", "/token", 200)) << traffic;
  for (const auto& [tool, result] : signed_in["calls"].items()) {
    if (tool == "get_summary") continue;  // no reply is queued at the providers' stand-in
    EXPECT_FALSE(result["isError"].get<bool>()) << tool << ": " << result["text"];
  }
  EXPECT_THAT(signed_in["calls"]["get_transcripts"]["text"].get<std::string>(),
              HasSubstr(history_.entries.front().text));
  EXPECT_EQ(saved_settings().mcp_tunnel_url, public_origin);

  // After the whole flow the token is in the keyring only.
  ::kill(mirvel->pid(), SIGTERM);
  ASSERT_TRUE(mirvel->wait(30s)) << mirvel->err();
  for (const fs::path& file : {data_dir() / "voice.log", data_dir() / "settings.json",
                               data_dir() / "tunnel-sidecar.log"}) {
    if (!fs::exists(file)) continue;
    EXPECT_THAT(read_file(file), Not(HasSubstr(kNgrokAuthtoken))) << file;
  }
  EXPECT_THAT(read_file(data_dir() / "settings.json"), Not(HasSubstr("ngrok-authtoken")));
}

// Anyone who reaches the public address can register under a well-known client's name and
// real return address and start a sign-in with their own HTTP client. The window then looks
// like that client's, but its code is the one on the attacker's waiting page, which no
// browser of the user's ever showed, and it says the sign-in came from the internet: the
// user, whose browser shows no such code, denies.
TEST_F(McpSignInEndToEnd, ASignInStartedByAnotherPartyShowsACodeTheUsersBrowserNeverShowed) {
  auto mirvel = launch_public(kReadApproval);
  const std::string public_origin = reachable_at(*mirvel);
  ASSERT_FALSE(public_origin.empty());

  auto attacker = start_client("attacker", public_origin + "/mcp");
  const nlohmann::json shown = approval_shown(*mirvel);
  std::string attackers_code;
  ASSERT_TRUE(eventually([&] { return !(attackers_code = waiting_code(*attacker)).empty(); }, 60s))
      << attacker->out() << attacker->err();
  // It passes as the well-known client...
  EXPECT_EQ(shown["title"], "Claude wants to connect");
  EXPECT_EQ(shown["host"], "claude.ai");
  // ...but the code was shown to the party that started the sign-in, and the window says
  // the sign-in came through the public address.
  EXPECT_EQ(shown["code"], attackers_code);
  EXPECT_EQ(shown["public"], true);
  EXPECT_THAT(log(), HasSubstr("mcp: a client that returns to claude.ai asks for access"));

  ASSERT_TRUE(request_close(mirvel->pid(), "Mirvel"));
  const nlohmann::json result = finish(*attacker);
  EXPECT_EQ(result["error"], "access_denied") << result.dump(2);
  EXPECT_TRUE(result["code"].is_null());
  EXPECT_TRUE(result["token"].is_null());
  EXPECT_EQ(result["returned_to"], "https://claude.ai/api/mcp/auth_callback");
  // The link to the waiting page, handed to the user, showed their browser no code to
  // compare, and the answer went only to the party that started the sign-in.
  expect_handed_over_link_shows_nothing(result["handed_over"]);
  EXPECT_THAT(log(), HasSubstr("mcp: access denied (the window was closed)"));
  EXPECT_THAT(log(), Not(HasSubstr("mcp: access allowed")));
}

// The longest client name the window can be given: 80 characters (the most registration
// keeps) of the widest letters, in words long enough to wrap only where the line ends.
std::string longest_client_name() {
  std::string name;
  for (int i = 0; i < 80; ++i) name += (i % 20 == 19) ? " " : "W";
  return name.substr(0, 79) + "M";
}

// Pictures of the approval window for a person to look at, in both languages and themes,
// with everything it can show: a sign-in through the public address, its code and the
// warning under it; once with a short client name and once with the longest one. They go
// to <build>/tests/app/screens/approve-<language>-<theme>[-longest].png.
class ApprovalWindowPicture
    : public McpSignInEndToEnd,
      public ::testing::WithParamInterface<std::tuple<const char*, const char*, bool>> {};

TEST_P(ApprovalWindowPicture, ShowsTheCodeAndWhereTheSignInCameFrom) {
  const auto [language, theme, longest] = GetParam();
  const std::string client_name = longest ? longest_client_name() : "Claude";
  Settings settings = saved_settings();
  settings.ui_language = language;
  settings.theme = theme;
  ASSERT_TRUE(save_settings_file(settings, data_dir() / "settings.json"));
  fs::create_directories(screens_dir());
  const fs::path png = screens_dir() / ("approve-" + std::string(language) + "-" +
                                        std::string(theme) + (longest ? "-longest" : "") + ".png");
  fs::remove(png);

  auto mirvel = launch_public(read_approval(false), {{"MIRVEL_TEST_SNAPSHOT", png.string()}});
  const std::string public_origin = reachable_at(*mirvel);
  ASSERT_FALSE(public_origin.empty());
  auto attacker =
      start_client("attacker", public_origin + "/mcp", {{"E2E_CLIENT_NAME", client_name}});
  const nlohmann::json shown = approval_shown(*mirvel);
  std::string code;
  ASSERT_TRUE(eventually([&] { return !(code = waiting_code(*attacker)).empty(); }, 60s));
  ASSERT_EQ(mirvel->wait(60s), 0) << mirvel->out() << mirvel->err();

  const Language texts = std::string(language) == "el" ? Language::Greek : Language::English;
  EXPECT_EQ(shown["code"], code);
  EXPECT_EQ(shown["codeLine"], translate(texts, "approve.code"));
  EXPECT_EQ(shown["publicLine"], translate(texts, "approve.public"));
  EXPECT_EQ(shown["othersLine"], translate(texts, "approve.code.others"));
  EXPECT_EQ(shown["title"], translate_with_args(texts, "approve.title", {{"client", client_name}}));
  EXPECT_EQ(shown["public"], true);
  EXPECT_EQ(shown["dark"], std::string(theme) == "dark");
  // Everything fits the window without scrolling.
  EXPECT_EQ(shown["fits"], true) << shown;
  const auto size = png_size(png);
  ASSERT_TRUE(size) << png;
  std::cout << "picture: " << png.string() << " (the page needs " << shown["needed"] << " of "
            << shown["height"] << " px)\n";
}

INSTANTIATE_TEST_SUITE_P(LanguagesAndThemes, ApprovalWindowPicture,
                         ::testing::Combine(::testing::Values("en", "el"),
                                            ::testing::Values("light", "dark"), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param) +
                                  (std::get<2>(info.param) ? "_longest" : "");
                         });

TEST_F(McpSignInEndToEnd, DenyEndsTheSignInAndASecondOneWaitsItsTurn) {
  auto mirvel = launch(press("deny"), 1);
  const nlohmann::json denied = client("denied");
  EXPECT_EQ(denied["error"], "access_denied") << denied.dump(2);
  EXPECT_EQ(denied["state"], "e2e state");
  EXPECT_EQ(denied["returned_to"], "http://127.0.0.1:1/callback");
  EXPECT_TRUE(denied["code"].is_null());
  EXPECT_EQ(denied["second"]["status"], 409);
  EXPECT_THAT(denied["second"]["body"].get<std::string>(),
              HasSubstr("Another sign-in is waiting for an answer in Mirvel."));
  EXPECT_THAT(log(), HasSubstr("mcp: access denied"));
}

TEST_F(McpSignInEndToEnd, ClosingTheApprovalWindowDeniesTheSignIn) {
  auto mirvel = launch("", 1);
  Process node(node_, {(kClients / "mcp_client.mjs").string(), "denied", url(), state_.string()},
               {}, temp_.path());
  // The main window stays hidden (a key is saved): the viewable "Mirvel" is the approval.
  ASSERT_TRUE(eventually([&] { return window_viewable(mirvel->pid(), "Mirvel"); }, 60s)) << log();
  ASSERT_TRUE(request_close(mirvel->pid(), "Mirvel"));
  const nlohmann::json denied = finish(node);
  EXPECT_EQ(denied["error"], "access_denied") << denied.dump(2);
  EXPECT_THAT(log(), HasSubstr("mcp: access denied (the window was closed)"));
  EXPECT_FALSE(window_exists(mirvel->pid(), "Mirvel") && window_viewable(mirvel->pid(), "Mirvel"));
}

}  // namespace
}  // namespace mirvel::test
