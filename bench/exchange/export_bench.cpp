// Prints the time and the peak memory of exporting a large history: a store of N synthetic
// dictations (texts of realistic length, some in projects, a day summary for each of a
// thousand days) is built, then exported by a fresh process of this program, so that the
// peak resident size it reports (getrusage) is the export's alone.
//
//   export_bench [N] [--dir FOLDER] [--keep] [--reuse]
//
// Without N it builds 1000000 dictations. The files go to FOLDER (default: the system's
// temporary folder) and are removed afterwards unless --keep is given; --reuse exports a
// store kept by an earlier run instead of building it again (and keeps it).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/exchange/export.h"
#include "core/store/entries.h"
#include "core/store/projects.h"
#include "core/store/store.h"
#include "core/store/summaries.h"

namespace {

using namespace mirvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::must;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident size of this process in MiB (Linux reports kilobytes).
double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A dictation of about 40 words from a small vocabulary in English and Greek, now and then
// with a comma or a quotation mark that the CSV has to quote.
std::string dictation_text(std::mt19937_64& random) {
  static const char* words[] = {"the",      "meeting", "budget",   "client",    "report",
                                "review",   "design",  "deadline", "\"draft\"", "team,",
                                "Καλημέρα", "αύριο",   "πελάτης",  "αναφορά",   "σχέδιο"};
  std::uniform_int_distribution<int> count(10, 70);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  std::string out;
  for (int i = count(random); i > 0; --i) {
    if (!out.empty()) out += ' ';
    out += words[pick(random)];
  }
  return out;
}

void build_store(const fs::path& file, std::int64_t n) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  Store store = must(open_store(file.string()), "open");
  std::vector<std::int64_t> projects;
  for (const char* name : {"Work", "Home", "Κείμενα"}) {
    projects.push_back(must(create_project(store, name, "#336699"), "create project"));
  }
  std::mt19937_64 random(20261214);
  const std::int64_t day_ms = 86400000;
  const std::int64_t first = 1'700'000'000'000;
  const std::int64_t step = 1000 * day_ms / std::max<std::int64_t>(n, 1);
  const auto start = Clock::now();
  must(store.lock().connection().exec("BEGIN"), "begin");
  for (std::int64_t i = 0; i < n; ++i) {
    NewEntry e;
    e.text = dictation_text(random);
    e.raw_text = e.text;
    e.app = i % 3 == 0 ? "firefox" : "code";
    e.window_title = e.app + " - document " + std::to_string(i % 97);
    e.model = "gpt-4o-transcribe";
    e.duration_ms = 400 * count_words(e.text) + 1500;
    e.inserted = i % 10 != 0;
    if (i % 5 < 2) e.project_id = projects[static_cast<std::size_t>(i) % projects.size()];
    must(insert_entry(store, e, first + i * step), "insert");
  }
  must(store.lock().connection().exec("COMMIT"), "commit");
  for (int day = 0; day < 1000; ++day) {
    // Distinct days of the form YYYY-MM-DD (28 to a month).
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2023 + day / 336, 1 + day / 28 % 12,
                  1 + day % 28);
    must(upsert_summary(store, std::nullopt, date, dictation_text(random), "gpt-6-luna", "prompt",
                        "hash"),
         "summary");
  }
  std::printf("  built %lld dictations in %.1f s\n", static_cast<long long>(n),
              seconds_since(start));
}

// The child: exports the store and prints what it took.
int export_only(const fs::path& file, const fs::path& folder) {
  Store store = must(open_store(file.string()), "open");
  const fs::path destination = folder / "export-bench.zip";
  fs::remove(destination);
  const auto start = Clock::now();
  ExportResult result = must(export_all(store, destination, "bench"), "export");
  const double seconds = seconds_since(start);
  std::printf("  exported %llu dictations, %llu summaries: %.1f MB archive\n",
              static_cast<unsigned long long>(result.transcripts),
              static_cast<unsigned long long>(result.summaries), result.bytes / 1e6);
  std::printf("  export time %.1f s, peak memory %.1f MiB\n", seconds, peak_mib());
  fs::remove(destination);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--export-only") return export_only(argv[2], argv[3]);
  const bench::StoreArgs args = bench::parse_store_args(argc, argv);
  const std::int64_t n = args.sizes.empty() ? 1'000'000 : args.sizes.front();
  const fs::path file = args.folder / ("export-bench-" + std::to_string(n) + ".db");
  std::printf("N = %lld\n", static_cast<long long>(n));
  if (args.reuse && fs::exists(file)) {
    std::printf("  reusing %s\n", file.c_str());
  } else {
    build_store(file, n);
  }
  std::error_code ec;
  std::printf("  history %.1f MB\n", static_cast<double>(fs::file_size(file, ec)) / 1e6);
  std::fflush(stdout);

  // A fresh process, so that the building above does not count in its peak memory.
  const pid_t child = fork();
  if (child == 0) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    execl(self.c_str(), self.c_str(), "--export-only", file.c_str(), args.folder.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!args.keep) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
