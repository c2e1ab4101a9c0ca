#include "core/exchange/import.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/exchange/export.h"
#include "core/exchange/zip_archive.h"
#include "core/i18n.h"
#include "core/store/entries.h"
#include "core/store/projects.h"
#include "core/unicode.h"
#include "mirvel/platform/files.h"

namespace mirvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupPrefix = "voice-before-import-";

Error os_error(std::error_code ec) {
  return Error::message(ec.message());
}

Error errno_error(int err) {
  return Error::message(std::strerror(err != 0 ? err : EIO));
}

Error import_error(const char* key) {
  return Error::localized(key);
}

Error import_error(const char* key, Error cause) {
  return localized_with_source(Error::localized(key), std::move(cause));
}

// A database the merge cannot take as it is: "err.import.damaged" with what is wrong.
Error damaged(std::string detail) {
  return localized_arg_display(Error::localized("err.import.damaged"), "detail",
                               Error::message(std::move(detail)));
}

Error computed_column_refusal(const std::string& column) {
  return import_error("err.import.not_an_export",
                      Error::message(column + " is a generated column, not a stored one"));
}

enum class SourceKind { Archive, Sqlite, Unknown };

SourceKind source_kind(const unsigned char* head, std::size_t n) {
  static constexpr unsigned char kZip[4] = {0x50, 0x4B, 0x03, 0x04};
  static constexpr char kSqlite[16] = "SQLite format 3";  // with its zero byte: 16 bytes
  if (n >= 4 && std::memcmp(head, kZip, 4) == 0) return SourceKind::Archive;
  if (n == 16 && std::memcmp(head, kSqlite, 16) == 0) return SourceKind::Sqlite;
  return SourceKind::Unknown;
}

