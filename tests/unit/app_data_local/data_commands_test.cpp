// Export, import and the data folder as the pages call them: the answers, the events, the
// log lines, what the file manager and the chooser were asked, and that a refused import
// leaves voice.db as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "commands_fixture.h"
#include "core/exchange/zip_archive.h"
#include "core/store/entries.h"
#include "core/store/store.h"
#include "core/version.h"

namespace mirvel::app::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class DataCommands : public CommandsFixture {
 protected:
  void SetUp() override { start_local(); }

  void add_entries(int n) {
    for (int i = 0; i < n; ++i) {
      NewEntry entry;
      entry.text = "entry " + std::to_string(i);
      entry.raw_text = entry.text;
      entry.app = "xterm";
      entry.model = "gpt-transcribe";
      entry.duration_ms = 1000;
      ASSERT_TRUE(insert_entry(state().store, entry, 1'700'000'000'000 + i));
    }
  }

  std::string today() { return *local_date_with_modifier(state().store, 0); }

  // One member of an archive, as text.
  std::string member_text(const fs::path& archive, const std::string& name) {
    auto reader = zip::Reader::open(archive);
    EXPECT_TRUE(reader);
    if (!reader) return {};
    auto found = reader->find(name);
    EXPECT_TRUE(found && *found) << name;
    const fs::path out_path = temp / "member";
    std::FILE* out = std::fopen(out_path.c_str(), "wb");
    auto n = reader->extract_current(out, 1u << 20);
    std::fclose(out);
    EXPECT_TRUE(n);
    return mirvel::test::read_file(out_path);
  }

  // The three change events of an import, in the order they were sent.
  std::vector<std::string> import_events() const {
    std::vector<std::string> out;
    for (const auto& e : shell.emitted()) {
      if (e.event == "projects-changed" || e.event == "entries-changed" ||
          e.event == "summaries-changed") {
        out.push_back(e.event);
      }
    }
    return out;
  }
};

TEST_F(DataCommands, ExportWritesTheArchiveInDownloadsShowsItAndNumbersTheNextOne) {
  add_entries(3);
  testing::internal::CaptureStderr();
  Answer first = call("export_data");
  Answer second = call("export_data");
  auto lines = log_messages(testing::internal::GetCapturedStderr());

  ASSERT_TRUE(first.ok) << first.text;
  const std::string name = "voice-export-" + today() + ".zip";
  const fs::path path = temp / "Downloads" / name;
  ASSERT_TRUE(fs::is_regular_file(path));
  // The Downloads folder did not exist: the export made it.
  EXPECT_EQ(first.text, R"({"path":")" + path.string() + R"(","file_name":")" + name +
                            R"(","transcripts":3,"summaries":0,"bytes":)" +
                            std::to_string(fs::file_size(path)) + "}");
  ASSERT_TRUE(second.ok) << second.text;
  const fs::path path2 = temp / "Downloads" / ("voice-export-" + today() + "-2.zip");
  EXPECT_TRUE(fs::is_regular_file(path2));
  EXPECT_THAT(file_manager->shown_items(), ElementsAre(path, path2));
  // The read-me names the version of the program that wrote it.
  EXPECT_THAT(member_text(path, "README.txt"),
              HasSubstr("by Mirvel " + std::string(program_version()) + ".\r\n"));
  EXPECT_THAT(
      lines, Contains("exported 3 transcripts, " + std::to_string(fs::file_size(path)) + " bytes"));
}

TEST_F(DataCommands, ExportsStartedTogetherNeverShareAName) {
  std::vector<std::future<Answer>> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(std::async(std::launch::async, [this] { return call("export_data"); }));
  }
  std::set<std::string> names;
  for (auto& r : running) {
    Answer a = r.get();
    ASSERT_TRUE(a.ok) << a.text;
    names.insert(json::ordered_json::parse(a.text)["file_name"].get<std::string>());
  }
  EXPECT_EQ(names.size(), 3u);
}

TEST_F(DataCommands, ExportWithAnEmptyHistoryStillWritesAnArchive) {
  testing::internal::CaptureStderr();
  Answer a = call("export_data");
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_THAT(a.text, HasSubstr(R"("transcripts":0,"summaries":0)"));
  EXPECT_THAT(lines, Contains(StartsWith("exported 0 transcripts, ")));
  EXPECT_EQ(file_manager->shown_items().size(), 1u);
}

TEST_F(DataCommands, ExportFailuresAnswerTheirTextAndWriteNothing) {
  // No Downloads folder at all.
  downloads.reset();
  testing::internal::CaptureStderr();
  Answer none = call("export_data");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.text, "Could not find the Downloads folder: unknown path");

  // A Downloads "folder" that is a file: the export job fails and says why.
  downloads = temp / "not-a-folder";
  mirvel::test::write_file(*downloads, "x");
  Answer failed = call("export_data");
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_FALSE(failed.ok);
  EXPECT_THAT(failed.text, StartsWith("Could not create " + downloads->string() + ": "));
  EXPECT_THAT(lines, Contains(StartsWith("export failed: Could not create ")));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("export failed", 0) == 0; }),
            1);
  EXPECT_THAT(file_manager->shown_items(), IsEmpty());

  // In Greek the text of the missing folder is the Greek one.
  downloads.reset();
  set_current_language(Language::Greek);
  Answer greek = call("export_data");
  EXPECT_EQ(greek.text,
            translate_with_args(Language::Greek, "err.downloads", {{"detail", "unknown path"}}));
  EXPECT_NE(greek.text, none.text);
}

