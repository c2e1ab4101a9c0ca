// Opening voice.db: the schema of a new file, the migration of older files with their
// backfills, files of a newer version, failed steps, and the local-time functions.
#include <cstdio>
#include <ctime>

#include "core/store/sqlite.h"
#include "store_fixture.h"

namespace mirvel::test {
namespace {

constexpr const char* kBaseSchema =
    "CREATE TABLE entries (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER NOT NULL, "
    "text TEXT NOT NULL, raw_text TEXT NOT NULL, app TEXT NOT NULL DEFAULT '', window_title TEXT "
    "NOT NULL DEFAULT '', inserted INTEGER NOT NULL, duration_ms INTEGER NOT NULL DEFAULT 0, "
    "model TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX idx_entries_created ON entries(created_at DESC);";

// Runs SQL on a plain connection of our own, outside any store.
void raw_exec(const std::string& path, const std::string& sql) {
  auto c = sqlite::Connection::open(path);
  ASSERT_TRUE(c) << c.error().chain_text();
  auto done = c->exec(sql.c_str());
  ASSERT_TRUE(done) << done.error().chain_text();
}

std::int64_t raw_int(const std::string& path, const std::string& sql) {
  auto c = sqlite::Connection::open(path);
  EXPECT_TRUE(c);
  auto st = c->prepare(sql);
  EXPECT_TRUE(st) << st.error().chain_text();
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return *st->get_int(0);
}

std::string raw_schema(const std::string& path) {
  auto c = sqlite::Connection::open(path);
  EXPECT_TRUE(c);
  auto st = c->prepare(
      "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
      "ORDER BY name");
  std::string out;
  while (*st->step()) out += *st->get_text(0) + "\n";
  return out;
}

// A version-0 file: the base table with rows written before projects, search and usage.
void make_version0(const std::string& path) {
  raw_exec(path, kBaseSchema);
  const std::int64_t after_midnight = local_ms(2024, 3, 10, 0, 30);  // still March 9 in UTC
  raw_exec(path,
           "INSERT INTO entries (created_at, text, raw_text, app, inserted, duration_ms, model) "
           "VALUES (" +
               std::to_string(after_midnight) +
               ", 'Καλημέρα ΚΟΣΜΕ', 'raw', 'editor', 1, 1800000, 'whisper-1'),"
               "(" +
               std::to_string(local_ms(2024, 3, 11)) +
               ", '  three  little words ', 'raw', '', 0, 5000, ''),"
               "(" +
               std::to_string(local_ms(2024, 3, 11, 13)) +
               ", 'tokens', 'raw', '', 0, 7000, 'gpt-6-sol'),"
               "(" +
               std::to_string(local_ms(2024, 3, 12)) +
               ", 'grok', 'raw', '', 0, 1000, 'grok-voice-transcribe-2.0');");
}

TEST(StoreSchema, NewFileHasTheCurrentSchema) {
  TempDir dir;
  const std::string path = (dir / "voice.db").string();
  {
    auto store = open_store(path);
    ASSERT_TRUE(store) << store.error().chain_text();
  }
  EXPECT_EQ(raw_int(path, "PRAGMA user_version"), 3);
  EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM usage"), 0);

#ifdef MIRVEL_SQLITE3_CLI
  // What the command-line tool shows of the file.
  const std::string command = std::string(MIRVEL_SQLITE3_CLI) + " '" + path +
                              "' \"SELECT type, name FROM sqlite_master WHERE name NOT LIKE "
                              "'sqlite_%' ORDER BY type, name; PRAGMA journal_mode;\"";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string shown;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) shown += buffer;
  ASSERT_EQ(::pclose(pipe), 0) << shown;
  EXPECT_EQ(shown,
            "index|idx_entries_created\n"
            "index|idx_entries_day\n"
            "index|idx_entries_project\n"
            "index|idx_usage_day\n"
            "index|idx_usage_entry\n"
            "table|entries\n"
            "table|projects\n"
            "table|summaries\n"
            "table|usage\n"
            "wal\n");
#else
  GTEST_FAIL() << "the sqlite3 command-line tool is not installed (Debian package sqlite3)";
#endif
}

TEST(StoreSchema, VersionZeroFileMigratesWithBackfill) {
  TempDir dir;
  const std::string path = (dir / "voice.db").string();
  make_version0(path);
  {
    auto store = open_store(path);
    ASSERT_TRUE(store) << store.error().chain_text();
  }
  EXPECT_EQ(raw_int(path, "PRAGMA user_version"), 3);
  auto c = sqlite::Connection::open(path);
  ASSERT_TRUE(c);

  // Day, search text and word count of every row.
  {
    auto st = c->prepare(
        "SELECT id, day, search_text, words, project_id IS NULL FROM entries "
        "ORDER BY id");
    const std::tuple<std::int64_t, const char*, const char*, std::int64_t> expected[] = {
        {1, "2024-03-10", "καλημερα κοσμε", 2},
        {2, "2024-03-11", "  three  little words ", 3},
        {3, "2024-03-11", "tokens", 1},
        {4, "2024-03-12", "grok", 1},
    };
    for (const auto& [id, day, search, words] : expected) {
      ASSERT_TRUE(*st->step());
      EXPECT_EQ(*st->get_int(0), id);
      EXPECT_EQ(*st->get_text(1), day);
      EXPECT_EQ(*st->get_text(2), search);
      EXPECT_EQ(*st->get_int(3), words);
      EXPECT_EQ(*st->get_int(4), 1);
    }
    EXPECT_FALSE(*st->step());
  }
  // One estimated transcription row per entry, priced at its model's built-in rate.
  {
    auto st = c->prepare(
        "SELECT entry_id, kind, provider, model, audio_ms, cost_micros, "
        "estimated, day, created_at = (SELECT created_at FROM entries e WHERE "
        "e.id = entry_id), input_tokens + output_tokens FROM usage ORDER BY "
        "entry_id");
    const std::tuple<std::int64_t, const char*, const char*, std::int64_t, std::int64_t,
                     const char*>
        expected[] = {
            {1, "openai", "whisper-1", 1800000, 180000, "2024-03-10"},
            {2, "", "", 5000, 0, "2024-03-11"},
            {3, "openai", "gpt-6-sol", 7000, 0, "2024-03-11"},                // priced by tokens: 0
            {4, "xai", "grok-voice-transcribe-2.0", 1000, 28, "2024-03-12"},  // 27.8 rounds up
        };
    for (const auto& [entry, provider, model, audio, cost, day] : expected) {
      ASSERT_TRUE(*st->step());
      EXPECT_EQ(*st->get_int(0), entry);
      EXPECT_EQ(*st->get_text(1), "stt");
      EXPECT_EQ(*st->get_text(2), provider);
      EXPECT_EQ(*st->get_text(3), model);
      EXPECT_EQ(*st->get_int(4), audio);
      EXPECT_EQ(*st->get_int(5), cost) << model;
      EXPECT_EQ(*st->get_int(6), 1);
      EXPECT_EQ(*st->get_text(7), day);
      EXPECT_EQ(*st->get_int(8), 1);
      EXPECT_EQ(*st->get_int(9), 0);
    }
    EXPECT_FALSE(*st->step());
  }
}

TEST(StoreSchema, VersionOneFileKeepsItsRowsAndReopeningChangesNothing) {
  TempDir dir;
  const std::string path = (dir / "voice.db").string();
  make_version0(path);
  {
    auto c = sqlite::Connection::open(path);
    ASSERT_TRUE(c && run_migration_step(*c, 1));
  }
  raw_exec(path,
           "INSERT INTO projects (name, name_key, created_at) VALUES ('Work', 'work', 1);"
           "UPDATE entries SET project_id = 1 WHERE id = 2;");
  ASSERT_EQ(raw_int(path, "PRAGMA user_version"), 1);

  for (int open = 0; open < 2; ++open) {
    auto store = open_store(path);
    ASSERT_TRUE(store) << store.error().chain_text();
  }
  EXPECT_EQ(raw_int(path, "PRAGMA user_version"), 3);
  EXPECT_EQ(raw_int(path, "SELECT project_id FROM entries WHERE id = 2"), 1);
  EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM projects WHERE summary_prompt = ''"), 1);
  EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM summaries"), 0);
  EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM usage"), 4);  // once, not once per open
}

TEST(StoreSchema, NewerFileIsLeftUntouched) {
  TempDir dir;
  const std::string path = (dir / "voice.db").string();
  { ASSERT_TRUE(open_store(path)); }
  raw_exec(path, "CREATE TABLE future (x); PRAGMA user_version = 4;");
  const std::string before = raw_schema(path);
  {
    auto store = open_store(path);
    ASSERT_TRUE(store) << store.error().chain_text();
  }
  EXPECT_EQ(raw_int(path, "PRAGMA user_version"), 4);
  EXPECT_EQ(raw_schema(path), before);
}

// A step that fails is rolled back whole and leaves the version of the last committed
// step; the next open resumes there.
TEST(StoreSchema, FailedStepLeavesThePreviousVersion) {
  struct Case {
    const char* in_the_way;  // a table that makes one step fail
    const char* message;
    std::int64_t version;
  };
  const Case cases[] = {
      {"projects", "table projects already exists", 0},
      {"summaries", "table summaries already exists", 1},
      {"usage", "table usage already exists", 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = (dir / "voice.db").string();
    make_version0(path);
    raw_exec(path, std::string("CREATE TABLE ") + c.in_the_way + " (x);");

    auto store = open_store(path);
    ASSERT_FALSE(store) << c.in_the_way;
    EXPECT_EQ(store.error().chain_text(), c.message);
    EXPECT_EQ(raw_int(path, "PRAGMA user_version"), c.version) << c.in_the_way;
    // Step 1's columns exist exactly when step 1 committed.
    EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM pragma_table_info('entries')"),
              c.version >= 1 ? 13 : 9);

    raw_exec(path, std::string("DROP TABLE ") + c.in_the_way + ";");
    auto again = open_store(path);
    ASSERT_TRUE(again) << again.error().chain_text();
    EXPECT_EQ(raw_int(path, "PRAGMA user_version"), 3);
    EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM usage WHERE estimated = 1"), 4);
  }
}

// Another connection may migrate the file between our version read and our step: the step
// then re-reads the version inside its transaction and commits without change.
TEST(StoreSchema, StepsAlreadyDoneElsewhereCommitWithoutChange) {
  TempDir dir;
  const std::string path = (dir / "voice.db").string();
  make_version0(path);
  { ASSERT_TRUE(open_store(path)); }
  const std::string before = raw_schema(path);
  auto c = sqlite::Connection::open(path);
  ASSERT_TRUE(c);
  for (int step : {2, 3}) {
    auto done = run_migration_step(*c, step);
    ASSERT_TRUE(done) << done.error().chain_text();
  }
  EXPECT_FALSE(c->in_transaction());
  EXPECT_EQ(raw_schema(path), before);
  EXPECT_EQ(raw_int(path, "SELECT COUNT(*) FROM usage"), 4);
}

TEST(StoreSchema, FileThatIsNoDatabase) {
  TempDir dir;
  write_file(dir / "voice.db", std::string(4096, 'x'));
  auto store = open_store((dir / "voice.db").string());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().chain_text(), "file is not a database");
}

