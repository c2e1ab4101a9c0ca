#include "core/exchange/export.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <system_error>

#include "core/exchange/zip_archive.h"
#include "core/i18n.h"
#include "core/unicode.h"
#include "mirvel/platform/files.h"

namespace mirvel {

namespace fs = std::filesystem;

namespace {

constexpr int kDeflateLevel = 6;
// Beyond this size the copy needs ZIP64 sizes in its local header.
constexpr std::uint64_t kLargeMember = 0xFFFFFFFEull;

Error os_error(std::error_code ec) {
  return Error::message(ec.message());
}

Error errno_error(int err) {
  return Error::message(std::strerror(err != 0 ? err : EIO));
}

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path p = path;
  p += suffix;
  return p;
}

// Streams the database copy into the current member.
Result<void> copy_file_into(zip::Writer& writer, const fs::path& source) {
  std::FILE* in = std::fopen(source.c_str(), "rb");
  if (in == nullptr) return fail(errno_error(errno));
  std::vector<char> buffer(64 * 1024);
  Result<void> result;
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n > 0) {
      result = writer.write(std::string_view(buffer.data(), n));
      if (!result) break;
    }
    if (n < buffer.size()) {
      if (std::ferror(in)) result = fail(errno_error(errno));
      break;
    }
  }
  std::fclose(in);
  return result;
}

// Text of the current member gathered in blocks: a CSV file of any length passes to the
// archive through one buffer of about this size.
class MemberText {
 public:
  static constexpr std::size_t kBlock = 256 * 1024;

  explicit MemberText(zip::Writer& writer) : writer_(writer) { text_.reserve(2 * kBlock); }

  std::string& text() { return text_; }
  Result<void> pass_on_when_full() { return text_.size() < kBlock ? Result<void>() : pass_on(); }
  Result<void> pass_on() {
    Result<void> written = writer_.write(text_);
    text_.clear();
    // A single row longer than the block gives its room back.
    if (text_.capacity() > 4 * kBlock) text_.shrink_to_fit();
    return written;
  }

 private:
  zip::Writer& writer_;
  std::string text_;
};

// Writes one CSV member: its head, then each row as the walk over the store reads it.
template <class Row>
Result<std::uint64_t> write_csv_member(
    zip::Writer& writer, const std::string& name, const Store& store, void (*head)(std::string&),
    Result<std::uint64_t> (*walk)(const Store&, const std::function<Result<void>(const Row&)>&),
    void (*write_row)(std::string&, const Row&)) {
  RETURN_IF_ERROR(writer.start_member(name, kDeflateLevel, false));
  MemberText csv(writer);
  head(csv.text());
  ASSIGN_OR_RETURN(std::uint64_t rows, walk(store, [&](const Row& row) {
                     write_row(csv.text(), row);
                     return csv.pass_on_when_full();
                   }));
  RETURN_IF_ERROR(csv.pass_on());
  return rows;
}

// The five temporary names, removed on every way out.
class TemporaryFiles {
 public:
  explicit TemporaryFiles(const fs::path& destination)
      : part(with_suffix(destination, ".part")), copy(with_suffix(destination, ".db.tmp")) {
    remove_all_of_them();
  }
  ~TemporaryFiles() { remove_all_of_them(); }
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;

  const fs::path part;
  const fs::path copy;

 private:
  void remove_all_of_them() {
    std::error_code ec;
    fs::remove(part, ec);
    fs::remove(copy, ec);
    fs::remove(with_suffix(copy, "-wal"), ec);
    fs::remove(with_suffix(copy, "-shm"), ec);
    fs::remove(with_suffix(copy, "-journal"), ec);
  }
};

Error could_not_create(const fs::path& destination, Error cause) {
  return Error::context("Could not create " + path_display_text(destination), std::move(cause));
}

