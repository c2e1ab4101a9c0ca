// A running AI-client server on a port the system chooses, with a scriptable protocol
// handler, one approved client and a live access token, for tests that talk to it over
// real sockets.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/mcp/http_server.h"
#include "core/mcp/mcp_handler.h"
#include "core/mcp/oauth_state.h"
#include "raw_client.h"
#include "unit/test_support.h"

namespace mirvel::test {

// Answers with what `respond` says; by default echoes the body. Records every body.
class FakeMcpHandler : public McpHandler {
 public:
  std::function<std::optional<std::string>(std::string_view)> respond;

  std::optional<std::string> handle(std::string_view body) const override {
    {
      std::lock_guard lock(mutex_);
      bodies_.emplace_back(body);
    }
    if (respond) return respond(body);
    return std::string(body);
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> bodies_;
};

class ServerFixture : public ::testing::Test {
 protected:
  static constexpr const char* kToken =
      "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  static constexpr const char* kClientId = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";

  void SetUp() override {
    OAuthOptions options;
    options.store_path = dir / "mcp-oauth.json";
    options.clock = [this] { return now.load(); };
    options.log = [](std::string_view) {};
    oauth = load_oauth_state(std::move(options));
    auto guard = oauth->lock();
    Client client;
    client.id = kClientId;
    client.name = "Test client";
    client.redirect_uris = {"http://127.0.0.1:1234/callback"};
    client.created = 1;
    client.approved = 2;
    guard->saved.clients.push_back(client);
    add_access_token(guard.inner(), sha256_hex(kToken), kClientId, now.load());
  }

  void TearDown() override {
    wait_idle();
    server.reset();
  }

  void start(McpServerOptions options = {}) {
    auto started = start_mcp_http(0, oauth, handler, options);
    ASSERT_TRUE(started) << started.error().chain_text();
    server.emplace(std::move(*started));
    port = server->port();
    oauth->set_public_origin("http://127.0.0.1:" + std::to_string(port));
  }

  // Waits (bounded) until every connection thread has finished.
  void wait_idle() {
    if (!server) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server->open_connections() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(server->open_connections(), 0u);
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  std::string auth() const { return std::string("Authorization: Bearer ") + kToken + "\r\n"; }

  // A POST to /mcp with the token; `headers` are extra header lines (each ending in CR LF).
  std::string post_mcp(std::string_view body, std::string_view headers = "") const {
    return "POST /mcp HTTP/1.1\r\n" + host() + auth() + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  TempDir dir;
  std::atomic<std::uint64_t> now{1'800'000'000};
  std::shared_ptr<OAuthState> oauth;
  std::shared_ptr<FakeMcpHandler> handler = std::make_shared<FakeMcpHandler>();
  std::optional<McpHttpServer> server;
  std::uint16_t port = 0;
};

}  // namespace mirvel::test