TEST_F(DataCommands, PickImportFileAsksTheChooserAndAnswersThePathOrNull) {
  fs::create_directories(*downloads);
  Answer cancelled = call("pick_import_file");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "null");

  dialog->choose(temp / "with space" / "voice-export-2026-01-02.zip");
  Answer chosen = call("pick_import_file");
  EXPECT_TRUE(chosen.ok);
  EXPECT_EQ(chosen.text,
            "\"" + (temp / "with space" / "voice-export-2026-01-02.zip").string() + "\"");

  dialog->fail("no display");
  Answer failed = call("pick_import_file");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "no display");

  auto requests = dialog->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].title, "Import a Mirvel export");
  EXPECT_THAT(requests[0].filters,
              ElementsAre(platform::FileFilter{"Mirvel export (*.zip; *.db; *.sqlite)",
                                               {"*.zip", "*.db", "*.sqlite"}},
                          platform::FileFilter{"All files", {"*"}}));
  EXPECT_EQ(requests[0].owner, state().main_hwnd.load());
  EXPECT_NE(requests[0].owner, 0u);
  // It opens in the Downloads folder, where exports go; without one, where it likes.
  EXPECT_EQ(requests[0].folder, downloads);
  downloads = temp / "no-such-folder";
  (void)call("pick_import_file");
  downloads.reset();
  (void)call("pick_import_file");
  requests = dialog->requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[3].folder, std::nullopt);
  EXPECT_EQ(requests[4].folder, std::nullopt);
  // Choosing is no change: nothing is announced.
  EXPECT_THAT(import_events(), IsEmpty());
}

TEST_F(DataCommands, PickImportFileRefusesANameThatIsNotUtf8) {
  // "café.zip" in Latin-1: the page could not send this name back unchanged.
  dialog->choose(temp / "caf\xE9.zip");
  Answer a = call("pick_import_file");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, (temp / "caf\xEF\xBF\xBD.zip").string() +
                        " is not a valid path (its name is not UTF-8)");
  EXPECT_THAT(import_events(), IsEmpty());
}

TEST_F(DataCommands, PickImportFileWithoutAChooserSaysSo) {
  set_data_desktop({[this] { return downloads; }, nullptr, file_manager});
  Answer a = call("pick_import_file");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "no file chooser on this desktop");
}

// A file that import refuses, and the text the page gets for it.
struct RefusedImport {
  std::string label;
  std::function<fs::path(const fs::path& dir)> make;
  std::string text;
};

TEST_F(DataCommands, RefusedImportsAnswerTheirTextAnnounceNothingAndLeaveTheHistory) {
  add_entries(2);
  // Everything the store wrote is in voice.db itself before the bytes are compared.
  ASSERT_TRUE(state().store.lock().connection().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  const fs::path db = data_dir() / "voice.db";
  const std::string before = mirvel::test::read_file(db);

  const std::vector<RefusedImport> cases = {
      {"text file",
       [](const fs::path& dir) {
         mirvel::test::write_file(dir / "notes.txt", "just some words, not a database");
         return dir / "notes.txt";
       },
       translate(Language::English, "err.import.not_an_export")},
      {"zip without voice.db",
       [](const fs::path& dir) {
         auto zip = zip::Writer::create(dir / "notes.zip");
         EXPECT_TRUE(zip);
         EXPECT_TRUE(zip->start_member("notes.txt", 6, false));
         EXPECT_TRUE(zip->write("no history here"));
         EXPECT_TRUE(zip->finish());
         return dir / "notes.zip";
       },
       translate(Language::English, "err.import.no_db")},
      {"missing file", [](const fs::path& dir) { return dir / "gone.zip"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path file = c.make(temp.path());
    testing::internal::CaptureStderr();
    Answer a =
        call("import_data", json::write_compact(json::ordered_json{{"path", file.string()}}));
    auto lines = log_messages(testing::internal::GetCapturedStderr());
    EXPECT_FALSE(a.ok);
    if (!c.text.empty()) {
      EXPECT_EQ(a.text, c.text);
    }
    EXPECT_FALSE(a.text.empty());
    EXPECT_THAT(lines, Contains("import failed: " + a.text));
    EXPECT_THAT(import_events(), IsEmpty());
    EXPECT_EQ(mirvel::test::read_file(db), before);
  }
}

TEST_F(DataCommands, ImportMergesAnExportAndAnnouncesThreeChangesInOrder) {
  add_entries(2);
  Answer exported = call("export_data");
  ASSERT_TRUE(exported.ok) << exported.text;
  std::string archive = json::ordered_json::parse(exported.text)["path"].get<std::string>();

  testing::internal::CaptureStderr();
  Answer imported = call("import_data", json::write_compact(json::ordered_json{{"path", archive}}));
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(imported.ok) << imported.text;
  std::string backup = json::ordered_json::parse(imported.text)["backup"].get<std::string>();
  EXPECT_EQ(imported.text,
            R"({"entries_added":0,"duplicates":2,"projects_created":0,"summaries_added":0,)"
            R"("backup":")" +
                backup + "\"}");
  EXPECT_TRUE(fs::is_regular_file(backup));
  EXPECT_EQ(fs::path(backup).parent_path(), data_dir() / "backups");
  EXPECT_THAT(import_events(),
              ElementsAre("projects-changed", "entries-changed", "summaries-changed"));
  EXPECT_THAT(lines, Contains("imported 0 entries (2 already here), 0 projects, 0 summaries; "
                              "backup " +
                              backup));
}

TEST_F(DataCommands, OpenDataDirAnswersNullWhetherOrNotAFileManagerOpens) {
  EXPECT_EQ(call("open_data_dir").text, "null");
  file_manager->set_starts(false);
  Answer a = call("open_data_dir");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");
  EXPECT_THAT(file_manager->opened_folders(), ElementsAre(data_dir(), data_dir()));
}

}  // namespace
}  // namespace mirvel::app::test
