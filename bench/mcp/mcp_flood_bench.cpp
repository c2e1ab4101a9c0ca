// Measures how the AI-client server serves normal requests while many peers hold idle
// connections to it and open a new one whenever one is dropped (the way anyone who can reach
// the port may try to keep it shut). Prints how many normal requests were answered, their
// latency, how often the idle connections were dropped and reopened, and the peak number of
// threads and memory of the process (server and peers together).
//
//   mcp_flood_bench [--idle N] [--seconds S] [--interval-ms I]
//
// Defaults: 200 idle peers, 20 seconds, a normal request every 100 ms (one at a time).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/mcp/http_server.h"
#include "core/mcp/oauth_state.h"
#include "idle_flood.h"

namespace {

using namespace mirvel;
using Clock = std::chrono::steady_clock;

using bench::die;

class NoMcp : public McpHandler {
 public:
  std::optional<std::string> handle(std::string_view) const override { return std::nullopt; }
};

// One normal request on a connection of its own: whether it was answered with 200.
bool answered(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  }
  ::close(fd);
  return answer.starts_with("HTTP/1.1 200 ");
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) n += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return n;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
  return samples[std::min(index == 0 ? 0 : index - 1, samples.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t idle = 200;
  double seconds = 20;
  int interval_ms = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--idle" && i + 1 < argc) {
      idle = static_cast<std::size_t>(std::atoi(argv[++i]));
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--interval-ms" && i + 1 < argc) {
      interval_ms = std::atoi(argv[++i]);
    } else {
      die("usage: mcp_flood_bench [--idle N] [--seconds S] [--interval-ms I]");
    }
  }

  OAuthOptions options;
  options.log = [](std::string_view) {};
  auto oauth = load_oauth_state(std::move(options));
  auto started = start_mcp_http(0, oauth, std::make_shared<NoMcp>());
  if (!started) die("start the server: " + started.error().chain_text());
  const std::uint16_t port = started->port();
  oauth->set_public_origin("http://127.0.0.1:" + std::to_string(port));
  const std::string request =
      "GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: " + started->local_address() +
      "\r\n\r\n";
  std::printf("serving on %s; %zu idle peers for %.0f s, a normal request every %d ms\n",
              started->local_address().c_str(), idle, seconds, interval_ms);

  std::vector<double> latencies;
  std::size_t asked = 0;
  std::size_t peak_threads = 0;
  std::size_t opened = 0;
  std::size_t dropped = 0;
  {
    mirvel::test::IdleFlood flood(port, idle);
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    auto next = Clock::now();
    while (Clock::now() < end) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(interval_ms);
      ++asked;
      const auto t = Clock::now();
      if (answered(port, request)) {
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      }
      peak_threads = std::max(peak_threads, thread_count());
    }
    opened = flood.opened();
    dropped = flood.dropped();
  }
  const auto slow = std::ranges::count_if(latencies, [](double ms) { return ms > 2000; });
  std::printf("normal requests: %zu asked, %zu answered, %zu unanswered, %td over 2 s\n", asked,
              latencies.size(), asked - latencies.size(), slow);
  std::printf("latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(latencies, 0.5),
              percentile(latencies, 0.99), percentile(latencies, 1.0));
  std::printf("idle connections: %zu opened, %zu dropped by the server\n", opened, dropped);
  std::printf("process: peak %zu threads, peak resident memory %.1f MiB\n", peak_threads,
              bench::memory_mib("VmHWM"));
  return 0;
}