// "import-" + digits + "-" + digits: the name of a work folder.
bool is_work_folder_name(const std::string& name) {
  constexpr std::string_view kPrefix = "import-";
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const std::string_view rest = std::string_view(name).substr(kPrefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

// The import's private folder. It is locked while the import runs, so that a start of the
// program meanwhile never takes it for the leftover of a crash, and removed with everything
// in it on every way out.
class WorkFolder {
 public:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  ~WorkFolder() {
    if (!lock_) return;  // never made, or not ours
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

  Result<void> create() {
    std::error_code ec;
    fs::create_directories(path_, ec);
    if (ec) return fail(os_error(ec));
    lock_ = platform::FolderLock::try_take(path_, ec);
    if (!lock_) {
      fs::remove_all(path_, ec);
      return fail(os_error(ec));
    }
    return {};
  }

 private:
  fs::path path_;
  std::optional<platform::FolderLock> lock_;
};

// The tables the merge reads, each with the columns it reads. A picked file may hold
// anything under these names (a view, a virtual table, other columns): the merge runs only
// when each of them is an ordinary table with these columns.
struct NeededTable {
  const char* name;
  std::vector<const char*> columns;
};

const std::array<NeededTable, 4>& needed_tables() {
  static const std::array<NeededTable, 4> tables = {{
      {"projects", {"id", "name", "color", "created_at", "summary_prompt"}},
      {"entries",
       {"id", "created_at", "text", "raw_text", "app", "window_title", "inserted", "duration_ms",
        "model", "project_id", "day"}},
      {"summaries", {"project_key", "day", "text", "model", "created_at", "prompt", "source_hash"}},
      {"usage",
       {"created_at", "day", "kind", "provider", "model", "audio_ms", "input_tokens",
        "output_tokens", "cost_micros", "entry_id", "estimated"}},
  }};
  return tables;
}

// `schema` is one of our own fixed names ("main", "src"), never outside text.
Result<bool> source_tables_fit(sqlite::Connection& c, const std::string& schema) {
  for (const NeededTable& table : needed_tables()) {
    {
      ASSIGN_OR_RETURN(auto st, c.prepare("SELECT type, COALESCE(sql, '') FROM " + schema +
                                          ".sqlite_master WHERE name = ?1"));
      RETURN_IF_ERROR(st.bind_text(1, table.name));
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return false;
      ASSIGN_OR_RETURN(std::string type, st.get_text(0));
      ASSIGN_OR_RETURN(std::string sql, st.get_text(1));
      if (type != "table") return false;
      if (sql.size() >= 14 && sqlite3_strnicmp(sql.c_str(), "CREATE VIRTUAL", 14) == 0) {
        return false;
      }
    }
    std::vector<std::string> present;
    {
      ASSIGN_OR_RETURN(auto st, c.prepare("SELECT name FROM pragma_table_xinfo(?1, ?2)"));
      RETURN_IF_ERROR(st.bind_text(1, table.name));
      RETURN_IF_ERROR(st.bind_text(2, schema));
      for (;;) {
        ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) break;
        ASSIGN_OR_RETURN(std::string name, st.get_text(0));
        present.push_back(std::move(name));
      }
    }
    for (const char* column : table.columns) {
      if (std::find(present.begin(), present.end(), column) == present.end()) return false;
    }
  }
  return true;
}

// A generated column (or a hidden one) computes its value on every read, so a few bytes of
// a picked file could hand the merge values of any size: the copied tables must hold only
// stored columns. The first such column as "table.column", or nothing. This runs before any
// value of the source is read. `schema` is one of our own fixed names ("main", "src").
Result<std::optional<std::string>> source_computed_column(sqlite::Connection& c,
                                                          const std::string& schema) {
  for (const NeededTable& table : needed_tables()) {
    ASSIGN_OR_RETURN(auto st, c.prepare("SELECT name FROM pragma_table_xinfo(?1, ?2) WHERE "
                                        "hidden <> 0 LIMIT 1"));
    RETURN_IF_ERROR(st.bind_text(1, table.name));
    RETURN_IF_ERROR(st.bind_text(2, schema));
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) continue;
    ASSIGN_OR_RETURN(std::string name, st.get_text(0));
    return std::optional<std::string>(std::string(table.name) + "." + name);
  }
  return std::optional<std::string>();
}

// What one copied row may carry in texts all together. A dictation's text and raw text come
// from one recording; a day of fast speech (some 360,000 words) stays under 8 MiB even in
// Greek letters of two bytes, and the other texts of a row are names and short labels.
constexpr std::int64_t kMaxRowTextBytes = 16LL * 1024 * 1024;

enum class Stored { Text, Integer, IntegerOrNull };
struct StoredColumn {
  const char* name;
  Stored kind;
};
// The values the merge reads with a fixed type (or copies into columns that must not be
// NULL), by table, with the rows it reads them from. The times and amounts have their own,
// stricter check below.
struct TypedTable {
  const char* table;
  std::vector<StoredColumn> columns;
  const char* rows;  // a WHERE condition; "src" stands for the schema
};

const std::array<TypedTable, 4>& typed_tables() {
  static const std::array<TypedTable, 4> tables = {{
      {"projects",
       {{"id", Stored::Integer},
        {"name", Stored::Text},
        {"color", Stored::Text},
        {"created_at", Stored::Integer},
        {"summary_prompt", Stored::Text}},
       "1"},
      {"entries",
       {{"id", Stored::Integer},
        {"text", Stored::Text},
        {"raw_text", Stored::Text},
        {"app", Stored::Text},
        {"window_title", Stored::Text},
        {"inserted", Stored::Integer},
        {"model", Stored::Text},
        {"project_id", Stored::IntegerOrNull},
        {"day", Stored::Text}},
       "1"},
      {"summaries",
       {{"project_key", Stored::Integer},
        {"day", Stored::Text},
        {"text", Stored::Text},
        {"model", Stored::Text},
        {"prompt", Stored::Text},
        {"source_hash", Stored::Text}},
       "1"},
      {"usage",
       {{"day", Stored::Text},
        {"kind", Stored::Text},
        {"provider", Stored::Text},
        {"model", Stored::Text},
        {"estimated", Stored::Integer}},
       "entry_id IN (SELECT id FROM src.entries)"},
  }};
  return tables;
}

struct ValueFault {
  bool wrong_type = false;  // else: the row's texts are too large
  std::string where;        // "table.column", or the table
};

// The first value of the source that the merge could not read as it needs, or the first
// row carrying more text than a dictation can: a wrong type would stop the merge half way,
// and an oversized row would weigh on every later page of the live store.
Result<std::optional<ValueFault>> source_values_fault(sqlite::Connection& c,
                                                      const std::string& schema) {
  for (const TypedTable& table : typed_tables()) {
    std::string which = "CASE";
    std::string sizes;
    for (const StoredColumn& column : table.columns) {
      const std::string name = column.name;
      switch (column.kind) {
        case Stored::Text:
          which += " WHEN typeof(" + name + ") <> 'text' THEN '" + name + "'";
          sizes += (sizes.empty() ? "" : " + ") + std::string("length(CAST(") + name + " AS BLOB))";
          break;
        case Stored::Integer:
          which += " WHEN typeof(" + name + ") <> 'integer' THEN '" + name + "'";
          break;
        case Stored::IntegerOrNull:
          which += " WHEN typeof(" + name + ") NOT IN ('integer', 'null') THEN '" + name + "'";
          break;
      }
    }
    which += " WHEN " + sizes + " > " + std::to_string(kMaxRowTextBytes) + " THEN '' END";
    std::string rows = table.rows;
    if (const auto at = rows.find("src."); at != std::string::npos) {
      rows.replace(at, 4, schema + ".");
    }
    ASSIGN_OR_RETURN(
        auto st, c.prepare("SELECT fault FROM (SELECT " + which + " AS fault FROM " + schema + "." +
                           table.table + " WHERE " + rows + ") WHERE fault IS NOT NULL LIMIT 1"));
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) continue;
    ASSIGN_OR_RETURN(std::string column, st.get_text(0));
    if (column.empty()) return std::optional<ValueFault>(ValueFault{false, table.table});
    return std::optional<ValueFault>(
        ValueFault{true, std::string(table.table) + "." + std::move(column)});
  }
  return std::optional<ValueFault>();
}

