// The update status, the daily check and the installation in a whole application: the
// manifest and the installer come from a server on 127.0.0.1, signed at test time with a
// key made for the test; the installer is started by a stub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "app/shift_shortcuts.h"
#include "app/update.h"
#include "commands_fixture.h"
#include "platform/fake/xkb/fake_accessibility_shortcuts.h"
#include "signing.h"

namespace mirvel::app::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::system_clock;

const char* const kInstaller = "#!/bin/sh\n# the new Mirvel\n";

class Updates : public CommandsFixture {
 protected:
  Updates() : key(temp / "keys"), stranger(temp / "stranger") {
    EXPECT_EQ(server.start(), "");
    server.set_contract_replies(false);
    if (const char* before = std::getenv(kUpdateEndpointVariable)) saved_endpoint = before;
    ::setenv(kUpdateEndpointVariable, server.base_url("/latest.json").c_str(), 1);
    UpdateEnvironment environment;
    environment.pubkey = key.public_key();
    environment.installed_prefix = [this] {
      std::lock_guard lock(mutex);
      return prefix;
    };
    environment.start_installer = [this](const fs::path& program,
                                         const std::vector<std::string>& args) -> Result<void> {
      std::lock_guard lock(mutex);
      Started seen;
      seen.program = program;
      seen.args = args;
      if (!args.empty()) {
        seen.file = args[0];
        seen.bytes = mirvel::test::read_file(seen.file);
      }
      seen.shortcuts_taken = installed_shift_shortcuts()->taken(ShiftShortcut::StickyKeys) ||
                             installed_shift_shortcuts()->taken(ShiftShortcut::FilterKeys);
      seen.server_running = running();
      started.push_back(seen);
      if (start_fails) return fail_message("exec format error");
      return {};
    };
    set_update_environment(environment);
  }

  ~Updates() override {
    set_update_environment({});
    ::setenv(kUpdateEndpointVariable, saved_endpoint.c_str(), 1);
    install_shift_shortcuts(nullptr);
  }

  // Starts Mirvel with local transcription as asked and the Shift shortcuts taken for the
  // default hotkey (Right Shift).
  void start_mirvel(bool local = false) {
    Settings settings = default_settings();
    if (local) {
      settings.local_stt = true;
      put_model(local::LocalModel::TurboQ3k);
    }
    write_settings_file(settings);
    SetupOptions o = local_options();
    o.desktop.accessibility_shortcuts = shortcuts;
    std::optional<Result<void>> outcome;
    shell.run([&] { outcome = setup(app, o); });
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(*outcome) << outcome->error().chain_text();
    if (local) {
      wait_for_engine();
      ASSERT_TRUE(running());
    }
  }

  bool running() { return state().local_engine->build_local_info()["running"] == true; }