// The statement cache: a text in use is prepared afresh, and a full cache makes room
// without touching a statement that is borrowed.
TEST(StoreSqlite, StatementCache) {
  auto c = sqlite::Connection::open(":memory:");
  ASSERT_TRUE(c);
  {
    auto outer = c->prepare("SELECT ?1");
    ASSERT_TRUE(outer && outer->bind_int(1, 1));
    ASSERT_TRUE(*outer->step());
    for (int i = 0; i < 100; ++i) {
      auto inner = c->prepare(i % 2 == 0 ? "SELECT ?1" : "SELECT ?1 + " + std::to_string(i));
      ASSERT_TRUE(inner && inner->bind_int(1, 10));
      ASSERT_TRUE(*inner->step());
      EXPECT_EQ(*inner->get_int(0), i % 2 == 0 ? 10 : 10 + i);
    }
    EXPECT_EQ(*outer->get_int(0), 1);  // still the outer statement's row
  }

  // A statement goes back to the cache reset and without its old bindings.
  {
    auto first = c->prepare("SELECT ?1");
    ASSERT_TRUE(first && first->bind_int(1, 5) && *first->step());
  }
  auto reused = c->prepare("SELECT ?1");
  ASSERT_TRUE(reused && *reused->step());
  EXPECT_TRUE(reused->is_null(0));

  auto bad = c->prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain_text(), "near \"SELEC\": syntax error");
}

