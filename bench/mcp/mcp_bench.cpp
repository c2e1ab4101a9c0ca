// Drives the AI-client server the way AI clients do: N concurrent clients, each posting
// tools/call requests over loopback (one connection per request, as the server closes
// every connection after its answer), against a store of many dictations. Prints requests
// per second and the median and 99th-percentile latency per tool and client count.
//
//   mcp_bench [--entries N] [--clients C[,C...]] [--seconds S] [--dir FOLDER] [--keep]
//
// Defaults: 100000 dictations, 1,4,16,32 clients, 2 seconds per run, the system's
// temporary folder (the store is removed afterwards unless --keep is given).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/mcp/http_server.h"
#include "core/mcp/oauth_state.h"
#include "core/mcp/rpc.h"
#include "core/secret.h"
#include "core/store/entries.h"
#include "core/store/projects.h"
#include "core/store/store.h"

namespace {

using namespace mirvel;
using Clock = std::chrono::steady_clock;

// Prints the reason on standard error and ends the program with status 1, so every failed setup
// step stops the benchmark before anything is measured.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result, or ends the program with the step's name followed by the error's chain text
// (for example "open the store: ...").
template <class T>
T must(Result<T> result, const std::string& what) {
  if (!result) die(what + ": " + result.error().chain_text());
  return std::move(*result);
}
void must(Result<void> result, const std::string& what) {
  if (!result) die(what + ": " + result.error().chain_text());
}

// A mix of English and Greek words, so the texts hold multi-byte UTF-8 and the query call in main
// can match words of both languages.
const char* kWords[] = {"the",     "meeting", "budget",   "client",    "report", "tomorrow",
                        "review",  "design",  "email",    "project",   "draft",  "release",
                        "summary", "notes",   "Καλημέρα", "συνάντηση", "αύριο",  "πελάτης",
                        "αναφορά", "ομάδα",   "σχέδιο",   "idea",      "call",   "team"};

// Builds the store that is measured, shared because both the handler and main hold it; any earlier
// file at the path is removed first, so each run starts from an empty store.
std::shared_ptr<Store> build_store(const std::filesystem::path& file, int n) {
  std::filesystem::remove(file);
  auto store = std::make_shared<Store>(must(open_store(file.string()), "open the store"));
  std::vector<std::int64_t> projects;
  for (const char* name : {"Work", "Home", "Thesis", "Κείμενα", "Clients", "Ideas"}) {
    projects.push_back(must(create_project(*store, name, "#336699"), "create a project"));
  }
  // A fixed seed gives the same texts on every run, so figures from different runs compare.
  std::mt19937_64 random(20240601);
  std::uniform_int_distribution<int> length(5, 60);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Three years in milliseconds: 3 × 365 × 86400000 = 94608000000.
  const std::int64_t span = 3LL * 365 * 86400000;
  const auto start = Clock::now();
  // One transaction around all inserts, so they are committed together at the end.
  must(store->lock().connection().exec("BEGIN"), "begin");
  for (int i = 0; i < n; ++i) {
    NewEntry e;
    const int words = length(random);
    for (int w = 0; w < words; ++w) {
      if (w > 0) e.text += ' ';
      e.text += kWords[word(random)];
    }
    e.raw_text = e.text;
    e.app = i % 3 == 0 ? "firefox" : "code";
    e.window_title = "window";
    e.model = "gpt-4o-transcribe";
    e.duration_ms = 400 * words;
    // Two of every five entries get a project, picked by i over the six projects: i = 0 goes to
    // the first, i = 6 back to the first, and i = 2, 3 or 4 to none.
    if (i % 5 < 2) e.project_id = projects[static_cast<std::size_t>(i) % projects.size()];
    // Entry i is stamped now - span + span × i / n, which spreads the dictations evenly over the
    // last three years; with n = 100000 they are about 946080 ms (some 16 minutes) apart. When n
    // is 0 the loop does not run, so there is no division.
    must(insert_entry(*store, e, now - span + span * i / n), "insert");
  }
  must(store->lock().connection().exec("COMMIT"), "commit");
  std::printf("store of %d dictations built in %.1f s\n", n,
              std::chrono::duration<double>(Clock::now() - start).count());
  return store;
}

// One request on a fresh connection; the answer's size, or -1 on failure.
long post(std::uint16_t port, const std::string& request) {
  // A new socket for each request, because the server closes every connection after its answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  long got = -1;
  // A partial send counts as a failure. The answer is read until the server closes the connection,
  // so its size is that of the whole response.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    std::string answer;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
    // Only an HTTP 200 whose tool result reports isError false counts as success; a tool error
    // inside a 200 is a failure.
    if (answer.starts_with("HTTP/1.1 200 ") &&
        answer.find("\"isError\":false") != std::string::npos) {
      got = static_cast<long>(answer.size());
    }
  }
  ::close(fd);
  return got;
}

