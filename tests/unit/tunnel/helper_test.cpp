// The real ngrok client: the Node.js helper with the pinned @ngrok/ngrok package, started
// as a child. Only its failure paths run here, and no traffic leaves the machine: the
// service address is a loopback port where nothing listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/tunnel/reasons.h"
#include "core/tunnel/tunnel.h"
#include "mirvel/platform/ngrok.h"
#include "unit/test_support.h"

namespace mirvel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "2helperTESTtokenWhichMustNeverBeLogged_abc";

// A loopback port that refuses connections: bound by the system, then closed again.
std::uint16_t closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts a tunnel with the real client and waits for its first reported state.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v node >/dev/null 2>&1") != 0) {
      FAIL() << "node is missing (Debian package nodejs)";
    }
    options.helper_dir = MIRVEL_TUNNEL_HELPER_DIR;
    options.log_file = dir / "ngrok-helper.log";
    options.server_address = "127.0.0.1:" + std::to_string(closed_loopback_port());
  }

  TunnelState first_state() {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<TunnelState> first;
    {
      Tunnel tunnel = start_tunnel_thread(
          kToken, 4567,
          [&](const TunnelState& state) {
            std::lock_guard lock(mutex);
            if (!first) first = state;
            changed.notify_all();
          },
          TunnelDependencies{platform::node_ngrok_client_factory(options), nullptr});
      std::unique_lock lock(mutex);
      // Node starts slowly on a loaded machine; the bound only catches a hang.
      EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return first.has_value(); }));
    }  // released: the helper is ended
    std::lock_guard lock(mutex);
    return first.value_or(TunnelConnecting{});
  }

  test::TempDir dir;
  platform::NodeNgrokOptions options;
};

TEST_F(HelperTest, AServiceThatCannotBeReachedIsTheOfflineReason) {
  ASSERT_TRUE(std::filesystem::exists(options.helper_dir / "node_modules/@ngrok/ngrok"))
      << "the helper's npm package is missing: run scripts/setup";
  const TunnelState state = first_state();
  ASSERT_TRUE(std::holds_alternative<TunnelFailed>(state));
  const auto& failed = std::get<TunnelFailed>(state);
  EXPECT_TRUE(failed.retrying);
  EXPECT_EQ(tunnel_error_key(failed.error, Language::English),
            "Could not reach ngrok. Check the internet connection; Mirvel keeps trying.")
      << failed.error;
  EXPECT_EQ(read_file(options.log_file).find(kToken), std::string::npos);
}

TEST_F(HelperTest, AMissingPackageIsAStartFailure) {
  // The helper alone, without its node_modules.
  std::filesystem::copy_file(options.helper_dir / platform::kNgrokHelperScript,
                             dir / platform::kNgrokHelperScript);
  options.helper_dir = dir.path();
  const TunnelState state = first_state();
  ASSERT_TRUE(std::holds_alternative<TunnelStartFailed>(state));
  const auto& failed = std::get<TunnelStartFailed>(state);
  EXPECT_FALSE(failed.retrying);
  EXPECT_NE(failed.detail.find("cannot load @ngrok/ngrok"), std::string::npos) << failed.detail;
  EXPECT_NE(failed.detail.find("scripts/setup"), std::string::npos) << failed.detail;
}

TEST_F(HelperTest, MissingNodeOrHelperIsAStartFailure) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::filesystem::create_directories(dir / "no-programs");
  struct Case {
    std::filesystem::path node;
    std::filesystem::path helper_dir;
    std::string path;  // PATH while the client starts
    std::string detail;
  };
  const Case cases[] = {
      {dir / "no-node", MIRVEL_TUNNEL_HELPER_DIR, path,
       "Node.js was not found at " + (dir / "no-node").string()},
      {{},
       MIRVEL_TUNNEL_HELPER_DIR,
       (dir / "no-programs").string(),
       std::string(platform::kNodeNotFoundText)},
      {{},
       dir / "empty",
       path,
       "the ngrok helper is missing: " + (dir / "empty" / platform::kNgrokHelperScript).string()},
  };
  for (const auto& c : cases) {
    options.node = c.node;
    options.helper_dir = c.helper_dir;
    ::setenv("PATH", c.path.c_str(), 1);
    const TunnelState state = first_state();
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(state, TunnelState(TunnelStartFailed{c.detail, false}));
  }
}

}  // namespace
}  // namespace mirvel
