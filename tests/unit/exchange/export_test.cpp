/*
 * Tests of the export. export_all builds an archive of a database copy, two CSV files and a
 * README, checked through the raw local headers, the project's ZIP reader and, when Python is
 * configured, Python's zipfile. The CSV builders, field quoting, duration rounding, the README
 * text and the result's JSON are tested on their own. The rest covers how export_file_name and
 * export_to_folder pick a free name, clear temporaries of killed exports, and fail without
 * touching files that are not the export's own.
 */
#include "core/exchange/export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "core/exchange/zip_archive.h"
#include "core/store/entries.h"
#include "core/store/sqlite.h"
#include "exchange_fixtures.h"
#include "unit/test_support.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// data is declared before store, so its folder exists when the store is opened in it; downloads is
// the folder the archive is written into.
struct ExportFolder {
  TempDir data;
  TempDir downloads;
  Store store = test::open_test_store(data / "voice.db");
};

TEST(ExportArchive, HoldsTheFourMembersDeflatedWithTheFixedStamp) {
  ExportFolder f;
  test::seed_history(f.store);
  const fs::path destination = f.downloads / "voice-export-2024-03-06.zip";

  // The version text is passed through to the README.
  auto result = export_all(f.store, destination, "0.1.7");
  ASSERT_TRUE(result) << result.error().chain_text();

  EXPECT_EQ(result->path, destination.string());
  EXPECT_EQ(result->file_name, "voice-export-2024-03-06.zip");
  // The four seeded entries and the two seeded summaries.
  EXPECT_EQ(result->transcripts, 4u);
  EXPECT_EQ(result->summaries, 2u);
  EXPECT_EQ(result->bytes, fs::file_size(destination));
  // Nothing of the work is left beside the archive.
  EXPECT_EQ(test::folder_names(f.downloads.path()),
            std::vector<std::string>{"voice-export-2024-03-06.zip"});

  // The raw bytes are walked, not read through the ZIP reader, so the stamp and flags are checked
  // exactly as written.
  const auto members = test::local_members(test::read_file(destination));
  ASSERT_EQ(members.size(), 4u);
  const char* names[] = {"voice.db", "transcripts.csv", "summaries.csv", "README.txt"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(members[i].name, names[i]);
    EXPECT_EQ(members[i].method, 8);        // Deflate
    EXPECT_EQ(members[i].dos_time, 0);      // 00:00:00
    // 0x21 puts month 1 in bits 5 to 8 and day 1 in the low five bits, with a year offset of 0
    // from 1980.
    EXPECT_EQ(members[i].dos_date, 0x21);   // 1980-01-01
    EXPECT_EQ(members[i].flags & 1, 0);     // not encrypted
    EXPECT_EQ(members[i].extra_length, 0);  // small members carry no ZIP64 sizes
  }

  // The CSV members are the files built from the live history.
  EXPECT_EQ(test::member_bytes(destination, "transcripts.csv"),
            transcripts_csv(*export_entries(f.store)));
  EXPECT_EQ(test::member_bytes(destination, "summaries.csv"),
            summaries_csv(*export_summaries(f.store)));
  const std::string readme = test::member_bytes(destination, "README.txt");
  EXPECT_TRUE(std::regex_search(
      readme,
      std::regex("^Mirvel export\r\nExported \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d \\(local "
                 "time\\) by Mirvel 0\\.1\\.7\\.\r\n4 transcripts, 2 day summaries\\.\r\n")))
      << readme;

  // The database member opens at the current version, with the whole history.
  TempDir out;
  // The member is written to disk so that SQLite can open it.
  test::write_file(out / "voice.db", test::member_bytes(destination, "voice.db"));
  {
    auto c = sqlite::Connection::open_read_only((out / "voice.db").native());
    ASSERT_TRUE(c);
    auto st = c->prepare("PRAGMA user_version");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(*st->get_int(0), 3);
  }
  Store copy = test::open_test_store(out / "voice.db");
  // Snapshots carry no row ids, so equality shows the copy holds the same history.
  EXPECT_EQ(test::history_snapshot(copy), test::history_snapshot(f.store));
}