  // The next manifest request answers this release.
  void offer(const std::string& version, const std::string& signature) {
    json::ordered_json manifest = {
        {"version", version},
        {"notes", "notes"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", server.base_url("/mirvel.run")}, {"signature", signature}}}}}};
    fake::Reply reply = fake::Reply::json(200, manifest.dump());
    reply.path = "/latest.json";
    server.push_reply(reply);
  }
  void serve_installer(const std::string& bytes, int status = 200) {
    fake::Reply reply = fake::Reply::text(status, "application/octet-stream", bytes);
    reply.path = "/mirvel.run";
    server.push_reply(reply);
  }

  json::ordered_json check() { return answer_json(call("update_check")); }
  json::ordered_json install() { return answer_json(call("update_install")); }

  std::vector<std::string> captured_log(const std::function<void()>& work) {
    ::testing::internal::CaptureStderr();
    work();
    return log_messages(::testing::internal::GetCapturedStderr());
  }

  struct Started {
    fs::path program;
    std::vector<std::string> args;
    fs::path file;  // the installer: the first argument
    std::string bytes;
    bool shortcuts_taken = true;
    bool server_running = true;
  };

  update::test::SigningKey key;
  update::test::SigningKey stranger;
  fake::FakeProvider server;
  std::string saved_endpoint;
  std::shared_ptr<platform::FakeAccessibilityShortcuts> shortcuts =
      std::make_shared<platform::FakeAccessibilityShortcuts>();
  std::mutex mutex;
  std::optional<fs::path> prefix = temp / "installed";
  bool start_fails = false;
  std::vector<Started> started;
};

TEST_F(Updates, ACheckOffersEveryOtherVersionAndNotTheRunningOne) {
  start_mirvel();
  struct Case {
    std::string version;
    json::ordered_json available;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"0.1.6", "0.1.6", "updates: version 0.1.6 is available"},
      {"0.1.7+build.9", "0.1.7+build.9", "updates: version 0.1.7+build.9 is available"},
      {"0.1.7", nullptr, "updates: up to date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    offer(c.version, key.sign(kInstaller, "version:" + c.version));
    json::ordered_json info;
    auto lines = captured_log([&] { info = check(); });
    EXPECT_THAT(lines, Contains(c.line));
    EXPECT_EQ(info["available"], c.available);
    EXPECT_EQ(info["phase"], "idle");
    EXPECT_EQ(info["failure"], nullptr);
    EXPECT_TRUE(info["checked"].is_number_unsigned());
    EXPECT_EQ(info["current"], "0.1.7");
  }
}

TEST_F(Updates, AFailedCheckKeepsWhatTheLastOneFound) {
  start_mirvel();
  offer("0.1.8", key.sign(kInstaller, "version:0.1.8"));
  const json::ordered_json found = check();
  fake::Reply broken = fake::Reply::json(503, "{}");
  broken.path = "/latest.json";
  server.push_reply(broken);
  json::ordered_json info;
  auto lines = captured_log([&] { info = check(); });
  EXPECT_THAT(lines, Contains("updates: the check failed: the update server answered status 503 "
                              "Service Unavailable"));
  EXPECT_EQ(info["failure"], "check");
  EXPECT_EQ(info["phase"], "idle");
  EXPECT_EQ(info["available"], "0.1.8");
  EXPECT_EQ(info["checked"], found["checked"]);
}

TEST_F(Updates, ADevelopmentBuildVerifiesWithoutRunningAndKeepsThatForTheSameSignature) {
  prefix.reset();
  start_mirvel();
  const std::string signature = key.sign(kInstaller, "version:0.1.8");
  offer("0.1.8", signature);
  check();
  serve_installer(kInstaller);
  json::ordered_json info;
  auto lines = captured_log([&] { info = install(); });
  EXPECT_THAT(lines, ElementsAre("updates: downloading version 0.1.8",
                                 "updates: verified; a development build does not install it"));
  EXPECT_EQ(info["verified"], true);
  EXPECT_EQ(info["phase"], "idle");
  EXPECT_EQ(info["failure"], nullptr);
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(shell.exit_code().has_value());
  EXPECT_TRUE(fs::is_empty(data_dir() / "updates")) << "nothing will run the download";

  offer("0.1.8", signature);
  EXPECT_EQ(check()["verified"], true);
  offer("0.1.8", key.sign(kInstaller, "version:0.1.8 timestamp:2"));
  EXPECT_EQ(check()["verified"], false);
}

TEST_F(Updates, ARejectedSignatureRunsNothingAndStopsNothing) {
  start_mirvel(true);
  const std::string tampered = std::string(kInstaller) + "rm -rf ~\n";
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"another key", kInstaller, stranger.sign(kInstaller, "version:0.1.8")},
      {"tampered file", tampered, key.sign(kInstaller, "version:0.1.8")},
      {"signed for another version", kInstaller, key.sign(kInstaller, "version:0.1.9")},
      {"no version in the trusted comment", kInstaller, key.sign(kInstaller, "file:mirvel.run")},
      {"not a signature", kInstaller, "bm90IGEgc2lnbmF0dXJl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.1.8", c.signature);
    check();
    serve_installer(c.served);
    json::ordered_json info;
    auto lines = captured_log([&] { info = install(); });
    EXPECT_EQ(info["failure"], "signature");
    EXPECT_EQ(info["phase"], "idle");
    EXPECT_EQ(info["available"], "0.1.8");
    EXPECT_EQ(info["verified"], false);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr("updates: version 0.1.8 was not installed: "));
  }
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(fs::is_empty(data_dir() / "updates")) << "a rejected download was kept";
  EXPECT_EQ(spawner->children().size(), 1u);
  EXPECT_TRUE(running());
  EXPECT_TRUE(installed_shift_shortcuts()->taken(ShiftShortcut::StickyKeys));
}

