// The export archive: the whole history in one ZIP in the user's Downloads folder, with a
// consistent copy of voice.db, transcripts.csv, summaries.csv and a README.txt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/store/store.h"

namespace mirvel {

// What an export wrote.
struct ExportResult {
  std::string path;       // full path of the archive
  std::string file_name;  // its last component ("" when none)
  std::uint64_t transcripts = 0;
  std::uint64_t summaries = 0;
  std::uint64_t bytes = 0;  // size of the archive on disk
  bool operator==(const ExportResult&) const = default;
};

// One dictation as exported.
struct ExportEntryRow {
  std::string day;
  std::string time;
  std::string project;
  std::string text;
  std::string raw_text;
  std::string app;
  std::string window_title;
  bool inserted = false;
  std::int64_t duration_ms = 0;
  std::int64_t words = 0;
  std::string model;
  bool operator==(const ExportEntryRow&) const = default;
};

// One stored day summary as exported.
struct ExportSummaryRow {
  std::string day;
  std::string project;
  std::string summary;
  std::string model;
  std::string written_at;
  bool operator==(const ExportSummaryRow&) const = default;
};

// The first free archive name in `folder` for the date `stamp`: "voice-export-<stamp>.zip",
// then "-2.zip", "-3.zip", ... A name is taken when anything (file, folder, link) is there.
std::filesystem::path export_file_name(const std::filesystem::path& folder, std::string_view stamp);

// Writes a consistent copy of the store's database to `target`, which must not exist
// ("VACUUM INTO" under the store's lock).
Result<void> vacuum_into(const Store& store, const std::filesystem::path& target);

// Hands every entry, oldest first, or every stored day summary, in the order of the CSV
// files, to `row` as it is read (the store's lock held throughout); the first error of the
// database or of `row` ends the walk. Answers the number of rows.
Result<std::uint64_t> for_each_export_entry(
    const Store& store, const std::function<Result<void>(const ExportEntryRow&)>& row);
Result<std::uint64_t> for_each_export_summary(
    const Store& store, const std::function<Result<void>(const ExportSummaryRow&)>& row);
// All of them at once.
Result<std::vector<ExportEntryRow>> export_entries(const Store& store);
Result<std::vector<ExportSummaryRow>> export_summaries(const Store& store);

// One CSV row with its CR LF: fields quoted exactly when they hold a comma, a double
// quote, CR or LF, inner quotes doubled.
void csv_write_row(std::string& buffer, const std::vector<std::string_view>& fields);
// The start of each file: the UTF-8 byte-order mark and the header row.
void transcripts_csv_head(std::string& buffer);
void summaries_csv_head(std::string& buffer);
// One row of each file.
void transcripts_csv_row(std::string& buffer, const ExportEntryRow& row);
void summaries_csv_row(std::string& buffer, const ExportSummaryRow& row);
// The whole files.
std::string transcripts_csv(const std::vector<ExportEntryRow>& rows);
std::string summaries_csv(const std::vector<ExportSummaryRow>& rows);
// A duration in milliseconds as seconds with one decimal (1250 -> "1.2", 1260 -> "1.3").
std::string duration_seconds_text(std::int64_t duration_ms);

// The read-me of the archive, CR LF line ends.
std::string export_readme(std::string_view version, std::string_view exported_at,
                          std::uint64_t transcripts, std::uint64_t summaries);

// Writes the archive to `destination` (through destination + ".part" and a copy at
// destination + ".db.tmp"; none of the temporary files outlives the call). The final
// rename never replaces anything that appeared at `destination` meanwhile. The CSV rows go
// into the archive as they are read from the copy, so the memory an export needs does not
// grow with the history.
Result<ExportResult> export_all(const Store& store, const std::filesystem::path& destination,
                                std::string_view version);

// The whole export job: today's local date from the store, the first free name in
// `folder`, then export_all. Exports in this process run one at a time, so two of them
// never pick the same name. Temporary files that earlier exports cut off by a crash left in
// `folder` (the ".part" and ".db.tmp" names of an export's archive) are removed first.
Result<ExportResult> export_to_folder(const Store& store, const std::filesystem::path& folder,
                                      std::string_view version);

json::ordered_json serialize_export_result(const ExportResult& result);

}  // namespace mirvel