#ifdef MIRVEL_PYTHON3
// A second opinion on the archive's layout from Python's zipfile.
TEST(ExportArchive, ReadsBackInPythonZipfile) {
  ExportFolder f;
  test::seed_history(f.store);
  const fs::path destination = f.downloads / "voice-export-2024-03-06.zip";
  ASSERT_TRUE(export_all(f.store, destination, "0.1.7"));
  const fs::path script = f.downloads / "check.py";
  test::write_file(script,
                   "import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "assert z.testzip() is None\n"
                   "for i in z.infolist():\n"
                   "    print(i.filename, i.compress_type, i.date_time, i.flag_bits & 1)\n");
  // The script's output is redirected into a file in downloads and compared below.
  const std::string command = std::string(MIRVEL_PYTHON3) + " " + script.string() + " " +
                              destination.string() + " > " + (f.downloads / "out.txt").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  // zipfile prints the DOS stamp as a tuple; 1980-01-01 00:00:00 is the fixed stamp checked above,
  // and the last number is the encryption bit.
  EXPECT_EQ(test::read_file(f.downloads / "out.txt"),
            "voice.db 8 (1980, 1, 1, 0, 0, 0) 0\n"
            "transcripts.csv 8 (1980, 1, 1, 0, 0, 0) 0\n"
            "summaries.csv 8 (1980, 1, 1, 0, 0, 0) 0\n"
            "README.txt 8 (1980, 1, 1, 0, 0, 0) 0\n");
}
#endif

// Worked row: created_at 1709647200000 ms is 2024-03-05 14:00 UTC, printed as 16:00:00 in Athens.
// Fields holding a comma, a quote or a line break are quoted with inner quotes doubled; "x; y" and
// leading or trailing spaces and tabs stay bare. An entry without a project leaves that field
// empty, and an empty model ends the line in a comma.
TEST(ExportArchive, TranscriptsCsvHasTheBomQuotingAndRounding) {
  ExportFolder f;
  test::seed_history(f.store);
  auto rows = export_entries(f.store);
  ASSERT_TRUE(rows);
  // Times are local (the tests run in Europe/Athens, two hours east of UTC in March).
  EXPECT_EQ(transcripts_csv(*rows),
            "\xEF\xBB\xBF"
            "date,time,project,text,raw_text,app,window_title,inserted,duration_s,words,model\r\n"
            "2024-03-05,16:00:00,Work,\"Hello, world\",hello world,firefox,\"Mail \"\"draft\"\"\","
            "yes,1.2,2,whisper-1\r\n"
            "2024-03-05,16:01:00,,\"Line one\nline two\",line one line two,gedit,,no,1.3,4,"
            "whisper-1\r\n"
            "2024-03-06,16:00:00,Ελληνικά,Γεια σου,γεια σου,code,x; y,yes,60.0,2,"
            "gpt-4o-transcribe\r\n"
            "2024-03-06,16:01:00,Work,  spaces\tand tabs , spaces ,,,no,0.0,3,\r\n");

  auto summaries = export_summaries(f.store);
  ASSERT_TRUE(summaries);
  // Worked value: 1709651000000 ms is 15:03:20 UTC, printed as 17:03 local with the seconds
  // dropped. The summary with project_key 0 has an empty project field.
  EXPECT_EQ(summaries_csv(*summaries),
            "\xEF\xBB\xBF"
            "date,project,summary,model,written_at\r\n"
            "2024-03-05,,Loose notes,gpt-4o-mini,2024-03-05 17:03\r\n"
            "2024-03-05,Work,\"Worked, \"\"hard\"\".\",gpt-4o-mini,2024-03-05 16:46\r\n");
}

// The rows pass to the archive in blocks as they are read: a history of several blocks,
// with rows that need quoting, comes out whole and in order.
TEST(ExportArchive, AHistoryOfManyBlocksIsWrittenWhole) {
  ExportFolder f;
  // 3000 rows one second apart, each with a comma, quotes, a line break and up to 399 padding
  // letters, so the CSV spans several blocks and passes 600,000 bytes.
  for (int i = 0; i < 3000; ++i) {
    NewEntry e;
    e.text = "Row " + std::to_string(i) + ", \"quoted\"\nthen " + std::string(i % 400, 'x');
    e.raw_text = e.text;
    e.app = "code";
    ASSERT_TRUE(insert_entry(f.store, e, 1'700'000'000'000 + i * 1000));
  }
  const fs::path destination = f.downloads / "voice-export-2024-03-06.zip";
  auto result = export_all(f.store, destination, "0.1.7");
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(result->transcripts, 3000u);
  const std::string csv = test::member_bytes(destination, "transcripts.csv");
  EXPECT_GT(csv.size(), 600'000u);
  // The member written block by block must match the CSV built in one piece from the same rows.
  EXPECT_EQ(csv, transcripts_csv(*export_entries(f.store)));
}

TEST(ExportArchive, EmptyHistoryGivesHeaderRowsOnly) {
  // With no rows the UTF-8 byte order mark and the CRLF header line are still written.
  EXPECT_EQ(transcripts_csv({}),
            "\xEF\xBB\xBF"
            "date,time,project,text,raw_text,app,window_title,inserted,duration_s,words,model\r\n");
  EXPECT_EQ(summaries_csv({}),
            "\xEF\xBB\xBF"
            "date,project,summary,model,written_at\r\n");
}

TEST(ExportArchive, CsvFieldsAreQuotedOnlyWhenNeeded) {
  struct Case {
    std::string field;
    std::string written;
  };
  // Only a comma, a double quote, CR or LF causes quoting; spaces, tabs and semicolons do not.
  // Inner quotes are doubled, so a lone quote becomes four.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"  spaced\t", "  spaced\t"},
      {"a;b", "a;b"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"cr\rx", "\"cr\rx\""},
      {"lf\nx", "\"lf\nx\""},
      {"\"", "\"\"\"\""},
  };
  for (const Case& c : cases) {
    std::string out;
    // A second field follows each case, so the output shows the separator after the field and the
    // CRLF row end.
    csv_write_row(out, {c.field, "z"});
    EXPECT_EQ(out, c.written + ",z\r\n") << c.field;
  }
}