// The temporary names of an archive of export_file_name: "voice-export-" + YYYY-MM-DD, an
// optional "-<n>", ".zip", then ".part" or ".db.tmp" with the database's own side files.
// Only these are Mirvel's own; nothing else in the user's folder is.
bool is_export_temporary(std::string_view name) {
  constexpr std::string_view kPrefix = "voice-export-";
  constexpr std::string_view kSuffixes[] = {".zip.part", ".zip.db.tmp", ".zip.db.tmp-wal",
                                            ".zip.db.tmp-shm", ".zip.db.tmp-journal"};
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  constexpr std::string_view kDate = "0000-00-00";
  if (name.size() < kDate.size()) return false;
  for (std::size_t i = 0; i < kDate.size(); ++i) {
    if (kDate[i] == '-' ? name[i] != '-' : !digit(name[i])) return false;
  }
  name.remove_prefix(kDate.size());
  if (name.starts_with("-")) {
    name.remove_prefix(1);
    std::size_t n = 0;
    while (n < name.size() && digit(name[n])) ++n;
    if (n == 0) return false;
    name.remove_prefix(n);
  }
  return std::find(std::begin(kSuffixes), std::end(kSuffixes), name) != std::end(kSuffixes);
}

// What exports cut off by a crash left in the folder: a whole copy of the history among
// them, which would otherwise stay for good.
void remove_stale_temporaries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_export_temporary(it->path().filename().native())) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
  }
}

std::mutex& export_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

fs::path export_file_name(const fs::path& folder, std::string_view stamp) {
  const std::string base = "voice-export-" + std::string(stamp);
  fs::path candidate = folder / (base + ".zip");
  for (std::uint64_t n = 2; platform::path_taken(candidate); ++n) {
    candidate = folder / (base + "-" + std::to_string(n) + ".zip");
  }
  return candidate;
}

Result<void> vacuum_into(const Store& store, const fs::path& target) {
  if (platform::path_taken(target))
    return fail_message(path_display_text(target) + " already exists");
  const std::string& text = target.native();
  if (!unicode::is_valid_utf8(text))
    return fail_message(path_display_text(target) + " is not a valid path");
  auto lock = store.lock();
  ASSIGN_OR_RETURN(auto st, lock.connection().prepare("VACUUM INTO ?1"));
  RETURN_IF_ERROR(st.bind_text(1, text));
  return st.run();
}

Result<std::uint64_t> for_each_export_entry(
    const Store& store, const std::function<Result<void>(const ExportEntryRow&)>& row) {
  auto lock = store.lock();
  ASSIGN_OR_RETURN(auto st, lock.connection().prepare(
                                "SELECT e.day, strftime('%H:%M:%S', e.created_at / 1000, "
                                "'unixepoch', 'localtime'), COALESCE(p.name, ''), e.text, "
                                "e.raw_text, e.app, e.window_title, e.inserted, e.duration_ms, "
                                "e.words, e.model FROM entries e LEFT JOIN projects p ON p.id = "
                                "e.project_id ORDER BY e.created_at, e.id"));
  std::uint64_t count = 0;
  ExportEntryRow r;
  for (;;) {
    ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    ASSIGN_OR_RETURN(r.day, st.get_text(0));
    ASSIGN_OR_RETURN(r.time, st.get_text(1));
    ASSIGN_OR_RETURN(r.project, st.get_text(2));
    ASSIGN_OR_RETURN(r.text, st.get_text(3));
    ASSIGN_OR_RETURN(r.raw_text, st.get_text(4));
    ASSIGN_OR_RETURN(r.app, st.get_text(5));
    ASSIGN_OR_RETURN(r.window_title, st.get_text(6));
    ASSIGN_OR_RETURN(r.inserted, st.get_bool(7));
    ASSIGN_OR_RETURN(r.duration_ms, st.get_int(8));
    ASSIGN_OR_RETURN(r.words, st.get_int(9));
    ASSIGN_OR_RETURN(r.model, st.get_text(10));
    RETURN_IF_ERROR(row(r));
    ++count;
  }
  return count;
}

