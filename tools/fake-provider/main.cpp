// fake-provider: the providers' stand-in as a program, for manual runs and end-to-end
// tests. It prints "fake-provider listening on http://127.0.0.1:{port}" once it listens
// and serves until SIGINT or SIGTERM. Scripted replies are POSTed to /_fake/replies (one
// reply object or a list: status, reason, content_type, headers, body, delay_ms,
// body_delay_ms, cut "none" / "before_reply" / "mid_body", path); the recorded requests
// are read from GET /_fake/requests; POST /_fake/reset forgets both.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_provider.h"

int main(int argc, char** argv) {
  unsigned long port = 0;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || port > 65535) {
        std::fprintf(stderr, "fake-provider: invalid port\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--quiet") == 0) {
      quiet = true;
    } else {
      std::fprintf(stderr, "usage: fake-provider [--port N] [--quiet]\n");
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  mirvel::fake::FakeProvider server;
  server.set_echo(!quiet);
  std::string error = server.start(static_cast<std::uint16_t>(port));
  if (!error.empty()) {
    std::fprintf(stderr, "fake-provider: %s\n", error.c_str());
    return 1;
  }
  std::printf("fake-provider listening on %s\n", server.base_url().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  server.stop();
  return 0;
}