// Numbers of the picked file that the rest of the program later hands to SQLite's date
// functions or adds up. The merge would store a wild value without complaint, and from then
// on every Logbook page, export, summary or dashboard of the live store would fail on it, so
// a file holding one is refused as a whole before anything is merged.
//
// A time must be a whole number of milliseconds from 0000-01-02 to 9999-12-30 (UTC): the
// day of margin at both ends keeps its date inside the years 0000 to 9999, where SQLite's
// date functions answer, also after the shift to local time. A recording lasts minutes, so
// a day of audio for one dictation or one usage row is already far beyond any real value;
// token counts and costs (micro-dollars) get a bound of a thousand million per call, a
// thousand dollars, which no single transcription, clean-up or summary comes near. A sum
// of such values overflows only after some nine thousand million rows at the bound, far
// more than any history holds, so the dashboard's totals stay whole numbers.
constexpr std::int64_t kMaxRecordingMs = 24LL * 60 * 60 * 1000;
constexpr std::int64_t kMaxAmountPerCall = 1'000'000'000;

// SQLite itself gives the first and last millisecond of that range, once per query.
std::string time_fits(const std::string& column) {
  return "(typeof(" + column + ") = 'integer' AND " + column +
         " BETWEEN (SELECT strftime('%s', '0000-01-02') * 1000) AND (SELECT strftime('%s', "
         "'9999-12-31') * 1000 - 1))";
}

std::string amount_fits(const std::string& column, std::int64_t bound) {
  return "(typeof(" + column + ") = 'integer' AND " + column + " BETWEEN 0 AND " +
         std::to_string(bound) + ")";
}

// What is wrong with the source's numbers, or nothing. Summaries and usage rows of
// entries are checked even when the merge would skip them (a summary of a project with a
// blank name, the usage of a duplicate): an export made by Mirvel never holds such values.
// `schema` is one of our own fixed names ("main", "src"), never outside text.
Result<std::optional<std::string>> source_numbers_fault(sqlite::Connection& c,
                                                        const std::string& schema) {
  struct Check {
    std::string rows;  // a FROM clause with a WHERE condition
    std::string fits;
    const char* fault;
  };
  const Check checks[] = {
      {schema + ".entries WHERE 1",
       time_fits("created_at") + " AND " + amount_fits("duration_ms", kMaxRecordingMs),
       "a dictation's time or length is out of range"},
      {schema + ".summaries WHERE 1", time_fits("created_at"),
       "a day summary's time is out of range"},
      {schema + ".usage WHERE entry_id IN (SELECT id FROM " + schema + ".entries)",
       time_fits("created_at") + " AND " + amount_fits("audio_ms", kMaxRecordingMs) + " AND " +
           amount_fits("input_tokens", kMaxAmountPerCall) + " AND " +
           amount_fits("output_tokens", kMaxAmountPerCall) + " AND " +
           amount_fits("cost_micros", kMaxAmountPerCall),
       "a usage row's time or amount is out of range"},
  };
  for (const Check& check : checks) {
    // A NULL anywhere in the test (a date SQLite cannot give) counts as not fitting.
    ASSIGN_OR_RETURN(auto st, c.prepare("SELECT EXISTS (SELECT 1 FROM " + check.rows +
                                        " AND NOT COALESCE(" + check.fits + ", 0))"));
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return fail_message("Query returned no rows");
    ASSIGN_OR_RETURN(bool found, st.get_bool(0));
    if (found) return std::optional<std::string>(check.fault);
  }
  return std::optional<std::string>();
}

// The refusal of a source whose tables or numbers the merge cannot take, or nothing; a
// failure is the database error of the checks themselves.
Result<std::optional<Error>> source_refusal(sqlite::Connection& c, const std::string& schema) {
  ASSIGN_OR_RETURN(bool fits, source_tables_fit(c, schema));
  if (!fits) return std::optional<Error>(import_error("err.import.not_an_export"));
  ASSIGN_OR_RETURN(std::optional<std::string> computed, source_computed_column(c, schema));
  if (computed) return std::optional<Error>(computed_column_refusal(*computed));
  ASSIGN_OR_RETURN(std::optional<ValueFault> value, source_values_fault(c, schema));
  if (value && value->wrong_type) {
    return std::optional<Error>(
        damaged(value->where + " holds a value of another type than the merge needs"));
  }
  if (value) {
    return std::optional<Error>(import_error(
        "err.import.not_an_export",
        Error::message("a row of " + value->where + " carries more than " +
                       std::to_string(kMaxRowTextBytes / (1024 * 1024)) + " MiB of text")));
  }
  ASSIGN_OR_RETURN(std::optional<std::string> fault, source_numbers_fault(c, schema));
  if (fault) {
    return std::optional<Error>(
        import_error("err.import.not_an_export", Error::message(std::move(*fault))));
  }
  return std::optional<Error>();
}