TEST_F(Updates, ADownloadThatFailsIsAnInstallFailure) {
  start_mirvel();
  offer("0.1.8", key.sign(kInstaller, "version:0.1.8"));
  check();
  serve_installer("gone", 404);
  json::ordered_json info;
  auto lines = captured_log([&] { info = install(); });
  EXPECT_EQ(info["failure"], "install");
  EXPECT_EQ(info["phase"], "idle");
  EXPECT_THAT(lines, Contains("updates: version 0.1.8 was not installed: the download answered "
                              "status 404 Not Found"));

  // No server at all.
  offer("0.1.8", key.sign(kInstaller, "version:0.1.8"));
  check();
  server.stop();
  info = install();
  EXPECT_EQ(info["failure"], "install");
  EXPECT_TRUE(started.empty());
}

TEST_F(Updates, AStartedInstallerEndsMirvelAfterTheShortcutsAndTheServerWereGivenUp) {
  start_mirvel(true);
  ASSERT_TRUE(installed_shift_shortcuts()->taken(ShiftShortcut::StickyKeys));
  offer("0.1.8", key.sign(kInstaller, "version:0.1.8"));
  check();
  serve_installer(kInstaller);
  json::ordered_json info;
  auto lines = captured_log([&] { info = install(); });
  EXPECT_THAT(lines, ElementsAre("updates: downloading version 0.1.8",
                                 "updates: verified, starting the installer",
                                 "windows shift shortcuts: turned off [], given back "
                                 "[FilterKeys, StickyKeys]"));
  ASSERT_EQ(started.size(), 1u);
  // The shell runs the installer, which therefore needs no permission to execute (a data
  // folder on a noexec mount has none).
  EXPECT_EQ(started[0].program, "/bin/sh");
  EXPECT_EQ(started[0].args,
            (std::vector<std::string>{(data_dir() / "updates" / "mirvel-0.1.8-installer").string(),
                                      "--passive", "--prefix", prefix->string()}));
  EXPECT_EQ(started[0].bytes, kInstaller);
  EXPECT_FALSE(started[0].shortcuts_taken);
  EXPECT_FALSE(started[0].server_running);
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_EQ(info["phase"], "downloading");
}

TEST_F(Updates, TheNextStartRemovesTheDownloadedInstallersOnly) {
  start_mirvel();
  offer("0.1.8", key.sign(kInstaller, "version:0.1.8"));
  check();
  serve_installer(kInstaller);
  install();
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(fs::exists(started[0].file));
  // A download that was cut off goes too.
  const fs::path cut_off = started[0].file.parent_path() / "mirvel-0.1.9-installer.part";
  mirvel::test::write_file(cut_off, "#!/bin/sh\n");
  const fs::path other = started[0].file.parent_path() / "notes.txt";
  mirvel::test::write_file(other, "kept");
  remove_downloaded_installers(state().update, data_dir());
  EXPECT_FALSE(fs::exists(started[0].file));
  EXPECT_FALSE(fs::exists(cut_off));
  EXPECT_TRUE(fs::exists(other));
  // Without the folder there is nothing to do.
  fs::remove_all(other.parent_path());
  remove_downloaded_installers(state().update, data_dir());
}

TEST_F(Updates, AnInstallerThatDoesNotStartPutsShortcutsAndServerBack) {
  start_mirvel(true);
  start_fails = true;
  offer("0.1.8", key.sign(kInstaller, "version:0.1.8"));
  check();
  serve_installer(kInstaller);
  json::ordered_json info;
  auto lines = captured_log([&] { info = install(); });
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(started[0].shortcuts_taken);
  EXPECT_FALSE(started[0].server_running);
  EXPECT_THAT(lines, Contains("updates: version 0.1.8 was not installed: could not start the "
                              "installer: exec format error"));
  EXPECT_EQ(info["failure"], "install");
  EXPECT_EQ(info["phase"], "idle");
  EXPECT_EQ(info["available"], "0.1.8");
  EXPECT_FALSE(shell.exit_code().has_value());
  EXPECT_TRUE(installed_shift_shortcuts()->taken(ShiftShortcut::StickyKeys));
  EXPECT_TRUE(installed_shift_shortcuts()->taken(ShiftShortcut::FilterKeys));
  wait_for_engine();
  EXPECT_TRUE(running());
  EXPECT_EQ(spawner->children().size(), 2u);
}

