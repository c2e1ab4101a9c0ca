#include "core/store/entry_list.h"

#include <limits>

#include "core/unicode.h"

namespace mirvel {

namespace {

// "%word%" with the LIKE metacharacters and the escape character itself escaped, so that
// every character of the word matches only itself.
std::string like_pattern(std::string_view word) {
  std::string pattern = "%";
  pattern.reserve(word.size() + 4);
  for (char c : word) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// How the scope and day clauses are written. The index-usable form lets SQLite read only
// the matching rows through idx_entries_project or idx_entries_day, then sort them. The
// walking form (a unary "+" makes a column unusable for an index, and changes nothing
// else) leaves idx_entries_created as the only index, so SQLite walks the entries newest
// first and stops once the page is full: far cheaper when many rows match, since the
// sort would have to read and order every one of them.
enum class Plan { Indexed, Walk };

EntryFilter entry_filter(const Filter& filter, bool with_day, Plan plan) {
  const char* column_prefix = plan == Plan::Walk ? "+" : "";
  EntryFilter out;
  out.condition = "1 = 1";
  const std::string folded = normalize_search_text(filter.query);
  for (std::string_view word : unicode::split_white_space(folded)) {
    out.condition += " AND search_text LIKE ? ESCAPE '\\'";
    out.params.emplace_back(like_pattern(word));
  }
  switch (filter.scope.kind) {
    case Scope::Kind::All:
      break;
    case Scope::Kind::Unassigned:
      out.condition += std::string(" AND ") + column_prefix + "project_id IS NULL";
      break;
    case Scope::Kind::Project:
      out.condition += std::string(" AND ") + column_prefix + "project_id = ?";
      out.params.emplace_back(filter.scope.id);
      break;
  }
  if (with_day && filter.day && !filter.day->empty()) {
    out.condition += std::string(" AND ") + column_prefix + "day = ?";
    out.params.emplace_back(*filter.day);
  }
  return out;
}

// Up to this many matches, reading them all through an index and sorting them is cheap;
// beyond it, walking newest first finds a page long before it would have read them.
constexpr std::int64_t kSortedPlanLimit = 2000;

}  // namespace

EntryFilter build_entry_filter(const Filter& filter, bool with_day) {
  return entry_filter(filter, with_day, Plan::Indexed);
}

Result<Entry> entry_from_row(const sqlite::Statement& row) {
  Entry e;
  ASSIGN_OR_RETURN(e.id, row.get_int(0));
  ASSIGN_OR_RETURN(e.created_at, row.get_int(1));
  ASSIGN_OR_RETURN(e.text, row.get_text(2));
  ASSIGN_OR_RETURN(e.raw_text, row.get_text(3));
  ASSIGN_OR_RETURN(e.app, row.get_text(4));
  ASSIGN_OR_RETURN(e.window_title, row.get_text(5));
  ASSIGN_OR_RETURN(e.inserted, row.get_bool(6));
  ASSIGN_OR_RETURN(e.duration_ms, row.get_int(7));
  ASSIGN_OR_RETURN(e.model, row.get_text(8));
  ASSIGN_OR_RETURN(e.project_id, row.get_opt_int(9));
  ASSIGN_OR_RETURN(e.words, row.get_int(10));
  ASSIGN_OR_RETURN(e.day, row.get_text(11));
  ASSIGN_OR_RETURN(e.time, row.get_text(12));
  return e;
}

Result<EntryPage> list_entries(const Store& store, const Filter& filter,
                               const std::optional<Cursor>& cursor, std::int64_t limit) {
  auto lock = store.lock();
  auto& c = lock.connection();
  EntryFilter where = build_entry_filter(filter, true);

  EntryPage page;
  {
    // Without any restriction the count is of the whole table, which SQLite answers from
    // its b-tree page counts; with "WHERE 1 = 1" it would visit every row (tens of
    // milliseconds at a million entries, on the most common page of all).
    const bool unrestricted = where.params.empty() && where.condition == "1 = 1";
    ASSIGN_OR_RETURN(
        auto st, c.prepare(unrestricted ? std::string("SELECT COUNT(*) FROM entries")
                                        : "SELECT COUNT(*) FROM entries WHERE " + where.condition));
    RETURN_IF_ERROR(st.bind_params(where.params));
    ASSIGN_OR_RETURN(bool row, st.step());
    if (row) {
      ASSIGN_OR_RETURN(page.total, st.get_int(0));
    }
  }

  const std::int64_t page_size = limit > 0 ? limit : 0;
  if (page.total > kSortedPlanLimit) where = entry_filter(filter, true, Plan::Walk);
  std::string sql = "SELECT ";
  sql += kEntryColumns;
  sql += " FROM entries WHERE ";
  sql += where.condition;
  if (cursor) {
    // The leading "created_at <= ?" is implied by the rest; it is there for the planner,
    // which cannot tell that the two bound instants are one and would otherwise read and
    // sort every row older than the cursor instead of walking the index from it.
    sql += " AND created_at <= ? AND (created_at < ? OR (created_at = ? AND id < ?))";
    where.params.emplace_back(cursor->created_at);
    where.params.emplace_back(cursor->created_at);
    where.params.emplace_back(cursor->created_at);
    where.params.emplace_back(cursor->id);
  }
  sql += " ORDER BY created_at DESC, id DESC LIMIT ?";
  // One row more than the page tells whether a next page exists; a limit so large that
  // the extra row does not fit in 64 bits reads everything anyway.
  where.params.emplace_back(page_size < std::numeric_limits<std::int64_t>::max() ? page_size + 1
                                                                                 : page_size);

  ASSIGN_OR_RETURN(auto st, c.prepare(sql));
  RETURN_IF_ERROR(st.bind_params(where.params));
  std::int64_t read = 0;
  bool more = false;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    ++read;
    if (read > page_size) {
      more = true;  // the extra row: never returned
      break;
    }
    ASSIGN_OR_RETURN(Entry e, entry_from_row(st));
    page.entries.push_back(std::move(e));
  }
  if (more && !page.entries.empty()) {
    page.next = Cursor{page.entries.back().created_at, page.entries.back().id};
  }
  return page;
}

Result<std::vector<Entry>> entries_of_day(sqlite::Connection& connection,
                                          std::optional<std::int64_t> project,
                                          std::string_view day) {
  std::string sql = "SELECT ";
  sql += kEntryColumns;
  sql += " FROM entries WHERE day = ?1 AND project_id IS ?2 ORDER BY created_at, id";
  ASSIGN_OR_RETURN(auto st, connection.prepare(sql));
  RETURN_IF_ERROR(st.bind_text(1, day));
  RETURN_IF_ERROR(st.bind_opt_int(2, project));
  std::vector<Entry> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    ASSIGN_OR_RETURN(Entry e, entry_from_row(st));
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<Entry>> day_entries(const Store& store, std::optional<std::int64_t> project,
                                       std::string_view day) {
  auto lock = store.lock();
  return entries_of_day(lock.connection(), project, day);
}

json::ordered_json entry_json(const Entry& e) {
  json::ordered_json out = json::ordered_json::object();
  out["id"] = e.id;
  out["created_at"] = e.created_at;
  out["text"] = e.text;
  out["raw_text"] = e.raw_text;
  out["app"] = e.app;
  out["window_title"] = e.window_title;
  out["inserted"] = e.inserted;
  out["duration_ms"] = e.duration_ms;
  out["model"] = e.model;
  out["project_id"] = e.project_id ? json::ordered_json(*e.project_id) : json::ordered_json();
  out["words"] = e.words;
  out["day"] = e.day;
  out["time"] = e.time;
  return out;
}

json::ordered_json entry_page_json(const EntryPage& page) {
  json::ordered_json entries = json::ordered_json::array();
  for (const auto& e : page.entries) entries.push_back(entry_json(e));
  json::ordered_json out = json::ordered_json::object();
  out["entries"] = std::move(entries);
  out["total"] = page.total;
  out["next"] = page.next ? cursor_json(*page.next) : json::ordered_json();
  return out;
}

}  // namespace mirvel