// The live connection is hardened while the picked file is attached to it, and given back
// its own settings afterwards.
class HardenedWhileAttached {
 public:
  explicit HardenedWhileAttached(sqlite::Connection& c) : db_(c.handle()) {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive_);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted_);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &extensions_);
  }
  Result<void> apply(sqlite::Connection& c) { return c.harden(); }
  ~HardenedWhileAttached() {
    int ignored = 0;
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, defensive_, &ignored);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, trusted_, &ignored);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, extensions_, &ignored);
  }
  HardenedWhileAttached(const HardenedWhileAttached&) = delete;
  HardenedWhileAttached& operator=(const HardenedWhileAttached&) = delete;

 private:
  sqlite3* db_;
  int defensive_ = 0;
  int trusted_ = 1;
  int extensions_ = 0;
};

struct SourceProject {
  std::int64_t id = 0;
  std::string name;
  std::string color;
  std::int64_t created_at = 0;
  std::string summary_prompt;
};

// Steps 4 to 7 of the merge, inside the transaction the caller opened. Every statement is
// gone when this returns, so that the source can be detached.
Result<MergeCounts> merge_rows(sqlite::Connection& c, std::int64_t now) {
  MergeCounts counts;

  std::vector<SourceProject> projects;
  {
    ASSIGN_OR_RETURN(auto st, c.prepare("SELECT id, name, color, created_at, summary_prompt FROM "
                                        "src.projects ORDER BY id"));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      SourceProject p;
      ASSIGN_OR_RETURN(p.id, st.get_int(0));
      ASSIGN_OR_RETURN(p.name, st.get_text(1));
      ASSIGN_OR_RETURN(p.color, st.get_text(2));
      ASSIGN_OR_RETURN(p.created_at, st.get_int(3));
      ASSIGN_OR_RETURN(p.summary_prompt, st.get_text(4));
      projects.push_back(std::move(p));
    }
  }

  std::unordered_map<std::int64_t, std::int64_t> project_map;
  for (const SourceProject& p : projects) {
    auto valid = validate_project_name(p.name);
    if (!valid) continue;  // a name of white space alone: its entries arrive unassigned
    const std::string prompt(unicode::trim_white_space(p.summary_prompt));
    std::optional<std::pair<std::int64_t, std::string>> live;
    {
      ASSIGN_OR_RETURN(auto st, c.prepare("SELECT id, summary_prompt FROM main.projects WHERE "
                                          "name_key = ?1"));
      RETURN_IF_ERROR(st.bind_text(1, valid->key));
      ASSIGN_OR_RETURN(bool row, st.step());
      if (row) {
        ASSIGN_OR_RETURN(std::int64_t id, st.get_int(0));
        ASSIGN_OR_RETURN(std::string live_prompt, st.get_text(1));
        live.emplace(id, std::move(live_prompt));
      }
    }
    if (live) {
      if (unicode::trim_white_space(live->second).empty() && !prompt.empty()) {
        ASSIGN_OR_RETURN(auto st, c.prepare("UPDATE main.projects SET summary_prompt = ?2 WHERE "
                                            "id = ?1"));
        RETURN_IF_ERROR(st.bind_int(1, live->first));
        RETURN_IF_ERROR(st.bind_text(2, prompt));
        RETURN_IF_ERROR(st.run());
      }
      project_map[p.id] = live->first;
      continue;
    }
    ASSIGN_OR_RETURN(auto st, c.prepare("INSERT INTO main.projects (name, name_key, color, "
                                        "created_at, summary_prompt) VALUES (?1, ?2, ?3, ?4, ?5)"));
    RETURN_IF_ERROR(st.bind_text(1, valid->name));
    RETURN_IF_ERROR(st.bind_text(2, valid->key));
    RETURN_IF_ERROR(st.bind_text(3, p.color));
    RETURN_IF_ERROR(st.bind_int(4, p.created_at > 0 ? p.created_at : now));
    RETURN_IF_ERROR(st.bind_text(5, prompt));
    RETURN_IF_ERROR(st.run());
    ++counts.projects_created;
    project_map[p.id] = c.last_insert_rowid();
  }

  {
    ASSIGN_OR_RETURN(auto source,
                     c.prepare("SELECT created_at, text, raw_text, app, window_title, inserted, "
                               "duration_ms, model, project_id, day, id FROM src.entries ORDER "
                               "BY created_at, id"));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, source.step());
      if (!row) break;
      ASSIGN_OR_RETURN(std::int64_t created_at, source.get_int(0));
      ASSIGN_OR_RETURN(std::string text, source.get_text(1));
      ASSIGN_OR_RETURN(std::string raw_text, source.get_text(2));
      {
        ASSIGN_OR_RETURN(auto dup, c.prepare("SELECT 1 FROM main.entries WHERE created_at = ?1 "
                                             "AND raw_text = ?2 LIMIT 1"));
        RETURN_IF_ERROR(dup.bind_int(1, created_at));
        RETURN_IF_ERROR(dup.bind_text(2, raw_text));
        ASSIGN_OR_RETURN(bool found, dup.step());
        if (found) {
          ++counts.duplicates;
          continue;
        }
      }
      ASSIGN_OR_RETURN(std::optional<std::int64_t> source_project, source.get_opt_int(8));
      std::optional<std::int64_t> project;
      if (source_project) {
        if (auto it = project_map.find(*source_project); it != project_map.end()) {
          project = it->second;
        }
      }
      ASSIGN_OR_RETURN(std::string app, source.get_text(3));
      ASSIGN_OR_RETURN(std::string window_title, source.get_text(4));
      ASSIGN_OR_RETURN(bool inserted, source.get_bool(5));
      ASSIGN_OR_RETURN(std::int64_t duration_ms, source.get_int(6));
      ASSIGN_OR_RETURN(std::string model, source.get_text(7));
      ASSIGN_OR_RETURN(std::string day, source.get_text(9));
      {
        ASSIGN_OR_RETURN(
            auto insert,
            c.prepare("INSERT INTO main.entries (created_at, text, raw_text, app, window_title, "
                      "inserted, duration_ms, model, project_id, search_text, words, day) VALUES "
                      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, CASE WHEN ?12 = '' THEN "
                      "date(?1 / 1000, 'unixepoch', 'localtime') ELSE ?12 END)"));
        RETURN_IF_ERROR(insert.bind_int(1, created_at));
        RETURN_IF_ERROR(insert.bind_text(2, text));
        RETURN_IF_ERROR(insert.bind_text(3, raw_text));
        RETURN_IF_ERROR(insert.bind_text(4, app));
        RETURN_IF_ERROR(insert.bind_text(5, window_title));
        RETURN_IF_ERROR(insert.bind_int(6, inserted ? 1 : 0));
        RETURN_IF_ERROR(insert.bind_int(7, duration_ms));
        RETURN_IF_ERROR(insert.bind_text(8, model));
        RETURN_IF_ERROR(insert.bind_opt_int(9, project));
        RETURN_IF_ERROR(insert.bind_text(10, normalize_search_text(text)));
        RETURN_IF_ERROR(insert.bind_int(11, count_words(text)));
        RETURN_IF_ERROR(insert.bind_text(12, day));
        RETURN_IF_ERROR(insert.run());
      }
      ASSIGN_OR_RETURN(std::int64_t source_id, source.get_int(10));
      const std::int64_t new_id = c.last_insert_rowid();
      {
        ASSIGN_OR_RETURN(
            auto usage,
            c.prepare("INSERT INTO main.usage (created_at, day, kind, provider, model, audio_ms, "
                      "input_tokens, output_tokens, cost_micros, entry_id, estimated) SELECT "
                      "created_at, day, kind, provider, model, audio_ms, input_tokens, "
                      "output_tokens, cost_micros, ?2, estimated FROM src.usage WHERE entry_id = "
                      "?1 ORDER BY id"));
        RETURN_IF_ERROR(usage.bind_int(1, source_id));
        RETURN_IF_ERROR(usage.bind_int(2, new_id));
        RETURN_IF_ERROR(usage.run());
      }
      ++counts.entries_added;
    }
  }

  {
    ASSIGN_OR_RETURN(auto source, c.prepare("SELECT project_key, day, text, model, created_at, "
                                            "prompt, source_hash FROM src.summaries ORDER BY id"));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, source.step());
      if (!row) break;
      ASSIGN_OR_RETURN(std::int64_t key, source.get_int(0));
      if (key != 0) {
        auto it = project_map.find(key);
        if (it == project_map.end()) continue;
        key = it->second;
      }
      ASSIGN_OR_RETURN(std::string day, source.get_text(1));
      ASSIGN_OR_RETURN(std::string text, source.get_text(2));
      ASSIGN_OR_RETURN(std::string model, source.get_text(3));
      ASSIGN_OR_RETURN(std::int64_t created_at, source.get_int(4));
      ASSIGN_OR_RETURN(std::string prompt, source.get_text(5));
      ASSIGN_OR_RETURN(std::string source_hash, source.get_text(6));
      ASSIGN_OR_RETURN(auto insert,
                       c.prepare("INSERT OR IGNORE INTO main.summaries (project_key, day, text, "
                                 "model, created_at, prompt, source_hash) VALUES (?1, ?2, ?3, "
                                 "?4, ?5, ?6, ?7)"));
      RETURN_IF_ERROR(insert.bind_int(1, key));
      RETURN_IF_ERROR(insert.bind_text(2, day));
      RETURN_IF_ERROR(insert.bind_text(3, text));
      RETURN_IF_ERROR(insert.bind_text(4, model));
      RETURN_IF_ERROR(insert.bind_int(5, created_at));
      RETURN_IF_ERROR(insert.bind_text(6, prompt));
      RETURN_IF_ERROR(insert.bind_text(7, source_hash));
      RETURN_IF_ERROR(insert.run());
      counts.summaries_added += static_cast<std::uint64_t>(c.changes());
    }
  }
  return counts;
}