Result<std::uint64_t> for_each_export_summary(
    const Store& store, const std::function<Result<void>(const ExportSummaryRow&)>& row) {
  auto lock = store.lock();
  ASSIGN_OR_RETURN(auto st, lock.connection().prepare(
                                "SELECT s.day, COALESCE(p.name, ''), s.text, s.model, "
                                "strftime('%Y-%m-%d %H:%M', s.created_at / 1000, 'unixepoch', "
                                "'localtime') FROM summaries s LEFT JOIN projects p ON p.id = "
                                "s.project_key ORDER BY s.day, COALESCE(p.name, '') COLLATE "
                                "NOCASE, s.id"));
  std::uint64_t count = 0;
  ExportSummaryRow r;
  for (;;) {
    ASSIGN_OR_RETURN(bool more, st.step());
    if (!more) break;
    ASSIGN_OR_RETURN(r.day, st.get_text(0));
    ASSIGN_OR_RETURN(r.project, st.get_text(1));
    ASSIGN_OR_RETURN(r.summary, st.get_text(2));
    ASSIGN_OR_RETURN(r.model, st.get_text(3));
    ASSIGN_OR_RETURN(r.written_at, st.get_text(4));
    RETURN_IF_ERROR(row(r));
    ++count;
  }
  return count;
}

Result<std::vector<ExportEntryRow>> export_entries(const Store& store) {
  std::vector<ExportEntryRow> rows;
  RETURN_IF_ERROR(for_each_export_entry(store, [&rows](const ExportEntryRow& r) -> Result<void> {
    rows.push_back(r);
    return {};
  }));
  return rows;
}

Result<std::vector<ExportSummaryRow>> export_summaries(const Store& store) {
  std::vector<ExportSummaryRow> rows;
  RETURN_IF_ERROR(
      for_each_export_summary(store, [&rows](const ExportSummaryRow& r) -> Result<void> {
        rows.push_back(r);
        return {};
      }));
  return rows;
}

void csv_write_row(std::string& buffer, const std::vector<std::string_view>& fields) {
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) buffer += ',';
    first = false;
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
      buffer += field;
      continue;
    }
    buffer += '"';
    for (char c : field) {
      if (c == '"') buffer += '"';
      buffer += c;
    }
    buffer += '"';
  }
  buffer += "\r\n";
}

std::string duration_seconds_text(std::int64_t duration_ms) {
  // Rounds the exact binary value to one decimal, an exact tie to the even digit, and always
  // with a decimal point: the file is read the same way whatever the desktop's language.
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, static_cast<double>(duration_ms) / 1000.0,
                              std::chars_format::fixed, 1);
  return std::string(text, result.ptr);
}

void transcripts_csv_head(std::string& buffer) {
  buffer += "\xEF\xBB\xBF";
  csv_write_row(buffer, {"date", "time", "project", "text", "raw_text", "app", "window_title",
                         "inserted", "duration_s", "words", "model"});
}

void summaries_csv_head(std::string& buffer) {
  buffer += "\xEF\xBB\xBF";
  csv_write_row(buffer, {"date", "project", "summary", "model", "written_at"});
}

void transcripts_csv_row(std::string& buffer, const ExportEntryRow& r) {
  const std::string duration = duration_seconds_text(r.duration_ms);
  const std::string words = std::to_string(r.words);
  csv_write_row(buffer, {r.day, r.time, r.project, r.text, r.raw_text, r.app, r.window_title,
                         r.inserted ? "yes" : "no", duration, words, r.model});
}

void summaries_csv_row(std::string& buffer, const ExportSummaryRow& r) {
  csv_write_row(buffer, {r.day, r.project, r.summary, r.model, r.written_at});
}

std::string transcripts_csv(const std::vector<ExportEntryRow>& rows) {
  std::string out;
  transcripts_csv_head(out);
  for (const ExportEntryRow& r : rows) transcripts_csv_row(out, r);
  return out;
}

std::string summaries_csv(const std::vector<ExportSummaryRow>& rows) {
  std::string out;
  summaries_csv_head(out);
  for (const ExportSummaryRow& r : rows) summaries_csv_row(out, r);
  return out;
}