// The local date `days` after the local date of t, by the C library.
std::string c_local_date(std::time_t t, int days) {
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday += days;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  const std::time_t moved = std::mktime(&tm);
  localtime_r(&moved, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

TEST_F(StoreTest, LocalTimeFunctions) {
  const std::time_t before = std::time(nullptr);
  auto today = local_date_with_modifier(store(), 0);
  auto yesterday = local_date_with_modifier(store(), -1);
  auto ahead = local_date_with_modifier(store(), 29);
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(today && yesterday && ahead);
  // Reads that straddle midnight may see either day; only compare when they cannot.
  if (c_local_date(before, 0) == c_local_date(after, 0)) {
    EXPECT_EQ(*today, c_local_date(before, 0));
    EXPECT_EQ(*yesterday, c_local_date(before, -1));
    EXPECT_EQ(*ahead, c_local_date(before, 29));
  }

  // Athens is two hours east of UTC in winter, three in summer.
  const std::pair<std::int64_t, const char*> minutes[] = {
      {0, "1970-01-01 02:00"},
      {59999, "1970-01-01 02:00"},
      {1719792000000, "2024-07-01 03:00"},
      {-1, "1970-01-01 02:00"},  // whole seconds, truncated toward zero
  };
  for (const auto& [instant, text] : minutes) {
    auto formatted = format_local_minute(store(), instant);
    ASSERT_TRUE(formatted) << formatted.error().chain_text();
    EXPECT_EQ(*formatted, text) << instant;
  }
}

}  // namespace
}  // namespace mirvel::test