// Nearest-rank percentile: it sorts the samples in place and takes index ceil(p × n) - 1. For
// example, 200 samples at p = 0.99 give ceil(198) - 1 = 197.
double percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t index = static_cast<std::size_t>(std::ceil(p * samples.size())) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

void run(std::uint16_t port, const std::string& token, const char* label, const std::string& call,
         int clients, double seconds) {
  // One request text is built once and shared by all client threads; its Content-Length is the
  // byte size of the call.
  const std::string request =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAuthorization: Bearer " + token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(call.size()) +
      "\r\n\r\n" + call;
  // Each client writes only its own latency vector, so no lock is needed. Failures and bytes are
  // shared, so they are atomic.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<long> failures{0};
  std::atomic<long> bytes{0};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<std::size_t>(c)];
      // A request started just before the deadline can finish after it, so elapsed is measured
      // only after all threads have joined.
      while (Clock::now() < end) {
        const auto t = Clock::now();
        const long size = post(port, request);
        if (size < 0) {
          ++failures;
          continue;
        }
        bytes += size;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  const double count = static_cast<double>(all.size());
  // Requests per second count only successful answers. KB per answer averages over those same
  // answers, and the failure note is added only when some failed.
  std::printf("%-30s %3d clients  %8.0f req/s  p50 %7.2f ms  p99 %7.2f ms  %7.1f KB/answer%s\n",
              label, clients, count / elapsed, percentile(all, 0.5), percentile(all, 0.99),
              count > 0 ? static_cast<double>(bytes.load()) / count / 1024 : 0.0,
              failures ? ("  (" + std::to_string(failures.load()) + " failed)").c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  int entries = 100000;
  std::vector<int> client_counts = {1, 4, 16, 32};
  double seconds = 2;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--entries" && i + 1 < argc) {
      entries = std::atoi(argv[++i]);
    } else if (arg == "--clients" && i + 1 < argc) {
      client_counts.clear();
      std::string list = argv[++i];
      // Splits the list at commas and takes the piece after the last comma too, because the loop
      // runs up to p = size; "1,8" gives {1, 8}.
      for (std::size_t p = 0; p <= list.size();) {
        const std::size_t comma = std::min(list.find(',', p), list.size());
        client_counts.push_back(std::atoi(list.substr(p, comma - p).c_str()));
        p = comma + 1;
      }
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--keep") {
      keep = true;
    } else {
      die("usage: mcp_bench [--entries N] [--clients C[,C...]] [--seconds S] [--dir FOLDER] "
          "[--keep]");
    }
  }

  // The process id in the file name keeps runs that start at the same time from sharing a store.
  const std::filesystem::path file = dir / ("mcp_bench_" + std::to_string(::getpid()) + ".db");
  std::shared_ptr<Store> store = build_store(file, entries);

  // The server's OAuth state gets an approved client "bench" and the SHA-256 of a random token, so
  // requests that carry that token as a Bearer header are accepted. The lock guard is released at
  // the end of the block, before the server starts.
  const std::string token = must(random_token_hex(), "token");
  OAuthOptions options;
  options.log = [](std::string_view) {};
  auto oauth = load_oauth_state(std::move(options));
  {
    auto guard = oauth->lock();
    Client client;
    client.id = "bench";
    client.approved = 1;
    guard->saved.clients.push_back(client);
    add_access_token(guard.inner(), sha256_hex(token), "bench", oauth->now());
  }
  auto handler = std::make_shared<StoreMcpHandler>(store, nullptr);
  // Port 0 lets the system choose a free port, which run reads back through server.port().
  McpHttpServer server = must(start_mcp_http(0, oauth, handler), "start the server");
  std::printf("serving on %s, %u hardware threads\n\n", server.local_address().c_str(),
              std::thread::hardware_concurrency());

  const struct {
    const char* label;
    std::string call;
  } calls[] = {
      {"get_transcripts (page of 50)",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_transcripts",)"
       R"("arguments":{}}})"},
      {"get_transcripts (query, 20)",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_transcripts",)"
       R"("arguments":{"query":"budget αύριο","limit":20}}})"},
      {"list_projects",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_projects"}})"},
  };
  // Runs each call once for every client count, with a blank line between tools.
  for (const auto& call : calls) {
    for (int clients : client_counts)
      run(server.port(), token, call.label, call.call, clients, seconds);
    std::printf("\n");
  }
  if (keep) {
    std::printf("kept %s\n", file.c_str());
  } else {
    std::filesystem::remove(file);
  }
  return 0;
}