TEST(ExportArchive, DurationsRoundToTheNearestTenthTiesToEven) {
  // 1250 ms is 1.25 s and gives 1.2, 1750 ms is 1.75 s and gives 1.8, and 1260 ms is past the
  // midpoint and gives 1.3; a negative length keeps its sign.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0.0"},      {1250, "1.2"}, {1260, "1.3"}, {1750, "1.8"},
      {60000, "60.0"}, {50, "0.1"},   {49, "0.0"},   {-1500, "-1.5"},
  };
  for (auto [ms, text] : cases) EXPECT_EQ(duration_seconds_text(ms), text) << ms;
}

TEST(ExportArchive, ReadmeMatchesTheGoldenFile) {
  // The README is built from the version, the time text and the two counts, and compared whole
  // with a stored file.
  EXPECT_EQ(export_readme("0.1.7", "2026-03-05 14:07", 2, 1), test::fixture("exchange/README.txt"));
}

// A name that exists in any form, whether file, folder or dangling link, is skipped, and the
// suffix counts up from -2.
TEST(ExportFileName, CountsUpPastTakenNamesFoldersIncluded) {
  TempDir folder;
  EXPECT_EQ(export_file_name(folder.path(), "2026-03-05"), folder / "voice-export-2026-03-05.zip");
  test::write_file(folder / "voice-export-2026-03-05.zip", "x");
  EXPECT_EQ(export_file_name(folder.path(), "2026-03-05"),
            folder / "voice-export-2026-03-05-2.zip");
  fs::create_directory(folder / "voice-export-2026-03-05-2.zip");
  EXPECT_EQ(export_file_name(folder.path(), "2026-03-05"),
            folder / "voice-export-2026-03-05-3.zip");
  // A dangling link takes its name too.
  fs::create_symlink(folder / "nowhere", folder / "voice-export-2026-03-05-3.zip");
  // A check that followed the link would find nothing at its target and hand out this name again.
  EXPECT_EQ(export_file_name(folder.path(), "2026-03-05"),
            folder / "voice-export-2026-03-05-4.zip");
}

TEST(ExportToFolder, SecondExportOfTheDayGetsTheNextNumber) {
  ExportFolder f;
  // Today's date as the store computes it, used to build the expected names.
  const std::string today = *local_date_with_modifier(f.store, 0);
  auto first = export_to_folder(f.store, f.downloads.path(), "0.1.7");
  auto second = export_to_folder(f.store, f.downloads.path(), "0.1.7");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->file_name, "voice-export-" + today + ".zip");
  EXPECT_EQ(second->file_name, "voice-export-" + today + "-2.zip");
  // The store holds no entries, so this archive counts no transcripts.
  EXPECT_EQ(second->transcripts, 0u);
  // '-' sorts before '.', so the -2 archive is listed first.
  EXPECT_EQ(test::folder_names(f.downloads.path()),
            (std::vector<std::string>{"voice-export-" + today + "-2.zip",
                                      "voice-export-" + today + ".zip"}));
}

