// A writer killed in the middle of a long series of writes: the file still opens, passes
// SQLite's own check, and holds every write the writer saw committed.
#include <csignal>
#include <set>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/store/usage.h"
#include "store_fixture.h"

namespace mirvel::test {
namespace {

// The child: stores dictations with their usage rows, as the dictation pipeline does, and
// reports each entry id through the pipe once all three writes have returned.
[[noreturn]] void write_until_killed(const std::string& path, int report_fd) {
  auto store = open_store(path);
  if (!store) ::_exit(2);
  // Long texts, so that the write-ahead log fills and gets checkpointed along the way.
  const std::string text = std::string(24000, 'a') + " Καλημέρα κόσμε";
  for (std::int64_t i = 0; i < 100000; ++i) {
    auto usage = record_usage(
        *store, UsageRow{UsageKind::Stt, "openai", "whisper-1", 1000, 0, 0, 6, std::nullopt},
        1700000000000 + i);
    if (!usage) ::_exit(3);
    auto id = insert_entry(*store, new_entry(text + std::to_string(i)), 1700000000000 + i);
    if (!id) ::_exit(4);
    if (!link_usage_to_entry(*store, std::vector<std::int64_t>{*usage}, *id)) ::_exit(5);
    const std::int64_t reported = *id;
    if (::write(report_fd, &reported, sizeof reported) != sizeof reported) ::_exit(6);
  }
  ::_exit(0);
}

// Runs a writer, kills it after `kill_after` reports, and returns every id it reported.
std::vector<std::int64_t> run_and_kill(const std::string& path, std::size_t kill_after) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    write_until_killed(path, fds[1]);
  }
  ::close(fds[1]);
  std::vector<std::int64_t> reported;
  bool killed = false;
  std::int64_t id;
  // Reports that were written before the kill still arrive; the pipe ends when the child
  // is gone.
  while (::read(fds[0], &id, sizeof id) == sizeof id) {
    reported.push_back(id);
    if (!killed && reported.size() >= kill_after) {
      ::kill(child, SIGKILL);
      killed = true;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the writer ended on its own with status " << status;
  return reported;
}

TEST(StoreDurability, KilledWriterLosesNothingCommitted) {
  TempDir dir;
  const std::string path = (dir / "voice.db").string();
  std::vector<std::int64_t> committed;
  // The second round starts on the file the first kill left behind, log and all.
  for (std::size_t kill_after : {60u, 25u}) {
    auto round = run_and_kill(path, kill_after);
    ASSERT_GE(round.size(), kill_after);
    committed.insert(committed.end(), round.begin(), round.end());

    auto connection = sqlite::Connection::open(path);
    ASSERT_TRUE(connection) << connection.error().chain_text();
    auto check = connection->prepare("PRAGMA quick_check");
    ASSERT_TRUE(check && *check->step());
    EXPECT_EQ(*check->get_text(0), "ok");
  }

  auto store = open_store(path);
  ASSERT_TRUE(store) << store.error().chain_text();
  auto lock = store->lock();
  std::set<std::int64_t> stored;
  {
    auto st = lock.connection().prepare(
        "SELECT e.id FROM entries e JOIN usage u ON u.entry_id = e.id WHERE e.words = 3");
    ASSERT_TRUE(st);
    while (*st->step()) stored.insert(*st->get_int(0));
  }
  for (std::int64_t id : committed) EXPECT_TRUE(stored.count(id)) << "entry " << id << " lost";
  EXPECT_GE(stored.size(), committed.size());
}

}  // namespace
}  // namespace mirvel::test