// Steps 3 to 9 of the merge: the transaction around the rows, with the source attached.
// `committed` tells whether the rows reached the live store.
Result<MergeCounts> merge_in_transaction(const Store& store, sqlite::Connection& c,
                                         bool& committed) {
  ASSIGN_OR_RETURN(std::optional<Error> refusal, source_refusal(c, "src"));
  if (refusal) return fail(std::move(*refusal));
  RETURN_IF_ERROR(c.exec("BEGIN IMMEDIATE"));
  Result<MergeCounts> counts =
      store.now_ms().and_then([&](std::int64_t now) { return merge_rows(c, now); });
  if (counts) {
    if (auto done = c.exec("COMMIT"); !done) {
      counts = fail(std::move(done).error());
    } else {
      committed = true;
    }
  }
  if (!counts && c.in_transaction()) (void)c.exec("ROLLBACK");
  return counts;
}

// Step 4: the member voice.db of an archive, unpacked into `target`.
Result<void> unpack_archive_db(const fs::path& source, const fs::path& target) {
  {
    std::FILE* probe = std::fopen(source.c_str(), "rb");
    if (probe == nullptr) return fail(errno_error(errno));
    std::fclose(probe);
  }
  auto reader = zip::Reader::open(source);
  if (!reader) return fail(import_error("err.import.not_an_export", std::move(reader).error()));
  auto found = reader->find("voice.db");
  if (!found) return fail(import_error("err.import.not_an_export", std::move(found).error()));
  if (!*found) return fail(import_error("err.import.no_db"));
  auto info = reader->current_info();
  if (!info) return fail(import_error("err.import.not_an_export", std::move(info).error()));
  if (info->encrypted) {
    return fail(import_error("err.import.not_an_export",
                             Error::message("the member voice.db is encrypted")));
  }
  if (info->kind != zip::MemberKind::File || info->declared_size > kImportDbLimit) {
    return fail(import_error("err.import.db_not_a_file"));
  }
  std::FILE* out = std::fopen(target.c_str(), "wb");
  if (out == nullptr) return fail(errno_error(errno));
  bool write_failed = false;
  auto unpacked = reader->extract_current(out, kImportDbLimit, &write_failed);
  const bool closed = std::fclose(out) == 0;
  const int close_errno = errno;
  if (!unpacked) {
    // A full disk is the system's error; damaged or encrypted data is not an export.
    if (write_failed) return fail(std::move(unpacked).error());
    return fail(import_error("err.import.not_an_export", std::move(unpacked).error()));
  }
  if (*unpacked > kImportDbLimit) return fail(import_error("err.import.db_too_large"));
  if (!closed) return fail(errno_error(close_errno));
  if (auto synced = platform::sync_file(target)) return fail(os_error(synced));
  return {};
}