// A killed export leaves its temporary files under its own date's name, which a later day's
// export never reuses: the next export removes them, and nothing else of the user's.
TEST(ExportToFolder, TemporariesOfKilledExportsAreRemovedAndNothingElse) {
  // Stale names have the form voice-export-DATE or DATE-N, then .zip and .part or .db.tmp, the
  // latter with SQLite's -wal, -shm or -journal side files. Each of the user's names differs by a
  // suffix, a prefix, a non-date middle or an empty number, and must keep its content.
  ExportFolder f;
  const std::vector<std::string> stale = {
      "voice-export-2020-01-01.zip.part",          "voice-export-2020-01-01.zip.db.tmp",
      "voice-export-2020-01-01-3.zip.db.tmp",      "voice-export-2020-01-01-3.zip.db.tmp-wal",
      "voice-export-2020-01-01-3.zip.db.tmp-shm",  "voice-export-2020-01-01-12.zip.part",
      "voice-export-2020-01-02.zip.db.tmp-journal"};
  const std::vector<std::string> users = {"voice-export-2020-01-01.zip",
                                          "voice-export-2020-01-01.zip.part.mine",
                                          "voice-export-notes.zip.part",
                                          "voice-export-2020-01-01-.zip.part",
                                          "my-voice-export-2020-01-01.zip.part",
                                          "report.zip.part",
                                          "report.zip.db.tmp"};
  for (const auto& name : stale) test::write_file(f.downloads / name, "left behind");
  for (const auto& name : users) test::write_file(f.downloads / name, "the user's");
  // Not a file, so not an export's temporary either.
  fs::create_directories(f.downloads / "voice-export-2020-01-03.zip.part" / "inner");

  // export_to_folder clears the temporaries before it writes today's archive.
  auto result = export_to_folder(f.store, f.downloads.path(), "0.1.7");
  ASSERT_TRUE(result) << result.error().chain_text();

  // Expected: every user file, the new archive and the .part folder.
  std::vector<std::string> expected = users;
  expected.push_back(result->file_name);
  expected.push_back("voice-export-2020-01-03.zip.part");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::folder_names(f.downloads.path()), expected);
  for (const auto& name : users) EXPECT_EQ(test::read_file(f.downloads / name), "the user's");
}

TEST(ExportFailure, NeverReplacesAFileThatAppearedAtTheDestination) {
  ExportFolder f;
  const fs::path destination = f.downloads / "voice-export-2024-03-06.zip";
  // The file stands at the exact name export_all is told to write.
  test::write_file(destination, "someone else's archive");
  // Leftovers of a killed export under the temporary names are cleared first.
  test::write_file(f.downloads / "voice-export-2024-03-06.zip.part", "old part");
  test::write_file(f.downloads / "voice-export-2024-03-06.zip.db.tmp", "old copy");

  auto result = export_all(f.store, destination, "0.1.7");
  ASSERT_FALSE(result);
  // The error names the destination, followed by the system's text for an existing file.
  EXPECT_EQ(result.error().chain_text(),
            "Could not create " + destination.string() + ": File exists");
  EXPECT_EQ(test::read_file(destination), "someone else's archive");
  // The cleared .part and .db.tmp are gone, and no new temporary is left.
  EXPECT_EQ(test::folder_names(f.downloads.path()),
            std::vector<std::string>{"voice-export-2024-03-06.zip"});
}

TEST(ExportFailure, CopyInTheWayFailsBeforeAnythingIsWritten) {
  ExportFolder f;
  const fs::path destination = f.downloads / "voice-export-2024-03-06.zip";
  // A folder that cannot be removed as a file stands where the copy goes.
  fs::create_directories(f.downloads / "voice-export-2024-03-06.zip.db.tmp" / "inner");
  auto result = export_all(f.store, destination, "0.1.7");
  ASSERT_FALSE(result);
  // The error names the .db.tmp path, and nothing else is created.
  EXPECT_EQ(result.error().chain_text(),
            "Could not copy the database: " + destination.string() + ".db.tmp already exists");
  EXPECT_EQ(test::folder_names(f.downloads.path()),
            std::vector<std::string>{"voice-export-2024-03-06.zip.db.tmp"});
}

TEST(ExportFailure, PartFileThatCannotBeCreatedNamesTheFinalPath) {
  ExportFolder f;
  const fs::path destination = f.downloads / "voice-export-2024-03-06.zip";
  // The same kind of obstacle, this time under the archive's .part name.
  fs::create_directories(f.downloads / "voice-export-2024-03-06.zip.part" / "inner");
  auto result = export_all(f.store, destination, "0.1.7");
  ASSERT_FALSE(result);
  // text() is the top of the chain; it names the final archive, not the .part path.
  EXPECT_EQ(result.error().text(), "Could not create " + destination.string());
  // The copy and its side files are gone; only the obstacle stays.
  EXPECT_EQ(test::folder_names(f.downloads.path()),
            std::vector<std::string>{"voice-export-2024-03-06.zip.part"});
}

TEST(ExportResultJson, KeysInOrder) {
  // Aggregate order is path, file_name, transcripts, summaries, bytes, and the JSON keys follow
  // it.
  ExportResult r{"/home/u/Downloads/voice-export-2026-03-05.zip", "voice-export-2026-03-05.zip", 3,
                 1, 2048};
  EXPECT_EQ(json::write_compact(serialize_export_result(r)),
            "{\"path\":\"/home/u/Downloads/voice-export-2026-03-05.zip\",\"file_name\":"
            "\"voice-export-2026-03-05.zip\",\"transcripts\":3,\"summaries\":1,\"bytes\":2048}");
}

}  // namespace
}  // namespace mirvel