std::string export_readme(std::string_view version, std::string_view exported_at,
                          std::uint64_t transcripts, std::uint64_t summaries) {
  const std::string indent(17, ' ');
  auto padded = [](std::string name) {
    name.resize(17, ' ');
    return name;
  };
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  line("Mirvel export");
  line("Exported " + std::string(exported_at) + " (local time) by Mirvel " + std::string(version) +
       ".");
  line(std::to_string(transcripts) + " transcripts, " + std::to_string(summaries) +
       " day summaries.");
  line("");
  line(padded("voice.db") +
       "The whole history as a SQLite database: transcripts, projects with their");
  line(indent + "summary prompts, and day summaries. Opens in any SQLite tool, for example");
  line(indent + "DB Browser for SQLite. To add it to Mirvel on another PC: Settings >");
  line(indent + "Your data > Import..., and choose this zip.");
  line(padded("transcripts.csv") +
       "One row per dictation, oldest first. Sort or filter by date for one day's");
  line(indent + "transcripts. Opens in Excel or Google Sheets (UTF-8).");
  line(padded("summaries.csv") + "The stored day summaries, one row per project and day.");
  line("");
  line("Not included: the API keys, settings and the log.");
  return out;
}

Result<ExportResult> export_all(const Store& store, const fs::path& destination,
                                std::string_view version) {
  TemporaryFiles temporary(destination);

  if (auto copied = vacuum_into(store, temporary.copy); !copied) {
    return fail(Error::context("Could not copy the database", std::move(copied).error()));
  }

  std::string exported_at;
  {
    ASSIGN_OR_RETURN(Store copy, open_store(temporary.copy.native()));
    const std::int64_t now = copy.now_ms().value_or(0);
    ASSIGN_OR_RETURN(exported_at, format_local_minute(copy, now));
    // The copy's store closes here, so that the file is complete before it is archived.
  }

  auto writer = zip::Writer::create(temporary.part);
  if (!writer) return fail(could_not_create(destination, std::move(writer).error()));

  std::error_code ec;
  const std::uint64_t copy_size = fs::file_size(temporary.copy, ec);
  if (ec) return fail(os_error(ec));

  RETURN_IF_ERROR(writer->start_member("voice.db", kDeflateLevel, copy_size > kLargeMember));
  RETURN_IF_ERROR(copy_file_into(*writer, temporary.copy));

  // The archived copy is read again for the CSV files, row by row.
  std::uint64_t entries = 0;
  std::uint64_t summaries = 0;
  {
    ASSIGN_OR_RETURN(Store copy, open_store(temporary.copy.native()));
    ASSIGN_OR_RETURN(entries, write_csv_member<ExportEntryRow>(
                                  *writer, "transcripts.csv", copy, transcripts_csv_head,
                                  for_each_export_entry, transcripts_csv_row));
    ASSIGN_OR_RETURN(summaries, write_csv_member<ExportSummaryRow>(
                                    *writer, "summaries.csv", copy, summaries_csv_head,
                                    for_each_export_summary, summaries_csv_row));
  }
  RETURN_IF_ERROR(writer->start_member("README.txt", kDeflateLevel, false));
  RETURN_IF_ERROR(writer->write(export_readme(version, exported_at, entries, summaries)));
  RETURN_IF_ERROR(writer->finish());
  if (auto synced = platform::sync_file(temporary.part)) return fail(os_error(synced));

  // Never over something that appeared at the destination since its name was chosen.
  if (auto moved = platform::rename_no_replace(temporary.part, destination)) {
    return fail(could_not_create(destination, os_error(moved)));
  }

  const std::uint64_t size = fs::file_size(destination, ec);
  if (ec) return fail(os_error(ec));

  ExportResult result;
  result.path = path_display_text(destination);
  result.file_name = destination.has_filename() ? path_display_text(destination.filename()) : "";
  result.transcripts = entries;
  result.summaries = summaries;
  result.bytes = size;
  return result;
}

Result<ExportResult> export_to_folder(const Store& store, const fs::path& folder,
                                      std::string_view version) {
  std::lock_guard hold(export_mutex());
  // Exports in this process run one at a time, so none of these is in use now.
  remove_stale_temporaries(folder);
  ASSIGN_OR_RETURN(std::string today, local_date_with_modifier(store, 0));
  return export_all(store, export_file_name(folder, today), version);
}

json::ordered_json serialize_export_result(const ExportResult& result) {
  json::ordered_json out = json::ordered_json::object();
  out["path"] = result.path;
  out["file_name"] = result.file_name;
  out["transcripts"] = result.transcripts;
  out["summaries"] = result.summaries;
  out["bytes"] = result.bytes;
  return out;
}

}  // namespace mirvel