// Steps 7 to 9: the copy checked on a read-only, hardened connection.
Result<void> check_copy(const fs::path& copy) {
  auto opened = sqlite::Connection::open_read_only(copy.native());
  if (!opened) return fail(import_error("err.import.not_an_export", std::move(opened).error()));
  sqlite::Connection c = std::move(*opened);
  if (auto hardened = c.harden(); !hardened) {
    return fail(import_error("err.import.not_an_export", std::move(hardened).error()));
  }
  {
    // Before anything computes a value of the file: the integrity check reads every column,
    // and the migration of an older file reads its texts.
    auto computed = source_computed_column(c, "main");
    if (!computed)
      return fail(import_error("err.import.not_an_export", std::move(computed).error()));
    if (*computed) return fail(computed_column_refusal(**computed));
  }
  {
    auto first_line = [&]() -> Result<std::string> {
      ASSIGN_OR_RETURN(auto st, c.prepare("PRAGMA quick_check"));
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return fail_message("Query returned no rows");
      return st.get_text(0);
    }();
    if (!first_line) {
      return fail(import_error("err.import.not_an_export", std::move(first_line).error()));
    }
    if (*first_line != "ok") return fail(damaged(*first_line));
  }
  {
    ASSIGN_OR_RETURN(auto st, c.prepare("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = "
                                        "'table' AND name = 'entries')"));
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return fail_message("Query returned no rows");
    ASSIGN_OR_RETURN(bool has_entries, st.get_bool(0));
    if (!has_entries) return fail(import_error("err.import.not_an_export"));
  }
  {
    ASSIGN_OR_RETURN(auto st, c.prepare("PRAGMA user_version"));
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return fail_message("Query returned no rows");
    ASSIGN_OR_RETURN(std::int64_t version, st.get_int(0));
    if (version > kSchemaVersion) return fail(import_error("err.import.newer"));
  }
  return {};
}

}  // namespace

