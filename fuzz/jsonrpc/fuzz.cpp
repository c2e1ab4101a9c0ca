// The JSON-RPC handler of "/mcp" with its four tools over a small store: the input is one
// message body as a client posts it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/mcp/rpc.h"
#include "core/store/entries.h"
#include "core/store/projects.h"
#include "core/store/store.h"

namespace {

using namespace mirvel;

std::shared_ptr<Store> seeded_store;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cannot seed the store: %s\n", what);
    std::abort();
  }
}

// Two projects and dictations on three days (2024-01-10 to 2024-01-12), some without a
// project.
void seed(const Store& store) {
  auto work = create_project(store, "Work", "#123456");
  auto home = create_project(store, "Σπίτι", "#654321");
  must(work && home, "projects");
  const std::int64_t day = 86'400'000;
  const std::int64_t start = 1'704'880'800'000;  // 2024-01-10 10:00 UTC
  for (int i = 0; i < 9; ++i) {
    NewEntry entry;
    entry.text = "dictation " + std::to_string(i) + " καλημέρα";
    entry.raw_text = entry.text;
    entry.app = i % 2 ? "editor" : "terminal";
    entry.window_title = "title";
    entry.model = "model";
    entry.duration_ms = 1000 + i;
    if (i % 3 == 1) entry.project_id = *work;
    if (i % 3 == 2) entry.project_id = *home;
    must(static_cast<bool>(insert_entry(store, entry, start + (i / 3) * day + i * 60'000)),
         "entries");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "Europe/Athens", 1);
  char folder[] = "/tmp/mirvel-fuzz-XXXXXX";
  must(::mkdtemp(folder) != nullptr, "temporary folder");
  const std::string path = std::string(folder) + "/voice.db";
  auto store = open_store(path);
  must(static_cast<bool>(store), "open");
  seeded_store = std::make_shared<Store>(std::move(*store));
  seed(*seeded_store);
  // The open store keeps its file; the folder's name is gone when the process ends.
  std::filesystem::remove_all(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  McpContext context{*seeded_store, [](const SummaryArguments& arguments) {
                       return Result<nlohmann::json>(
                           nlohmann::json{{"day", arguments.day}, {"summary", "A day of work."}});
                     }};
  (void)handle_mcp_request(body, context);
  // The same message when no summary can be had.
  McpContext without_summaries{*seeded_store, nullptr};
  (void)handle_mcp_request(body, without_summaries);
  return 0;
}