TEST_F(Updates, InstallingWithNothingOfferedChangesAndLogsNothing) {
  start_mirvel();
  const std::size_t events = count_events("update-changed");
  json::ordered_json info;
  auto lines = captured_log([&] { info = install(); });
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(count_events("update-changed"), events);
  EXPECT_EQ(info.dump(), R"({"enabled":true,"current":"0.1.7","available":null,"phase":"idle",)"
                         R"("checked":null,"failure":null,"verified":false})");
  EXPECT_EQ(answer_json(call("update_info")), info);
}

TEST_F(Updates, AChecksIsDueWithoutACheckAfterTheClockWentBackAndAfterADay) {
  start_mirvel();
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(24 * 20000);
  state().update.clock = [&now] { return now; };
  auto pass = [&](Clock::duration after_first) {
    now = Clock::time_point{} + std::chrono::hours(24 * 20000) + after_first;
    offer("0.1.7", key.sign(kInstaller, "version:0.1.7"));
    const std::size_t before = server.request_count();
    const bool checked = update_check_pass(state().update, app);
    EXPECT_EQ(server.request_count() - before, checked ? 1u : 0u);
    if (!checked) server.clear();  // the unused manifest
    return checked;
  };
  EXPECT_TRUE(pass(std::chrono::seconds(0)));
  EXPECT_FALSE(pass(std::chrono::hours(23) + std::chrono::minutes(59)));
  EXPECT_TRUE(pass(std::chrono::hours(24)));
  EXPECT_TRUE(pass(std::chrono::hours(23)));  // an hour back from the last check
  EXPECT_FALSE(pass(std::chrono::hours(23) + std::chrono::minutes(30)));
  EXPECT_EQ(answer_json(call("update_info"))["checked"],
            std::chrono::duration_cast<std::chrono::seconds>(
                (Clock::time_point{} + std::chrono::hours(24 * 20000 + 23)).time_since_epoch())
                .count());
}

TEST_F(Updates, EverySetterAnnouncesOnceWithTheSevenKeysAndRefreshesTheTrayOnce) {
  start_mirvel();
  shell.run_posted();
  UpdateMember& update = state().update;
  update::UpdateRelease release{"0.1.8", "u", "s", "", ""};
  const std::vector<std::pair<const char*, std::function<void()>>> setters = {
      {"checking", [&] { set_update_checking(update, app); }},
      {"available", [&] { set_update_available(update, app, release); }},
      {"check failure", [&] { set_update_check_failure(update, app); }},
      {"downloading", [&] { set_update_downloading(update, app); }},
      {"install failure",
       [&] {
         set_update_install_failure(update, app, {true, Error::message("x")});
       }},
      {"verified", [&] { set_update_verified(update, app, true); }},
  };
  for (const auto& [name, setter] : setters) {
    SCOPED_TRACE(name);
    const std::size_t events = count_events("update-changed");
    const std::size_t jobs = shell.pending_jobs();
    setter();
    auto payloads = events_named("update-changed");
    ASSERT_EQ(payloads.size(), events + 1);
    json::ordered_json info = json::ordered_json::parse(payloads.back());
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("enabled", "current", "available", "phase", "checked", "failure",
                                  "verified"));
    EXPECT_EQ(shell.pending_jobs(), jobs + 1);
    shell.run_posted();
  }
  // The tray names the offered version once the refresh ran.
  EXPECT_EQ(available_update_version(update), "0.1.8");
  auto menu = tray.menu();
  bool named = false;
  for (const auto& item : menu) named = named || item.id == "update";
  EXPECT_TRUE(named);
}

}  // namespace
}  // namespace mirvel::app::test
