// Measures the memory an update download takes while a server misbehaves: one announces an
// installer of 10 GiB, another sends zeros without announcing a length. For each it prints
// the peak resident memory above the idle process (the download's own buffers, and nothing
// of the body should stay in memory), how much the server sent, what the updater said and
// how long it took. The download limit is the program's (256 MiB) unless --limit-mib says
// otherwise.
//
//   update_download_bench [--limit-mib N] [--dir FOLDER]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/update/updater.h"
#include "zero_server.h"

namespace {

using namespace mirvel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
  update::UpdaterSettings settings;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--limit-mib" && i + 1 < argc) {
      settings.max_download_bytes = std::strtoull(argv[++i], nullptr, 10) << 20;
    } else if (arg == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else {
      bench::die("usage: update_download_bench [--limit-mib N] [--dir FOLDER]");
    }
  }
  settings.endpoint = "http://127.0.0.1:9/latest.json";
  settings.current_version = "0.1.7";
  auto updater = update::Updater::create(settings);
  if (!updater) bench::die("no updater", updater.error().error);
  const fs::path folder = base / ("mirvel-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path destination = folder / "mirvel-0.1.8-installer";

  struct Case {
    const char* name;
    std::optional<std::uint64_t> announced;
  };
  const std::vector<Case> cases = {
      {"10 GiB announced", std::uint64_t{10} << 30},
      {"zeros without a length", std::nullopt},
  };
  std::printf("download limit: %llu MiB\n",
              static_cast<unsigned long long>(settings.max_download_bytes >> 20));
  for (const Case& c : cases) {
    // The server may send a little more than the limit before it sees the client go.
    update::test::ZeroServer server(c.announced, settings.max_download_bytes + (64u << 20));
    if (!server.listening()) bench::die("the server could not listen");
    if (!bench::reset_peak_memory()) bench::die("the peak memory cannot be reset");
    const double idle = bench::memory_mib("VmRSS");
    const auto start = Clock::now();
    auto done =
        updater->download(update::UpdateRelease{"0.1.8", server.url(), "", "", ""}, destination);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double above = bench::memory_mib("VmHWM") - idle;
    std::printf("%s: peak %.1f MiB above idle (%.1f MiB); the server sent %.1f MiB in %.2f s; %s\n",
                c.name, above, idle, static_cast<double>(server.sent()) / (1 << 20), seconds,
                done ? "downloaded" : done.error().error.chain_text().c_str());
    std::printf("%s: within 64 MiB above idle: %s; files left: %zu\n", c.name,
                above < 64 ? "yes" : "no",
                static_cast<std::size_t>(
                    std::distance(fs::directory_iterator(folder), fs::directory_iterator())));
  }
  fs::remove_all(folder);
  return 0;
}