Result<std::string> local_stamp(const Store& store) {
  auto lock = store.lock();
  ASSIGN_OR_RETURN(
      auto st, lock.connection().prepare("SELECT strftime('%Y-%m-%d-%H%M%S', 'now', 'localtime')"));
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return fail_message("Query returned no rows");
  return st.get_text(0);
}

Result<std::vector<BackupItem>> list_import_backups(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(os_error(ec));
  std::vector<BackupItem> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (name.compare(0, kBackupPrefix.size(), kBackupPrefix) != 0) continue;
    std::error_code time_ec;
    const auto time = it->last_write_time(time_ec);
    if (time_ec) continue;
    items.push_back({static_cast<std::int64_t>(time.time_since_epoch().count()), it->path()});
  }
  if (ec) return fail(os_error(ec));
  return items;
}

namespace {

// A backup is written under a hidden name outside the ones that count among the kept
// backups, and takes its own name only when it is complete: a backup cut off by a crash
// never passes for one, nor pushes a good one out.
fs::path partial_backup_path(const fs::path& backup) {
  return backup.parent_path() / ("." + backup.filename().native() + ".tmp");
}

bool is_partial_backup_name(const std::string& name) {
  return name.size() > kBackupPrefix.size() + 1 && name[0] == '.' &&
         name.compare(1, kBackupPrefix.size(), kBackupPrefix) == 0 &&
         name.find(".db.tmp") != std::string::npos;
}

// The new backup in `data_folder`'s "backups", not yet counted against the older ones.
Result<fs::path> write_backup(const Store& store, const fs::path& data_folder) {
  const fs::path folder = data_folder / "backups";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error(ec));
  ASSIGN_OR_RETURN(std::string stamp, local_stamp(store));
  const std::string base = std::string(kBackupPrefix) + stamp;
  fs::path candidate = folder / (base + ".db");
  for (std::uint64_t n = 2; platform::path_taken(candidate); ++n) {
    candidate = folder / (base + "-" + std::to_string(n) + ".db");
  }
  const fs::path partial = partial_backup_path(candidate);
  fs::remove(partial, ec);
  auto written = [&]() -> Result<void> {
    RETURN_IF_ERROR(vacuum_into(store, partial));
    if (std::error_code synced = platform::sync_file(partial)) return fail(os_error(synced));
    if (std::error_code moved = platform::rename_no_replace(partial, candidate)) {
      return fail(os_error(moved));
    }
    return {};
  }();
  if (!written) {
    fs::remove(partial, ec);
    return fail(import_error("err.import.backup", std::move(written).error()));
  }
  return candidate;
}

// Keeps the five newest backups of the folder, `kept` always among them.
Result<void> prune_backups(const fs::path& kept) {
  ASSIGN_OR_RETURN(std::vector<BackupItem> items, list_import_backups(kept.parent_path()));
  // The backup just written always stays, even when a clock set back gives it an older
  // time than the others; of the rest, the newest stay until five are kept.
  std::erase_if(items, [&](const BackupItem& item) { return item.path == kept; });
  std::sort(items.begin(), items.end(), [](const BackupItem& a, const BackupItem& b) {
    if (a.last_write != b.last_write) return a.last_write > b.last_write;
    return a.path.compare(b.path) > 0;
  });
  for (std::size_t i = kBackupsKept - 1; i < items.size(); ++i) {
    std::error_code remove_ec;
    fs::remove(items[i].path, remove_ec);
  }
  return {};
}

}  // namespace

Result<fs::path> backup_before_import(const Store& store, const fs::path& data_folder) {
  ASSIGN_OR_RETURN(fs::path backup, write_backup(store, data_folder));
  RETURN_IF_ERROR(prune_backups(backup));
  return backup;
}

std::size_t remove_import_leftovers(const fs::path& data_folder) {
  std::size_t removed = 0;
  auto remove_matching = [&](const fs::path& folder, auto matches, bool locked) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!matches(it->path().filename().native())) continue;
      // A work folder whose lock is held belongs to an import that is running (in another
      // process with this data folder): it is not a leftover.
      std::error_code lock_ec;
      std::optional<platform::FolderLock> lock;
      if (locked) lock = platform::FolderLock::try_take(it->path(), lock_ec);
      if (lock_ec == std::errc::resource_unavailable_try_again) continue;
      std::error_code remove_ec;
      if (fs::remove_all(it->path(), remove_ec) > 0 && !remove_ec) ++removed;
    }
  };
  remove_matching(data_folder, is_work_folder_name, true);
  remove_matching(data_folder / "backups", is_partial_backup_name, false);
  return removed;
}

