// A whole application on the in-process shell, tray and keyring, in a temporary data
// folder: what the application tests start from.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/app_state.h"
#include "app/setup.h"
#include "core/i18n.h"
#include "core/mcp/http_server.h"
#include "core/mcp/oauth_state.h"
#include "core/runtime/runtime.h"
#include "core/secret.h"
#include "core/settings.h"
#include "secret/fake_secret_store.h"
#include "shell/fake_shell.h"
#include "tray/fake_tray.h"
#include "unit/test_support.h"

namespace mirvel::app::test {

// The windows of the configuration: the main window made by setup, the overlay at start.
inline platform::ShellConfig test_shell_config() {
  platform::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Mirvel";
  main.size = {920, 680};
  main.visible = false;
  platform::WindowConfig overlay;
  overlay.label = "overlay";
  overlay.page = "overlay.html";
  overlay.visible = false;
  overlay.focus = false;
  overlay.create_at_start = true;
  platform::ShellConfig config;
  config.identifier = "com.tallowmere.app";
  config.windows = {main, overlay};
  return config;
}

// The messages of captured log lines, without their time stamps.
inline std::vector<std::string> log_messages(const std::string& captured) {
  std::vector<std::string> out;
  static const std::regex line("\\[[0-9]+\\] ([^\n]*)\n");
  for (std::sregex_iterator it(captured.begin(), captured.end(), line), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Polls the condition until it holds or a generous bound is over; true when it held.
inline bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A "/mcp" handler that never answers, for listeners that only hold a port.
class NullMcpHandler : public McpHandler {
 public:
  std::optional<std::string> handle(std::string_view) const override { return std::nullopt; }
};

// A port nothing listens on right now.
inline std::uint16_t free_port() {
  auto probe = start_mcp_http(0, load_oauth_state({}), std::make_shared<NullMcpHandler>());
  EXPECT_TRUE(probe);
  return probe ? probe->port() : 0;
}

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() : shell(test_shell_config()), runtime(runtime::Runtime::Options{2, 2}) {
    secrets = std::make_shared<platform::FakeSecretStore>();
    set_secret_store(secrets);
    set_current_language(Language::English);
    app = std::make_shared<App>(shell, runtime);
  }

  ~AppFixture() override {
    // Tasks end before the shell and the state they use go.
    runtime.shutdown();
    set_secret_store(nullptr);
    set_current_language(Language::English);
  }

  std::filesystem::path data_dir() const { return temp / "data"; }

  // What setup gets; fixtures that need more desktop pieces add to it.
  virtual SetupOptions options() {
    SetupOptions o;
    o.data_dir = [dir = data_dir()] { return std::optional<std::filesystem::path>(dir); };
    o.tray_factory = tray.factory();
    o.tray_icon_png = "PNG";
    return o;
  }

  void save_key(std::string_view entry, std::string_view value) {
    ASSERT_EQ(secrets->write(kSecretService, entry, value).status, platform::SecretStatus::Ok);
  }

  void write_settings_file(const Settings& settings) {
    std::filesystem::create_directories(data_dir());
    ASSERT_TRUE(save_settings_file(settings, data_dir() / "settings.json"));
  }

  // Runs setup inside the fake event loop and asserts that it succeeded.
  void start() {
    std::optional<Result<void>> outcome;
    shell.run([&] { outcome = setup(app, options()); });
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(*outcome) << outcome->error().chain_text();
    ASSERT_NE(app->state(), nullptr);
  }

  AppState& state() { return *app->state(); }

  std::vector<std::string> events_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : shell.emitted()) {
      if (e.event == name) out.push_back(e.payload);
    }
    return out;
  }

  mirvel::test::TempDir temp;
  platform::fake::FakeShell shell;
  runtime::Runtime runtime;
  platform::fake::FakeTrayHost tray;
  std::shared_ptr<platform::FakeSecretStore> secrets;
  AppHandle app;
};

}  // namespace mirvel::app::test
