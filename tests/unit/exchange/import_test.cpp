/*
 * Tests of importing a picked file, either a ZIP export or a bare SQLite database, into a live
 * store. A table of bad inputs, each built by its own function, runs through one parameterised
 * test that checks the refusal's localized key and that the live store, the picked file and the
 * data folder are left as they were. Other tests cover files that are not regular files, leftover
 * removal and its sparing of a running import, and the backup made before a merge, with its
 * rotation and its behaviour when killed mid-way. The rest covers the merge's rules for
 * duplicates, projects, usage, numbers at the edges and the live connection's settings.
 */
#include "core/exchange/import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "core/exchange/export.h"
#include "core/exchange/zip_archive.h"
#include "core/store/entries.h"
#include "core/store/sqlite.h"
#include "exchange_fixtures.h"
#include "unit/test_support.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A live data folder with a small history.
struct LiveFolder {
  // data comes before store, so the database is created inside the folder.
  TempDir data;
  Store store = test::open_test_store(data / "voice.db");
  // One project and one entry give the live file content that any stray write would change.
  LiveFolder() {
    test::run_sql(store,
                  "INSERT INTO projects (name, name_key, color, created_at, summary_prompt) VALUES "
                  "('Home', 'home', '', 1600000000000, '');"
                  "INSERT INTO entries (created_at, text, raw_text, inserted, project_id, day) "
                  "VALUES (1600000000000, 'live one', 'live one', 1, 1, '2020-09-13');");
  }
  // The live database file and its log, byte for byte.
  std::string bytes() const {
    // The WAL file is included when it exists, so a change not yet checkpointed into voice.db
    // still shows.
    std::string all = test::read_file(data / "voice.db");
    if (fs::exists(data / "voice.db-wal")) all += "|wal|" + test::read_file(data / "voice.db-wal");
    return all;
  }
  bool has_work_folder() const {
    for (const auto& name : test::folder_names(data.path())) {
      // rfind at position 0 is a prefix test: any name beginning with import- counts as a work
      // folder.
      if (name.rfind("import-", 0) == 0) return true;
    }
    return false;
  }
};

// An archive with the given members, written by the export's own writer.
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& members) {
  // Every member goes through zip::Writer with the same arguments, so only the later patches make
  // an archive unusual.
  auto writer = zip::Writer::create(path);
  ASSERT_TRUE(writer);
  for (const auto& [name, bytes] : members) {
    ASSERT_TRUE(writer->start_member(name, 6, false));
    ASSERT_TRUE(writer->write(bytes));
  }
  ASSERT_TRUE(writer->finish());
}