namespace {

Result<MergeCounts> merge_source(const Store& store, const fs::path& source_db, bool& committed) {
  const std::string& text = source_db.native();
  if (!unicode::is_valid_utf8(text)) {
    return fail_message(path_display_text(source_db) + " is not a valid path");
  }
  auto lock = store.lock();
  sqlite::Connection& c = lock.connection();
  HardenedWhileAttached hardened(c);
  RETURN_IF_ERROR(hardened.apply(c));
  {
    ASSIGN_OR_RETURN(auto attach, c.prepare("ATTACH DATABASE ?1 AS src"));
    RETURN_IF_ERROR(attach.bind_text(1, text));
    RETURN_IF_ERROR(attach.run());
  }
  Result<MergeCounts> result = merge_in_transaction(store, c, committed);
  if (auto detached = c.exec("DETACH DATABASE src"); !detached) {
    result = fail(std::move(detached).error());
  }
  return result;
}

// The text encoding of the connection's main database ("UTF-8", "UTF-16le", ...).
Result<std::string> text_encoding(sqlite::Connection& c) {
  ASSIGN_OR_RETURN(auto st, c.prepare("PRAGMA encoding"));
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return fail_message("Query returned no rows");
  return st.get_text(0);
}

// Steps 1 and 2: the first bytes of the picked file. Only a regular file is read, and it is
// opened without waiting: a named pipe or a device would otherwise hold the import for good.
Result<std::string> read_head(const fs::path& source) {
  platform::RegularFileBytes head = platform::read_regular_file(source, 16);
  if (head.type == platform::FileType::none) {
    return fail(localized_with_source(
        localized_arg_path(Error::localized("err.import.open"), source), os_error(head.error)));
  }
  if (head.type != platform::FileType::regular) {
    return fail(localized_with_source(
        localized_arg_path(Error::localized("err.import.open"), source),
        Error::message("it is " + std::string(platform::file_type_text(head.type)) +
                       ", not a file")));
  }
  if (head.error) return fail(os_error(head.error));
  return std::move(head.bytes);
}

}  // namespace

Result<MergeCounts> import_merge(const Store& store, const fs::path& source_db) {
  bool committed = false;
  return merge_source(store, source_db, committed);
}

Result<ImportResult> import_database(const Store& store, const fs::path& source,
                                     const fs::path& data_folder) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail_message("the system clock is set before 1970");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  WorkFolder work(
      fs::absolute(data_folder) /
      ("import-" + std::to_string(platform::current_process_id()) + "-" + std::to_string(nanos)));
  RETURN_IF_ERROR(work.create());
  const fs::path copy = work.path() / "voice.db";

  ASSIGN_OR_RETURN(std::string head, read_head(source));
  switch (source_kind(reinterpret_cast<const unsigned char*>(head.data()), head.size())) {
    case SourceKind::Archive:
      RETURN_IF_ERROR(unpack_archive_db(source, copy));
      break;
    case SourceKind::Sqlite: {
      std::error_code ec;
      fs::copy_file(source, copy, ec);
      if (ec) {
        return fail(localized_with_source(
            localized_arg_path(Error::localized("err.import.read"), source), os_error(ec)));
      }
      break;
    }
    case SourceKind::Unknown:
      return fail(import_error("err.import.not_an_export"));
  }

  RETURN_IF_ERROR(check_copy(copy));
  {
    auto opened = open_untrusted_store(copy.native());
    if (!opened) return fail(import_error("err.import.not_an_export", std::move(opened).error()));
    sqlite::Connection& c = opened->lock().connection();
    auto refusal = source_refusal(c, "main");
    if (!refusal) {
      return fail(import_error("err.import.not_an_export", std::move(refusal).error()));
    }
    if (*refusal) return fail(std::move(**refusal));
    // SQLite attaches only a database of the live one's text encoding.
    ASSIGN_OR_RETURN(std::string encoding, text_encoding(c));
    std::string live_encoding;
    {
      auto live = store.lock();
      ASSIGN_OR_RETURN(live_encoding, text_encoding(live.connection()));
    }
    if (encoding != live_encoding) {
      return fail(damaged("its text encoding is " + encoding + ", not " + live_encoding));
    }
  }

  ASSIGN_OR_RETURN(fs::path backup, write_backup(store, data_folder));
  bool committed = false;
  Result<MergeCounts> counts = merge_source(store, copy, committed);
  if (!counts && !committed) {
    // The live store is as it was: the backup would only be a copy of it, and counted among
    // the five kept it would push out a backup from before an earlier import.
    std::error_code ec;
    fs::remove(backup, ec);
    return fail(std::move(counts).error());
  }
  (void)prune_backups(backup);
  if (!counts) return fail(std::move(counts).error());

  ImportResult result;
  result.entries_added = counts->entries_added;
  result.duplicates = counts->duplicates;
  result.projects_created = counts->projects_created;
  result.summaries_added = counts->summaries_added;
  result.backup = path_display_text(backup);
  return result;
}

json::ordered_json serialize_import_result(const ImportResult& result) {
  json::ordered_json out = json::ordered_json::object();
  out["entries_added"] = result.entries_added;
  out["duplicates"] = result.duplicates;
  out["projects_created"] = result.projects_created;
  out["summaries_added"] = result.summaries_added;
  out["backup"] = result.backup;
  return out;
}

}  // namespace mirvel