// Changes a field of the central directory record of the first member.
void patch_central(const fs::path& path, std::size_t offset, std::uint32_t value, int width) {
  std::string bytes = test::read_file(path);
  // The first central directory header in the file.
  const std::size_t at = bytes.find("PK\x01\x02");
  ASSERT_NE(at, std::string::npos);
  // Writes value little-endian over width bytes: 0x031E with width 2 becomes 0x1E, then 0x03.
  for (int i = 0; i < width; ++i)
    bytes[at + offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  test::write_file(path, bytes);
}

// A SQLite file made by the statements, in rollback-journal mode.
std::string sqlite_file(const TempDir& tmp, const std::string& sql) {
  const fs::path path = tmp / "made.db";
  // A file left by an earlier call in the same folder is removed, so the statements build a new
  // database.
  fs::remove(path);
  {
    auto c = sqlite::Connection::open(path.native());
    EXPECT_TRUE(c);
    auto done = c->exec(sql.c_str());
    EXPECT_TRUE(done) << done.error().chain_text();
  }
  // Read only after the connection has closed at the end of the block above.
  return test::read_file(path);
}

std::string exported_db(const TempDir& tmp) {
  // A seeded store exported in full; its voice.db member is a database file exactly as an export
  // writes it.
  Store source = test::open_test_store(tmp / "source.db");
  test::seed_history(source);
  const fs::path zip = tmp / "export.zip";
  EXPECT_TRUE(export_all(source, zip, "0.1.7"));
  return test::member_bytes(zip, "voice.db");
}

// The seeded history as a bare database, with one value made wild by `sql`.
void tampered_history(const fs::path& picked, const char* sql) {
  // The Store closes at the end of the inner block, before its file is copied to the picked path.
  TempDir made;
  {
    Store s = test::open_test_store(made / "v.db");
    test::seed_history(s);
    test::run_sql(s, sql);
  }
  test::write_file(picked, test::read_file(made / "v.db"));
}

// One bad input: key is the expected localized key, and cause is an optional piece of the error's
// chain text.
struct BadInput {
  const char* label;
  const char* key;
  const char* cause;  // a part of the error's chain, or null
  // Writes the picked file.
  void (*make)(const TempDir& tmp, const fs::path& picked);
};

// Order matters: a test below takes kBadInputs[10] and checks that it is the damaged page.
const BadInput kBadInputs[] = {
    {"text file", "err.import.not_an_export", nullptr,
     [](const TempDir&, const fs::path& p) { test::write_file(p, "just some notes\n"); }},
    {"empty file", "err.import.not_an_export", nullptr,
     [](const TempDir&, const fs::path& p) { test::write_file(p, ""); }},
    {"15 bytes of a SQLite header", "err.import.not_an_export", nullptr,
     [](const TempDir&, const fs::path& p) { test::write_file(p, "SQLite format 3"); }},
    {"ZIP signature, no archive", "err.import.not_an_export", nullptr,
     [](const TempDir&, const fs::path& p) {
       // The four bytes of a local-header signature followed by junk, which is no readable
       // archive.
       test::write_file(p, std::string("PK\x03\x04", 4) + "garbage");
     }},
    {"ZIP without voice.db", "err.import.no_db", nullptr,
     [](const TempDir&, const fs::path& p) {
       // Only an exact, top-level voice.db counts; a copy inside a folder or with other letter
       // case does not.
       write_zip(p, {{"notes.txt", "x"}, {"data/voice.db", "x"}, {"Voice.db", "x"}});
     }},
    {"voice.db as a folder", "err.import.db_not_a_file", nullptr,
     [](const TempDir&, const fs::path& p) {
       write_zip(p, {{"voice.db", ""}});
       // Offset 38 of a central header is its four-byte external attributes field.
       patch_central(p, 38, 0x10, 4);  // MS-DOS folder attribute
     }},
    {"voice.db as a link", "err.import.db_not_a_file", nullptr,
     [](const TempDir&, const fs::path& p) {
       write_zip(p, {{"voice.db", "/etc/passwd"}});
       // A high byte of 3 marks Unix as the maker, which makes the upper 16 bits of the external
       // attributes a Unix mode.
       patch_central(p, 4, 0x031E, 2);           // made on Unix
       // 0120777 octal is the link file type with every permission bit; the member's data is the
       // link's target text.
       patch_central(p, 38, 0120777u << 16, 4);  // symbolic link
     }},
    {"declared size over the limit", "err.import.db_not_a_file", nullptr,
     [](const TempDir&, const fs::path& p) {
       write_zip(p, {{"voice.db", "small"}});
       // Offset 24 is the uncompressed size, which now claims 0x80000001 bytes while the data is
       // five, so the refusal rests on the declared size alone.
       patch_central(p, 24, 0x80000001u, 4);
     }},
    {"encrypted member", "err.import.not_an_export", "encrypted",
     [](const TempDir& tmp, const fs::path& p) {
       // A real database member, so only the encryption bit sets it apart from a good export.
       write_zip(p, {{"voice.db", exported_db(tmp)}});
       // Bit 0 of the central header's flags, which sit at offset 8.
       patch_central(p, 8, 1, 2);
       std::string bytes = test::read_file(p);
       // The first local header starts at byte 0, so byte 6 is the low byte of its flags.
       bytes[6] = static_cast<char>(bytes[6] | 1);  // and the local header's flags
       test::write_file(p, bytes);
     }},
    {"voice.db that is not a database", "err.import.not_an_export", nullptr,
     [](const TempDir&, const fs::path& p) {
       // 4096 bytes that carry no SQLite header.
       write_zip(p, {{"voice.db", std::string(4096, 'x')}});
     }},
    {"damaged page", "err.import.damaged", nullptr,
     [](const TempDir& tmp, const fs::path& p) {
       // 100 rows of 200 letters fill several 4096-byte pages of the table.
       std::string sql =
           "CREATE TABLE entries (id INTEGER PRIMARY KEY, created_at INTEGER, text TEXT);";
       for (int i = 0; i < 100; ++i)
         sql += "INSERT INTO entries (created_at, text) VALUES (1, printf('%.200c', 'x'));";
       // Page n of a file with 4096-byte pages starts at (n - 1) * 4096, and byte 8 of a leaf page
       // is where its cell pointer array begins; 0xFFFF in each pointer lies past the end of the
       // page.
       std::string bytes = sqlite_file(tmp, sql);
       // Page 3 is a leaf of the table: point its cells outside the page.
       std::memset(&bytes[2 * 4096 + 8], 0xFF, 8);
       test::write_file(p, bytes);
     }},
    {"version 4", "err.import.newer", nullptr,
     [](const TempDir& tmp, const fs::path& p) {
       // user_version 4 is one past the version 3 that an export's copy carries.
       test::write_file(p, sqlite_file(tmp,
                                       "CREATE TABLE entries (id INTEGER PRIMARY KEY);"
                                       "PRAGMA user_version = 4;"));
     }},
    {"no entries table", "err.import.not_an_export", nullptr,
     [](const TempDir& tmp, const fs::path& p) {
       // A valid SQLite file that has no entries table.
       test::write_file(p, sqlite_file(tmp, "CREATE TABLE notes (id INTEGER PRIMARY KEY);"));
     }},
    {"projects as a view", "err.import.not_an_export", nullptr,
     [](const TempDir& tmp, const fs::path& p) {
       // Starts from the full schema, so the only fault is the view standing in place of the
       // projects table.
       TempDir made;
       {
         Store s = test::open_test_store(made / "v.db");
         test::run_sql(s,
                       "DROP TABLE projects; CREATE VIEW projects AS SELECT 1 AS id, 'x' AS name, "
                       "'' AS color, 0 AS created_at, '' AS summary_prompt;");
       }
       (void)tmp;
       test::write_file(p, test::read_file(made / "v.db"));
     }},
    {"entries missing a column", "err.import.not_an_export", nullptr,
     [](const TempDir& tmp, const fs::path& p) {
       TempDir made;
       {
         Store s = test::open_test_store(made / "v.db");
         // Only window_title goes missing; every other table and column stays.
         test::run_sql(s, "ALTER TABLE entries DROP COLUMN window_title;");
       }
       (void)tmp;
       test::write_file(p, test::read_file(made / "v.db"));
     }},
    // Numbers that the merge would store but the Logbook, exports, summaries and the
    // dashboard could not take.
    {"entry time past year 9999", "err.import.not_an_export", "out of range",
     [](const TempDir&, const fs::path& p) {
       // 253402300800000 ms is 10000-01-01 00:00:00 UTC, the first moment past year 9999.
       tampered_history(p, "UPDATE entries SET created_at = 253402300800000 WHERE id = 2;");
     }},
    {"entry time at the smallest integer", "err.import.not_an_export", "out of range",
     [](const TempDir&, const fs::path& p) {
       // The smallest 64-bit integer.
       tampered_history(p, "UPDATE entries SET created_at = -9223372036854775808 WHERE id = 2;");
     }},
    {"entry time before year 0", "err.import.not_an_export", "out of range",
     [](const TempDir&, const fs::path& p) {
       // SQLite still gives a date for this one ("-1199-..."), but no page can show it.
       tampered_history(p, "UPDATE entries SET created_at = -100000000000000 WHERE id = 2;");
     }},
    {"entry time as text", "err.import.not_an_export", "out of range",
     [](const TempDir&, const fs::path& p) {
       // A text value in a column that is read as a time.
       tampered_history(p, "UPDATE entries SET created_at = 'soon' WHERE id = 2;");
     }},
    {"negative duration", "err.import.not_an_export", "out of range",
     [](const TempDir&, const fs::path& p) {
       // A duration may not be negative; the seed's entry 4 shows that 0 is accepted.
       tampered_history(p, "UPDATE entries SET duration_ms = -1 WHERE id = 4;");
     }},
    {"huge duration", "err.import.not_an_export", "out of range",
     [](const TempDir&, const fs::path& p) {
       // The largest 64-bit integer.
       tampered_history(p, "UPDATE entries SET duration_ms = 9223372036854775807 WHERE id = 3;");
     }},
    {"summary time past year 9999", "err.import.not_an_export", "out of range",
     [](const TempDir&, const fs::path& p) {
       tampered_history(p,
                        "UPDATE summaries SET created_at = 253402300800000 WHERE project_key = 0;");
     }},
    {"usage time past year 9999", "err.import.not_an_export", "out of range",
     [](const TempDir&, const fs::path& p) {
       tampered_history(p, "UPDATE usage SET created_at = 253402300800000 WHERE entry_id = 3;");
     }},
    {"usage cost near the integer limit", "err.import.not_an_export", "out of range",
     [](const TempDir&, const fs::path& p) {
       tampered_history(p,
                        "UPDATE usage SET cost_micros = 9223372036854775807 WHERE entry_id = 1 "
                        "AND kind = 'stt';");
     }},
    {"usage cost as a fraction", "err.import.not_an_export", "out of range",
     [](const TempDir&, const fs::path& p) {
       // A REAL value where whole micros are expected.
       tampered_history(p, "UPDATE usage SET cost_micros = 1.5 WHERE entry_id = 3;");
     }},
    {"negative usage tokens", "err.import.not_an_export", "out of range",
     [](const TempDir&, const fs::path& p) {
       tampered_history(p, "UPDATE usage SET input_tokens = -5 WHERE kind = 'cleanup';");
     }},
    {"huge usage audio length", "err.import.not_an_export", "out of range",
     [](const TempDir&, const fs::path& p) {
       // 86400001 ms is one millisecond over a day; a test below shows that 86400000 is taken.
       tampered_history(p, "UPDATE usage SET audio_ms = 86400001 WHERE entry_id = 3;");
     }},
    // A few kilobytes that a generated column would turn into 100 MB on every read.
    {"dictation text as a generated column", "err.import.not_an_export",
     "entries.text is a generated column",
     [](const TempDir&, const fs::path& p) {
       // Dropping and re-adding the column turns text into a virtual column of 104857600 letters,
       // computed again on every read.
       tampered_history(p,
                        "ALTER TABLE entries DROP COLUMN text; ALTER TABLE entries ADD COLUMN "
                        "text TEXT GENERATED ALWAYS AS (printf('%.*c', 104857600, 'x')) VIRTUAL;");
     }},
    {"generated column in an old file that needs its texts migrated", "err.import.not_an_export",
     "entries.text is a generated column",
     [](const TempDir& tmp, const fs::path& p) {
       // A version 0 table whose text column is generated, so the check must run on a file that
       // still needs migrating, and not only on current ones.
       test::write_file(p,
                        sqlite_file(tmp,
                                    "CREATE TABLE entries (id INTEGER PRIMARY KEY, created_at "
                                    "INTEGER NOT NULL, raw_text TEXT NOT NULL, app TEXT, "
                                    "window_title TEXT, inserted INTEGER, duration_ms INTEGER, "
                                    "model TEXT, text TEXT GENERATED ALWAYS AS "
                                    "(printf('%.*c', 104857600, 'x')) VIRTUAL);"
                                    "INSERT INTO entries (created_at, raw_text) VALUES (1, 'a');"));
     }},
    {"generated usage model", "err.import.not_an_export", "usage.model is a generated column",
     [](const TempDir&, const fs::path& p) {
       // A generated column outside entries is refused as well.
       tampered_history(p,
                        "ALTER TABLE usage DROP COLUMN model; ALTER TABLE usage ADD COLUMN model "
                        "TEXT GENERATED ALWAYS AS (kind || provider) VIRTUAL;");
     }},
    {"dictation carrying 17 MB of text", "err.import.not_an_export",
     "a row of entries carries more than 16 MiB of text",
     [](const TempDir&, const fs::path& p) {
       // 9,000,000 plus 8,000,000 bytes is 17,000,000, above 16 MiB (16,777,216), though each
       // field alone is under it: the limit is on the row's text in total.
       tampered_history(p,
                        "UPDATE entries SET text = printf('%.*c', 9000000, 'x'), raw_text = "
                        "printf('%.*c', 8000000, 'y') WHERE id = 2;");
     }},
    // Values the merge would fail on half way, named before anything is written.
    {"dictation text as bytes", "err.import.damaged", "entries.text holds a value of another type",
     [](const TempDir&, const fs::path& p) {
       // A two-byte blob in a text column is refused as damaged before the merge starts, not as a
       // failure part of the way through.
       tampered_history(p, "UPDATE entries SET text = x'0102' WHERE id = 3;");
     }},
    {"project colour as bytes", "err.import.damaged", "projects.color holds a value",
     [](const TempDir&, const fs::path& p) {
       tampered_history(p, "UPDATE projects SET color = x'00';");
     }},
    {"summary prompt as a number", "err.import.damaged", "summaries.prompt holds a value",
     [](const TempDir&, const fs::path& p) {
       // Re-adding prompt with type ANY and default 7 gives every existing summary the integer 7
       // as its prompt.
       tampered_history(p,
                        "ALTER TABLE summaries DROP COLUMN prompt; ALTER TABLE summaries ADD "
                        "COLUMN prompt ANY NOT NULL DEFAULT 7;");
     }},
    {"usage kind as a number", "err.import.damaged", "usage.kind holds a value",
     [](const TempDir&, const fs::path& p) {
       tampered_history(p, "UPDATE usage SET kind = x'07' WHERE entry_id = 3;");
     }},
    {"text encoding UTF-16", "err.import.damaged", "text encoding is UTF-16le, not UTF-8",
     [](const TempDir& tmp, const fs::path& p) {
       // The encoding can only be set before the first table exists, so the throwaway table fixes
       // UTF-16le; the store then adds its schema and the seed.
       const fs::path made = tmp / "utf16.db";
       {
         auto c = sqlite::Connection::open(made.native());
         ASSERT_TRUE(c);
         ASSERT_TRUE(c->exec("PRAGMA encoding = 'UTF-16le'; CREATE TABLE first (x);"));
       }
       {
         Store s = test::open_test_store(made);
         test::seed_history(s);
       }
       test::write_file(p, test::read_file(made));
     }},
};

// gtest prints a parameter through PrintTo, so failures show the label instead of raw bytes.
void PrintTo(const BadInput& input, std::ostream* os) {
  *os << input.label;
}

class ImportRefuses : public testing::TestWithParam<BadInput> {};

// Builds the input, records the live bytes and the picked file, then imports; every check after
// the key confirms that a refusal writes nothing: no change to the live files or the picked file,
// no work folder and no backups folder.
TEST_P(ImportRefuses, WithItsKeyAndLeavesTheLiveStoreAlone) {
  const BadInput& input = GetParam();
  LiveFolder live;
  TempDir picked_dir;
  const fs::path picked = picked_dir / "picked";
  input.make(picked_dir, picked);
  const std::string before = live.bytes();
  const std::string picked_before = test::read_file(picked);

  // Takes the live store, the picked file and the data folder in which work folders and backups
  // are made.
  auto result = import_database(live.store, picked, live.data.path());
  ASSERT_FALSE(result) << input.label;
  ASSERT_NE(result.error().localized_key(), nullptr) << result.error().chain_text();
  EXPECT_EQ(result.error().localized_key()->key, input.key) << result.error().chain_text();
  if (input.cause != nullptr) {
    EXPECT_NE(result.error().chain_text().find(input.cause), std::string::npos)
        << result.error().chain_text();
  }
  EXPECT_EQ(live.bytes(), before);
  EXPECT_EQ(test::read_file(picked), picked_before);
  EXPECT_FALSE(live.has_work_folder());
  EXPECT_FALSE(fs::exists(live.data / "backups"));
}

// Test names may hold only letters, digits and underscores, so every other character of the label
// becomes '_', as in voice_db_as_a_folder. The cast to unsigned char keeps isalnum defined for
// bytes above 127.
INSTANTIATE_TEST_SUITE_P(BadInputs, ImportRefuses, testing::ValuesIn(kBadInputs),
                         [](const testing::TestParamInfo<BadInput>& info) {
                           std::string name;
                           for (const char* c = info.param.label; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// The open error carries the missing path as its first argument.
TEST(ImportRefusesMore, MissingFileNamesThePath) {
  LiveFolder live;
  const fs::path missing = live.data / "nowhere.zip";
  auto result = import_database(live.store, missing, live.data.path());
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().localized_key(), nullptr);
  EXPECT_EQ(result.error().localized_key()->key, "err.import.open");
  EXPECT_EQ(result.error().localized_key()->args.at(0).second, missing.string());
  EXPECT_FALSE(live.has_work_folder());
}

TEST(ImportRefusesMore, DamagedCarriesTheFirstLineAsDetail) {
  LiveFolder live;
  TempDir tmp;
  // Picked by index, so the label check guards against a reordered table.
  const BadInput& damaged = kBadInputs[10];
  ASSERT_STREQ(damaged.label, "damaged page");
  damaged.make(tmp, tmp / "picked");
  auto result = import_database(live.store, tmp / "picked", live.data.path());
  ASSERT_FALSE(result);
  const auto* key = result.error().localized_key();
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(key->args.size(), 1u);
  EXPECT_EQ(key->args[0].first, "detail");
  // The detail holds the first line of SQLite's integrity report, which names the damaged page.
  EXPECT_NE(key->args[0].second.find("On tree page 3"), std::string::npos) << key->args[0].second;
}

// tmp comes first, so source.db is created inside it.
struct MergeCase {
  TempDir tmp;
  LiveFolder live;
  Store source = test::open_test_store(tmp / "source.db");
  // Moving source into a temporary that dies at once closes the source store before the import
  // reads its file.
  Result<ImportResult> import() {
    { auto closing = std::move(source); }
    return import_database(live.store, tmp / "source.db", live.data.path());
  }
};

// A named pipe would block the first read for good, with the work folder left behind; a
// folder is no file either. Both are refused at once, naming the path.
TEST(ImportRefusesMore, WhatIsNotAFileIsRefusedAtOnce) {
  struct Case {
    const char* label;
    const char* cause;
    void (*make)(const fs::path& path);
  };
  // mkfifo makes the pipe; a plain open for reading on it blocks until some writer appears.
  const Case cases[] = {
      {"named pipe", "it is a named pipe, not a file",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", "it is a folder, not a file", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LiveFolder live;
    TempDir tmp;
    const fs::path picked = tmp / "voice.db";
    c.make(picked);
    const std::string before = live.bytes();
    // Runs on another thread, so a hang shows up as a timeout instead of stopping the test binary.
    auto importing = std::async(
        std::launch::async, [&] { return import_database(live.store, picked, live.data.path()); });
    // Opening the pipe for writing without blocking succeeds only while some reader holds it open;
    // closing it at once gives that reader end of file, so the import thread can return.
    if (importing.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // A reader stuck on the pipe is let go by a writer, so that the test can end.
      int fd = ::open(picked.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      // FAIL ends the test, but the future's destructor still waits for the import thread, which
      // the writer above has let go.
      FAIL() << "the import did not return";
    }
    auto result = importing.get();
    ASSERT_FALSE(result);
    const auto* key = result.error().localized_key();
    ASSERT_NE(key, nullptr) << result.error().chain_text();
    EXPECT_EQ(key->key, "err.import.open");
    // The error names the picked path and, further down its chain, what kind of object it is.
    EXPECT_EQ(key->args.at(0).second, picked.string());
    EXPECT_NE(result.error().chain_text().find(c.cause), std::string::npos)
        << result.error().chain_text();
    EXPECT_EQ(live.bytes(), before);
    EXPECT_FALSE(live.has_work_folder());
  }
}

// Five backups from before earlier imports, as the rotation keeps them.
std::vector<std::pair<fs::path, std::string>> older_backups(const fs::path& folder) {
  // Five fake backups dated 100 down to 96 hours ago, with i = 0 the oldest, each with its own
  // content so later checks can tell them apart.
  fs::create_directories(folder);
  const auto base = fs::file_time_type::clock::now();
  std::vector<std::pair<fs::path, std::string>> made;
  for (int i = 0; i < 5; ++i) {
    const fs::path p =
        folder / ("voice-before-import-2020-01-0" + std::to_string(i + 1) + "-000000.db");
    const std::string bytes = "history before import " + std::to_string(i);
    test::write_file(p, bytes);
    fs::last_write_time(p, base - std::chrono::hours(100 - i));
    made.emplace_back(p, bytes);
  }
  return made;
}

// A trigger makes the live store refuse the last source entry after the others are in, so the
// merge fails part of the way through; its backup must then vanish, and the five older backups
// stay as they were.
TEST(ImportMergeFailure, LeavesNoBackupAndTheOlderOnesIntact) {
  MergeCase m;
  test::seed_history(m.source);
  test::run_sql(m.source,
                "INSERT INTO entries (created_at, text, raw_text, inserted, day) VALUES "
                "(1900000000000, 'last', 'refused', 1, '2030-03-17');");
  // The live store refuses the last dictation, after the others went in: a failure in the
  // middle of the merge, which every check before it passed.
  test::run_sql(m.live.store,
                "CREATE TRIGGER refuse BEFORE INSERT ON entries WHEN NEW.raw_text = 'refused' "
                "BEGIN SELECT RAISE(ABORT, 'refused by the live store'); END;");
  const fs::path folder = m.live.data / "backups";
  const auto older = older_backups(folder);
  // Taken before the failed import; it must equal both the history after the failure and the
  // content of the later successful backup.
  const std::string before = test::history_snapshot(m.live.store);

  auto result = m.import();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().chain_text().find("refused by the live store"), std::string::npos)
      << result.error().chain_text();
  EXPECT_EQ(test::history_snapshot(m.live.store), before);
  ASSERT_EQ(test::folder_names(folder).size(), older.size());
  for (const auto& [path, bytes] : older) EXPECT_EQ(test::read_file(path), bytes);
  EXPECT_FALSE(m.live.has_work_folder());

  // Once the merge goes through, its backup stays and the oldest one makes room for it.
  test::run_sql(m.live.store, "DROP TRIGGER refuse;");
  // Same source path: the file outlives the store that made it.
  auto again = import_database(m.live.store, m.tmp / "source.db", m.live.data.path());
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_TRUE(fs::exists(again->backup));
  // kBackupsKept counts the new backup together with the older ones, and older[0], the oldest, is
  // the one dropped.
  EXPECT_EQ(test::folder_names(folder).size(), kBackupsKept);
  EXPECT_FALSE(fs::exists(older[0].first));
  Store copy = test::open_test_store(again->backup);
  // The backup holds the history from before this merge, which the failed attempt left unchanged.
  EXPECT_EQ(test::history_snapshot(copy), before);
}

// A backup cut off by a kill: the child process is stopped for good in the middle of
// writing it (once the file on the disk has content) and then killed.
TEST(ImportBackups, ABackupKilledMidWayNeverTakesItsNameNorCounts) {
  // 3000 entries of 4000 letters, about 12 MB, so that the backup is still being written when its
  // file first has content.
  LiveFolder live;
  // Enough history for the copy to be written out in several pieces.
  test::run_sql(live.store,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                "INSERT INTO entries (created_at, text, raw_text, inserted, day) SELECT "
                "1700000000000 + i, printf('%.*c', 4000, 'x'), 'r' || i, 1, '2023-11-14' FROM n;");
  const fs::path folder = live.data / "backups";
  const auto older = older_backups(folder);

  // The child sends one byte: c when it froze mid-backup, d when the backup finished first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The backup runs in a forked child, so it can be killed outright while the parent keeps its own
  // store.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The child opens its own store on the same file instead of using the parent's connection.
    auto store = open_store((live.data / "voice.db").native());
    // _exit skips the exit handlers and destructors the forked copy inherited from the test
    // binary.
    if (!store) ::_exit(2);
    struct Watch {
      fs::path folder;
      std::size_t older;
      int signal;
    } watch{folder, older.size(), ready[1]};
    {
      auto lock = store->lock();
      // Every 100 SQLite virtual machine steps on this connection, while the backup runs its
      // statements, the handler scans the backups folder. Once any file that is not a 2020 backup
      // has bytes, it sends c and pauses forever, cutting the backup off at that point. Returning
      // 0 lets SQLite carry on.
      sqlite3_progress_handler(
          lock.connection().handle(), 100,
          [](void* data) -> int {
            auto* w = static_cast<Watch*>(data);
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(w->folder, ec)) {
              std::error_code size_ec;
              // Names with -2020- are the older backups, which already have content.
              if (entry.path().filename().native().find("-2020-") != std::string::npos) continue;
              if (entry.file_size(size_ec) > 0 && !size_ec) {
                (void)!::write(w->signal, "c", 1);
                for (;;) ::pause();
              }
            }
            return 0;
          },
          &watch);
    }
    (void)backup_before_import(*store, live.data.path());
    (void)!::write(ready[1], "d", 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  char what = 0;
  pollfd poll_ready{ready[0], POLLIN, 0};
  // Waits up to 60 s for the byte; the child is killed whichever byte came, or if none did.
  const bool heard = ::poll(&poll_ready, 1, 60'000) == 1 && ::read(ready[0], &what, 1) == 1;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_TRUE(heard) << "the child never began the backup";
  // A d means the backup was complete before any partial file was seen, which leaves nothing to
  // test.
  ASSERT_EQ(what, 'c') << "the backup was complete before it could be cut off";

  // Nothing but the older backups carries a backup's name.
  for (const auto& name : test::folder_names(folder)) {
    // Only names with the backup prefix are checked; the partial file must sit under some other
    // name.
    if (name.rfind("voice-before-import-", 0) != 0) continue;
    EXPECT_NE(name.find("-2020-"), std::string::npos) << name;
  }
  // The next start clears what was left; the next backup then keeps the four newest older
  // ones beside itself.
  EXPECT_GE(remove_import_leftovers(live.data.path()), 1u);
  // With the partial file cleared, rotation counts only finished backups: the new one and the four
  // newest older ones, older[1] to older[4].
  auto backup = backup_before_import(live.store, live.data.path());
  ASSERT_TRUE(backup) << backup.error().chain_text();
  std::vector<std::string> expected;
  for (std::size_t i = 1; i < older.size(); ++i) {
    expected.push_back(older[i].first.filename().string());
  }
  expected.push_back(backup->filename().string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::folder_names(folder), expected);
}

// The four removed here are two work folders named import-number-number and two dot-prefixed
// unfinished backups ending in .db.tmp and .db.tmp-journal. Every kept name differs from those
// shapes, by a letter or an empty slot in place of a number, an extra letter, a missing prefix or
// suffix, or by being a finished backup's name.
TEST(ImportLeftovers, WorkFoldersAndUnfinishedBackupsGoAndNothingElse) {
  TempDir data;
  for (const char* stale : {"import-4242-1765000000000000000", "import-1-2"}) {
    fs::create_directories(data / stale);
    test::write_file(data / stale / "voice.db", "half a copy");
  }
  const fs::path backups = data / "backups";
  fs::create_directories(backups);
  test::write_file(backups / ".voice-before-import-2026-01-05-101010.db.tmp", "half");
  test::write_file(backups / ".voice-before-import-2026-01-05-101010-2.db.tmp-journal", "j");
  const std::vector<std::string> kept_in_data = {"backups",   "import-notes.txt", "import-1-x",
                                                 "import--5", "imports-1-2",      "voice.db"};
  for (const auto& name : kept_in_data) {
    // backups already exists as a folder; every other name becomes a file.
    if (name != "backups") test::write_file(data / name, "the user's");
  }
  const std::vector<std::string> kept_in_backups = {"voice-before-import-2026-01-05-101010.db",
                                                    ".voice-before-import-notes", "other.db.tmp"};
  for (const auto& name : kept_in_backups) test::write_file(backups / name, "kept");

  EXPECT_EQ(remove_import_leftovers(data.path()), 4u);
  auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(test::folder_names(data.path()), sorted(kept_in_data));
  EXPECT_EQ(test::folder_names(backups), sorted(kept_in_backups));
}

// A start of the program with the same data folder (another process, say one whose
// single-instance lock lives in another runtime folder) while an import runs must not take
// the import's work folder for a leftover: the import goes on and completes.
TEST(ImportLeftovers, TheWorkFolderOfARunningImportIsLeftAlone) {
  TempDir tmp;
  LiveFolder live;
  // A real export's database, written out as a bare file to import.
  test::write_file(tmp / "picked.db", exported_db(tmp));
  // The copy is made once the import holds its work folder.
  auto work_folder_held = [&] {
    // The work folder counts as held once it exists with voice.db inside.
    for (const auto& name : test::folder_names(live.data.path())) {
      if (name.rfind("import-", 0) == 0 && fs::exists(live.data / name / "voice.db")) return true;
    }
    return false;
  };
  // Declared outside the block, so that leaving the block, even through a failed ASSERT, releases
  // the lock before the future's destructor waits on the import.
  std::future<Result<ImportResult>> importing;
  {
    // The import waits for the live store once its copy is in its work folder.
    auto held = live.store.lock();
    importing = std::async(std::launch::async, [&] {
      return import_database(live.store, tmp / "picked.db", live.data.path());
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every millisecond for up to 30 s.
    while (!work_folder_held() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(work_folder_held());
    // The running import's folder is not taken for a leftover while that import waits on the lock.
    EXPECT_EQ(remove_import_leftovers(live.data.path()), 0u);
    EXPECT_TRUE(live.has_work_folder());
  }
  // The lock was released at the end of the block above, so the import goes on to its merge.
  auto result = importing.get();
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_GT(result->entries_added, 0u);
  EXPECT_FALSE(live.has_work_folder());
}

// The same export merged twice: the second pass finds all four entries to be duplicates and adds
// nothing, yet still makes a backup of its own.
TEST(ImportMerge, ExportImportedTwiceAddsNothingTheSecondTime) {
  TempDir tmp;
  Store source = test::open_test_store(tmp / "source.db");
  test::seed_history(source);
  ASSERT_TRUE(export_all(source, tmp / "export.zip", "0.1.7"));

  LiveFolder live;
  auto first = import_database(live.store, tmp / "export.zip", live.data.path());
  ASSERT_TRUE(first) << first.error().chain_text();
  // The seed holds 4 entries, 2 projects and 2 summaries.
  EXPECT_EQ(first->entries_added, 4u);
  EXPECT_EQ(first->duplicates, 0u);
  EXPECT_EQ(first->projects_created, 2u);
  EXPECT_EQ(first->summaries_added, 2u);
  EXPECT_TRUE(fs::exists(first->backup));
  EXPECT_FALSE(live.has_work_folder());
  const std::string after_first = test::history_snapshot(live.store);

  auto second = import_database(live.store, tmp / "export.zip", live.data.path());
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_EQ(second->entries_added, 0u);
  EXPECT_EQ(second->duplicates, 4u);
  EXPECT_EQ(second->projects_created, 0u);
  EXPECT_EQ(second->summaries_added, 0u);
  // Each import writes its own backup under a new name.
  EXPECT_NE(second->backup, first->backup);
  EXPECT_EQ(test::history_snapshot(live.store), after_first);
  EXPECT_FALSE(live.has_work_folder());
}

TEST(ImportMerge, RoundTripGivesTheSameHistory) {
  TempDir from_dir;
  Store from = test::open_test_store(from_dir / "voice.db");
  test::seed_history(from);
  // What the merge does not carry over by design: a search text that disagrees with the
  // text (it is recomputed) and usage rows of no entry.
  test::run_sql(from, "DELETE FROM usage WHERE entry_id IS NULL;");
  {
    auto lock = from.lock();
    auto st = lock.connection().prepare("SELECT id, text FROM entries");
    ASSERT_TRUE(st);
    // Ids and texts are read in full first and updated afterwards, so the SELECT is never stepped
    // while the rows it walks are changing.
    std::vector<std::pair<std::int64_t, std::string>> rows;
    while (*st->step()) rows.emplace_back(*st->get_int(0), *st->get_text(1));
    for (const auto& [id, text] : rows) {
      auto update = lock.connection().prepare("UPDATE entries SET search_text = ?2 WHERE id = ?1");
      // Setting search_text to the normalized text makes the source agree with what the merge
      // writes.
      ASSERT_TRUE(update->bind_int(1, id) && update->bind_text(2, normalize_search_text(text)));
      ASSERT_TRUE(update->run());
    }
  }
  TempDir downloads;
  // The export goes through a folder and the import reads the archive it wrote, the same path an
  // exported history takes.
  auto exported = export_to_folder(from, downloads.path(), "0.1.7");
  ASSERT_TRUE(exported) << exported.error().chain_text();

  TempDir to_dir;
  Store to = test::open_test_store(to_dir / "voice.db");
  auto imported = import_database(to, exported->path, to_dir.path());
  ASSERT_TRUE(imported) << imported.error().chain_text();
  // Snapshots hold no ids, so the two stores' different row ids do not matter.
  EXPECT_EQ(test::history_snapshot(to), test::history_snapshot(from));
}

TEST(ImportMerge, BareDatabaseOfAnOlderVersionIsMigratedThenMerged) {
  TempDir tmp;
  // Version 0: the base table only, with one row.
  test::write_file(tmp / "old.db",
                   sqlite_file(tmp,
                               "CREATE TABLE entries (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                               "created_at INTEGER NOT NULL, text TEXT NOT NULL, raw_text "
                               "TEXT NOT NULL, app TEXT NOT NULL DEFAULT '', window_title TEXT "
                               "NOT NULL DEFAULT '', inserted INTEGER NOT NULL, duration_ms "
                               "INTEGER NOT NULL DEFAULT 0, model TEXT NOT NULL DEFAULT '');"
                               "INSERT INTO entries (created_at, text, raw_text, inserted, "
                               "duration_ms, model) VALUES (1709647200000, 'Old  one', 'old', "
                               "1, 3600000, 'whisper-1');"));
  // The bare file has SQLite's default user_version of 0, so it is migrated before its rows are
  // merged.
  LiveFolder live;
  auto result = import_database(live.store, tmp / "old.db", live.data.path());
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(result->entries_added, 1u);
  // 'Old  one' counts as 2 words despite the double space.
  EXPECT_EQ(test::query_int(live.store, "SELECT words FROM entries WHERE raw_text = 'old'"), 2);
  // The estimated usage row that the migration made comes along.
  EXPECT_EQ(test::query_int(live.store,
                            "SELECT COUNT(*) FROM usage u JOIN entries e ON e.id = "
                            "u.entry_id WHERE e.raw_text = 'old' AND u.estimated = 1"),
            1);
}

// A source database built row by row, imported as a bare file.
TEST(ImportMerge, ProjectsMatchByNameKeyAndTakeAMissingPrompt) {
  MergeCase m;
  // Live projects: Work with an empty prompt, and Own with a prompt of its own.
  test::run_sql(m.live.store,
                "INSERT INTO projects (name, name_key, color, created_at, summary_prompt) VALUES "
                "('Work', 'work', '#111', 5, ''), ('Own', 'own', '', 6, 'mine');");
  // Source projects: WORK and 'work ' both end up under live Work, own meets Own, a blank name
  // meets nothing, and Fresh is new. Entries a, b and c point at 'work ', the blank project and
  // Fresh.
  test::run_sql(
      m.source,
      "INSERT INTO projects (id, name, name_key, color, created_at, summary_prompt) VALUES "
      "(10, 'WORK', 'work', '#999', 7, '  src prompt  '),"
      "(11, 'work ', 'work ', '', 8, 'other'),"
      "(12, 'own', 'own', '', 9, 'theirs'),"
      "(13, '   ', '   ', '', 10, ''),"
      "(14, 'Fresh', 'fresh', '#abc', 0, ' p ');"
      "INSERT INTO entries (created_at, text, raw_text, inserted, project_id, day) VALUES "
      "(1, 'a', 'a', 0, 11, '2024-01-01'), (2, 'b', 'b', 0, 13, '2024-01-01'),"
      "(3, 'c', 'c', 0, 14, '2024-01-01');"
      "INSERT INTO summaries (project_key, day, text, created_at, source_hash) VALUES "
      "(13, '2024-01-01', 'skipped', 1, 'h'), (14, '2024-01-01', 'mapped', 1, 'h'),"
      "(0, '2024-01-01', 'unassigned', 1, 'h');");
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1234567));
  // A fixed clock makes the new project's time predictable: Fresh comes in with 0 and is stored
  // with 1234567.
  m.live.store.set_clock([now] { return now; });

  auto result = m.import();
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(result->projects_created, 1u);
  EXPECT_EQ(result->entries_added, 3u);
  EXPECT_EQ(result->summaries_added, 2u);
  const std::string snapshot = test::history_snapshot(m.live.store);
  // A matched live project keeps its name, colour and time, and takes the source prompt, trimmed,
  // because its own prompt was empty.
  EXPECT_NE(snapshot.find("'Work'|'work'|'#111'|5|'src prompt'"), std::string::npos) << snapshot;
  // Own already had a prompt, so 'theirs' is not taken.
  EXPECT_NE(snapshot.find("'Own'|'own'|''|6|'mine'"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("'Fresh'|'fresh'|'#abc'|1234567|'p'"), std::string::npos) << snapshot;
  // An entry of the blank-named project comes in unassigned.
  EXPECT_EQ(
      test::query_int(m.live.store, "SELECT project_id IS NULL FROM entries WHERE raw_text = 'b'"),
      1);
  EXPECT_EQ(test::query_int(m.live.store,
                            "SELECT p.name_key = 'work' FROM entries e JOIN projects p "
                            "ON p.id = e.project_id WHERE raw_text = 'a'"),
            1);
  EXPECT_EQ(test::query_int(m.live.store,
                            "SELECT s.project_key = p.id FROM summaries s, projects p "
                            "WHERE s.text = 'mapped' AND p.name_key = 'fresh'"),
            1);
  // The blank project's summary is dropped, so 'mapped' and 'unassigned' are the two that were
  // added.
  EXPECT_EQ(test::query_int(m.live.store, "SELECT COUNT(*) FROM summaries WHERE text = 'skipped'"),
            0);
}

TEST(ImportMerge, DuplicatesAreCountedAndTheirUsageIsNotCopied) {
  MergeCase m;
  // A live entry at 1000 ms with raw text 'same raw', and a live unassigned summary for
  // 2024-01-01.
  test::run_sql(m.live.store,
                "INSERT INTO entries (created_at, text, raw_text, inserted, day) VALUES "
                "(1000, 'edited here', 'same raw', 1, '2024-01-01');"
                "INSERT INTO summaries (project_key, day, text, created_at, source_hash) VALUES "
                "(0, '2024-01-01', 'live summary', 1, 'h');");
  // Source entry 1 has the live entry's time and raw text, so it is a duplicate although its text,
  // app and inserted differ; entry 2 differs only by 1 ms and is new.
  test::run_sql(
      m.source,
      "INSERT INTO entries (id, created_at, text, raw_text, app, inserted, project_id, "
      "search_text, words, day) VALUES "
      "(1, 1000, 'other text', 'same raw', 'other app', 0, NULL, '', 0, '2024-01-01'),"
      "(2, 1001, 'Two  Words', 'same raw', '', 1, NULL, 'stale', 99, ''),"
      "(3, 5000, 'three', 'three', '', 1, NULL, '', 0, '2024-01-02');"
      "INSERT INTO usage (created_at, day, kind, cost_micros, entry_id, estimated) VALUES "
      "(1, '2024-01-01', 'stt', 10, 1, 0), (2, '2024-01-01', 'stt', 20, 2, 1),"
      "(3, '2024-01-01', 'cleanup', 30, 2, 0), (4, '2024-01-01', 'summary', 40, NULL, 0),"
      "(5, '2024-01-02', 'stt', 50, 3, 0);"
      "INSERT INTO summaries (project_key, day, text, created_at, source_hash) VALUES "
      "(0, '2024-01-01', 'source summary', 2, 'h');");
  auto result = m.import();
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(result->duplicates, 1u);
  // Copied usage: 20 and 30 of entry 2 and 50 of entry 3, 100 in all; the 10 belongs to the
  // duplicate and the 40 to no entry.
  EXPECT_EQ(result->entries_added, 2u);
  // The source summary meets the live one for the same day and no project, and the live one stays.
  EXPECT_EQ(result->summaries_added, 0u);
  // Usage: only that of the two inserted entries, linked to their new rows.
  EXPECT_EQ(test::query_int(m.live.store, "SELECT SUM(cost_micros) FROM usage"), 100);
  EXPECT_EQ(test::query_int(m.live.store,
                            "SELECT COUNT(*) FROM usage u JOIN entries e ON e.id = "
                            "u.entry_id WHERE e.created_at = 1001"),
            2);
  EXPECT_EQ(test::query_int(m.live.store, "SELECT estimated FROM usage WHERE cost_micros = 20"), 1);
  // Search text and words recomputed; an empty day filled from the time (Athens, UTC+2).
  EXPECT_EQ(test::query_int(m.live.store, "SELECT words FROM entries WHERE created_at = 1001"), 2);
  // 1001 ms after the epoch is 02:00:01 on 1970-01-01 in Athens; the search text is lower case and
  // keeps the double space.
  EXPECT_EQ(test::query_int(m.live.store,
                            "SELECT search_text = 'two  words' AND day = '1970-01-01' "
                            "FROM entries WHERE created_at = 1001"),
            1);
  EXPECT_EQ(
      test::query_int(m.live.store, "SELECT COUNT(*) FROM summaries WHERE text = 'live summary'"),
      1);
}

// Six older backups, with 01 the oldest by time, one dated 1000 hours ahead, and an unrelated
// file.
TEST(ImportBackups, FiveAreKeptAndTheNewOneAlwaysStays) {
  LiveFolder live;
  const fs::path folder = live.data / "backups";
  fs::create_directories(folder);
  const auto base = fs::file_time_type::clock::now();
  // Six older backups, and one "from the future" as if the clock had been set back since.
  for (int i = 0; i < 6; ++i) {
    const fs::path p =
        folder / ("voice-before-import-2020-01-0" + std::to_string(i + 1) + "-000000.db");
    test::write_file(p, "old");
    fs::last_write_time(p, base - std::chrono::hours(100 - i));
  }
  const fs::path future = folder / "voice-before-import-2099-01-01-000000.db";
  test::write_file(future, "future");
  fs::last_write_time(future, base + std::chrono::hours(1000));
  // A file without the backup prefix takes no part in rotation.
  test::write_file(folder / "unrelated.db", "kept");

  auto backup = backup_before_import(live.store, live.data.path());
  ASSERT_TRUE(backup) << backup.error().chain_text();
  EXPECT_TRUE(fs::exists(*backup));
  EXPECT_EQ(backup->parent_path(), folder);
  const auto names = test::folder_names(folder);
  // Kept: the new backup, the future one and the three newest older ones (04, 05, 06); 01 to 03
  // go. The future file takes one of the five places, and the new backup stays even though the
  // future file's time is later.
  EXPECT_EQ(names.size(), 6u);  // five backups and the unrelated file
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::exists(folder / "unrelated.db"));
  // The three newest of the older ones stay.
  EXPECT_TRUE(fs::exists(folder / "voice-before-import-2020-01-06-000000.db"));
  EXPECT_TRUE(fs::exists(folder / "voice-before-import-2020-01-04-000000.db"));
  EXPECT_FALSE(fs::exists(folder / "voice-before-import-2020-01-03-000000.db"));
  // The backup is a copy of the live history.
  Store copy = test::open_test_store(*backup);
  EXPECT_EQ(test::history_snapshot(copy), test::history_snapshot(live.store));
}

TEST(ImportBackups, TakenNameGetsANumber) {
  LiveFolder live;
  auto first = backup_before_import(live.store, live.data.path());
  ASSERT_TRUE(first);
  // Make the next backup's plain name taken for whatever second it lands in.
  const std::string stamp = *local_stamp(live.store);
  // If the clock reaches the next second before the second backup, this name is never contested
  // and the check below is skipped.
  const fs::path plain = live.data / "backups" / ("voice-before-import-" + stamp + ".db");
  if (!fs::exists(plain)) test::write_file(plain, "taken");
  auto second = backup_before_import(live.store, live.data.path());
  ASSERT_TRUE(second);
  if (*local_stamp(live.store) == stamp) {
    EXPECT_EQ(second->filename().string(), "voice-before-import-" + stamp + "-2.db");
  }
}

TEST(ImportBackups, LocalStampHasTheDateAndTimeWithoutSeparators) {
  LiveFolder live;
  auto stamp = local_stamp(live.store);
  ASSERT_TRUE(stamp);
  // Example: 2026-03-05-140509 is 17 characters long, with the dash at index 10 between the date
  // and the time.
  EXPECT_EQ(stamp->size(), 17u);
  EXPECT_EQ((*stamp)[10], '-');
}

TEST(ImportMergeFailure, RollsBackAndDetaches) {
  LiveFolder live;
  TempDir tmp;
  {
    Store source = test::open_test_store(tmp / "source.db");
    // The third entry's app is a blob, which the merge cannot read as text.
    test::run_sql(source,
                  "INSERT INTO entries (created_at, text, raw_text, inserted, app) VALUES "
                  "(1, 'a', 'a', 1, ''), (2, 'b', 'b', 1, ''), (3, 'c', 'c', 1, x'01');");
  }
  const std::string before = test::history_snapshot(live.store);
  // Called directly on the source file, without the archive and file checks of import_database.
  auto result = import_merge(live.store, tmp / "source.db");
  ASSERT_FALSE(result);
  EXPECT_EQ(test::history_snapshot(live.store), before);
  // The source is no longer attached: a later merge attaches it again.
  auto again = import_merge(live.store, tmp / "source.db");
  // Had the failure left the source attached, this second attach would fail with another error;
  // the same text shows it failed the same way from a clean start.
  EXPECT_FALSE(again);
  EXPECT_EQ(result.error().chain_text(), again.error().chain_text());
}

TEST(ImportMergeFailure, WildNumbersAreRefusedBeforeTheMergeStarts) {
  LiveFolder live;
  TempDir tmp;
  {
    Store source = test::open_test_store(tmp / "source.db");
    test::seed_history(source);
    // Entry 4's duration becomes the largest 64-bit integer.
    test::run_sql(source, "UPDATE entries SET duration_ms = 9223372036854775807 WHERE id = 4;");
  }
  const std::string before = live.bytes();
  auto result = import_merge(live.store, tmp / "source.db");
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().localized_key(), nullptr) << result.error().chain_text();
  // import_merge refuses the value with the same key as import_database, and the live bytes below
  // show nothing was written.
  EXPECT_EQ(result.error().localized_key()->key, "err.import.not_an_export");
  EXPECT_NE(result.error().chain_text().find("length is out of range"), std::string::npos)
      << result.error().chain_text();
  EXPECT_EQ(live.bytes(), before);
}

TEST(ImportMerge, NumbersAtTheEdgesAreTakenAndUsageOfNoEntryIsNotChecked) {
  MergeCase m;
  test::run_sql(m.source,
                // 0001-01-02 and 9999-12-30, a day of recording and none.
                "INSERT INTO entries (created_at, text, raw_text, inserted, duration_ms, day) "
                "VALUES (-62135510400000, 'first', 'first', 1, 86400000, ''),"
                "(253402128000000, 'last', 'last', 1, 0, '');"
                "INSERT INTO usage (created_at, day, kind, audio_ms, cost_micros, entry_id) "
                "VALUES (253402128000000, '9999-12-30', 'stt', 86400000, 1000000000, 2),"
                // Never copied, so never a danger.
                "(253402300800000, '', 'summary', -1, 9223372036854775807, NULL);"
                "INSERT INTO summaries (project_key, day, text, created_at, source_hash) VALUES "
                "(0, '0001-01-02', 'old', -62135510400000, '');");
  auto result = m.import();
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(result->entries_added, 2u);
  EXPECT_EQ(result->summaries_added, 1u);
  // No imported time gives a NULL hour in SQLite's local time, so every one of them can be shown.
  EXPECT_EQ(test::query_int(m.live.store,
                            "SELECT COUNT(*) FROM entries WHERE strftime('%H', created_at / 1000, "
                            "'unixepoch', 'localtime') IS NULL"),
            0);
  // Only the entry's usage row is copied, giving 1000000000; the row of no entry, with its wild
  // values, is neither copied nor checked.
  EXPECT_EQ(test::query_int(m.live.store, "SELECT SUM(cost_micros) FROM usage"), 1000000000);
}

TEST(ImportMerge, LiveConnectionGetsItsOwnSettingsBack) {
  LiveFolder live;
  TempDir tmp;
  { Store source = test::open_test_store(tmp / "source.db"); }
  // The source store is empty, so the merge has nothing to add.
  ASSERT_TRUE(import_merge(live.store, tmp / "source.db"));
  auto lock = live.store.lock();
  int defensive = -1;
  // -1 reads the setting without changing it; 0 means defensive mode is off again after the merge.
  sqlite3_db_config(lock.connection().handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
  EXPECT_EQ(defensive, 0);
  auto st = lock.connection().prepare("PRAGMA trusted_schema");
  ASSERT_TRUE(st && *st->step());
  // trusted_schema is back at 1 after the merge.
  EXPECT_EQ(*st->get_int(0), 1);
}

TEST(ImportResultJson, KeysInOrder) {
  // Aggregate order is entries_added, duplicates, projects_created, summaries_added, backup, and
  // the JSON keys follow it.
  ImportResult r{3, 1, 2, 4, "/data/backups/voice-before-import-2026-03-05-140509.db"};
  EXPECT_EQ(json::write_compact(serialize_import_result(r)),
            "{\"entries_added\":3,\"duplicates\":1,\"projects_created\":2,\"summaries_added\":4,"
            "\"backup\":\"/data/backups/voice-before-import-2026-03-05-140509.db\"}");
}

}  // namespace
}  // namespace mirvel
