/*
 * Reads and checks the arguments AI clients pass to the history tools, and turns store queries
 * into the JSON those tools return. parse_project_arg and parse_day_arg turn the project and date
 * arguments into a Scope and a day text, and parse_summary_args applies them with stricter rules.
 * mcp_list_projects, list_days and get_transcripts each parse their arguments first, then query
 * the store and shape rows with transcript_item, day_item and cursor_text. get_transcripts has two
 * modes: with a day it pages through that day itself and returns oldest first; without one it
 * returns a single page and a "created_at:id" cursor the client sends back for the next.
 */
#include "core/mcp/tools.h"

#include <algorithm>
#include <limits>

#include "core/store/entry_list.h"
#include "core/store/projects.h"
#include "core/store/sqlite.h"
#include "core/unicode.h"

namespace mirvel {

namespace {

constexpr std::string_view kProjectArgMessage =
    "`project` must be a project id from list_projects, or \"unassigned\".";
constexpr std::string_view kCursorMessage =
    "`cursor` must be the `next_cursor` of the previous page.";
// A day reads at most two pages of this size.
constexpr std::int64_t kDayPageSize = 500;

const json::Value* member(const json::Value& arguments, std::string_view name) {
  // A non-object arguments value reads as if every argument were absent.
  if (!arguments.is_object()) return nullptr;
  return arguments.find(name);
}

// A signed 64-bit decimal: an optional "+" or "-", then digits only; no white space.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range holds the smallest value as well.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Checked before multiplying: value * 10 - digit stays at or above kMin exactly when value >=
    // (kMin + digit) / 10, whose division truncates toward zero, which for this negative quotient
    // rounds up as required.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // "9223372036854775808" accumulates to kMin, which has no positive counterpart;
  // "-9223372036854775808" was already returned above.
  if (value == kMin) return std::nullopt;
  return -value;
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> json_i64(const json::Value& value) {
  if (value.kind == json::Value::Kind::Integer) return value.integer;
  // Unsigned holds values above the signed range: 9223372036854775807 passes, 9223372036854775808
  // does not; a Float, even 3.0, is never an integer here.
  if (value.kind == json::Value::Kind::Unsigned &&
      value.unsigned_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.unsigned_);
  }
  return std::nullopt;
}

bool is_unassigned(std::string_view text) {
  constexpr std::string_view kWord = "unassigned";
  if (text.size() != kWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only ASCII letters are folded, so "Unassigned" and "UNASSIGNED" match but no other spelling
    // does.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

bool is_day_text(std::string_view text) {
  // Only the shape is checked: digits and dashes in place, not whether the month or the day
  // exists.
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const char c = text[i];
    const bool dash = i == 4 || i == 7;
    if (dash ? c != '-' : (c < '0' || c > '9')) return false;
  }
  return true;
}

std::string text_argument(const json::Value& arguments, std::string_view name) {
  const json::Value* value = member(arguments, name);
  // Absent or non-text gives an empty string, so a non-string query means no word filter.
  if (value == nullptr || value->kind != json::Value::Kind::String) return {};
  return value->text;
}

}  // namespace

Result<Scope> parse_project_arg(const json::Value& arguments, const Store& store) {
  const json::Value* value = member(arguments, "project");
  if (value == nullptr || value->is_null()) return Scope::all();
  std::optional<std::int64_t> id;
  if (value->kind == json::Value::Kind::String) {
    const std::string_view text = unicode::trim_white_space(value->text);
    // "unassigned" is tested before the empty and numeric cases, after trimming white space.
    if (is_unassigned(text)) return Scope::unassigned();
    if (text.empty()) return Scope::all();
    // After trimming, "12" and "+12" give 12; "12abc", "1.5" and " 1 2" fail.
    id = parse_i64(text);
  } else {
    // A non-string such as true, 2.5 or an array gives none and the message below.
    id = json_i64(*value);
  }
  if (!id) return fail_message(std::string(kProjectArgMessage));
  // A store error while checking is passed up unchanged.
  ASSIGN_OR_RETURN(const bool exists, project_exists(store, *id));
  if (!exists) {
    return fail_message("There is no project with id " + std::to_string(*id) +
                        ". Call list_projects for the ids.");
  }
  return Scope::project(*id);
}

Result<std::optional<std::string>> parse_day_arg(const json::Value& arguments,
                                                 std::string_view name) {
  const json::Value* value = member(arguments, name);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  const std::string_view text =
      value->kind == json::Value::Kind::String ? unicode::trim_white_space(value->text) : "";
  if (!is_day_text(text)) {
    return fail_message("`" + std::string(name) + "` must be a date as YYYY-MM-DD.");
  }
  return std::optional<std::string>(std::string(text));
}

Result<SummaryArguments> parse_summary_args(const json::Value& arguments, const Store& store) {
  ASSIGN_OR_RETURN(Scope scope, parse_project_arg(arguments, store));
  // Every project is refused, and so is anything that reads as every project: a null, an absent or
  // an empty project text.
  if (scope.kind == Scope::Kind::All) {
    return fail_message(
        "`project` is required: a project id from list_projects, or \"unassigned\".");
  }
  // The day is read after the project, so a bad project is reported first.
  ASSIGN_OR_RETURN(std::optional<std::string> day, parse_day_arg(arguments, "day"));
  if (!day) return fail_message("`day` is required, as YYYY-MM-DD.");
  return SummaryArguments{scope, std::move(*day)};
}

Result<ProjectNames> project_names(const Store& store) {
  // The ids and names alone: the full project list also counts every project's
  // dictations, which costs a scan of the whole history on every request.
  auto lock = store.lock();
  // The lock is held until the function returns, covering every step of the statement.
  ASSIGN_OR_RETURN(auto statement, lock.connection().prepare("SELECT id, name FROM projects"));
  ProjectNames names;
  for (;;) {
    ASSIGN_OR_RETURN(const bool row, statement.step());
    if (!row) break;
    ASSIGN_OR_RETURN(const std::int64_t id, statement.get_int(0));
    ASSIGN_OR_RETURN(std::string name, statement.get_text(1));
    names.emplace(id, std::move(name));
  }
  return names;
}

SortedJson transcript_item(const Entry& entry, const ProjectNames& names) {
  SortedJson item = SortedJson::object();
  item["id"] = entry.id;
  item["day"] = entry.day;
  item["time"] = entry.time;
  item["project"] = nullptr;
  // An id that is not in names leaves "project" null, as for a dictation with no project.
  if (entry.project_id) {
    if (auto it = names.find(*entry.project_id); it != names.end()) item["project"] = it->second;
  }
  item["app"] = entry.app;
  item["text"] = entry.text;
  return item;
}

SortedJson day_item(const DayTotals& day) {
  SortedJson item = SortedJson::object();
  item["day"] = day.day;
  item["dictations"] = day.entries;
  item["words"] = day.words;
  // Integer division truncates: 2999 ms gives 2 seconds.
  item["seconds_spoken"] = day.duration_ms / 1000;
  return item;
}

std::string cursor_text(const Cursor& cursor) {
  // created_at 15 and id 4 give "15:4"; get_transcripts splits that at the first colon and reads
  // both halves with parse_i64.
  return std::to_string(cursor.created_at) + ":" + std::to_string(cursor.id);
}

Result<SortedJson> mcp_list_projects(const Store& store) {
  ASSIGN_OR_RETURN(ProjectList list, list_projects(store));
  SortedJson projects = SortedJson::array();
  for (const Project& project : list.projects) {
    SortedJson item = SortedJson::object();
    item["id"] = project.id;
    item["name"] = project.name;
    item["dictations"] = project.entries;
    item["has_own_summary_prompt"] = !project.summary_prompt.empty();
    item["last_dictation"] = nullptr;
    if (project.last_used) {
      // A failure to format the time fails the whole tool.
      ASSIGN_OR_RETURN(item["last_dictation"], format_local_minute(store, *project.last_used));
    }
    projects.push_back(std::move(item));
  }
  SortedJson result = SortedJson::object();
  result["projects"] = std::move(projects);
  result["unassigned_dictations"] = list.unassigned;
  result["all_dictations"] = list.all;
  return result;
}

Result<SortedJson> list_days(const Store& store, const json::Value& arguments) {
  ASSIGN_OR_RETURN(Scope scope, parse_project_arg(arguments, store));
  ASSIGN_OR_RETURN(std::optional<std::string> to, parse_day_arg(arguments, "to"));
  if (!to) {
    // Today's local date, from the store.
    ASSIGN_OR_RETURN(to, local_date_with_modifier(store, 0));
  }
  ASSIGN_OR_RETURN(std::optional<std::string> from, parse_day_arg(arguments, "from"));
  if (!from) {
    ASSIGN_OR_RETURN(std::string month_ago, local_date_with_modifier(store, -30));
    // YYYY-MM-DD texts compare in date order byte by byte; the default from is thirty days before
    // today, or the given to when that is earlier.
    from = *to < month_ago ? *to : month_ago;
  }
  // No word filter and no single day: only the scope and the range passed below restrict the rows.
  const Filter filter{std::string(), scope, std::nullopt};
  ASSIGN_OR_RETURN(std::vector<DayTotals> rows, day_totals(store, filter, *from, *to));
  SortedJson days = SortedJson::array();
  for (const DayTotals& row : rows) days.push_back(day_item(row));
  SortedJson result = SortedJson::object();
  result["from"] = *from;
  result["to"] = *to;
  result["days"] = std::move(days);
  return result;
}

Result<SortedJson> get_transcripts(const Store& store, const json::Value& arguments) {
  ASSIGN_OR_RETURN(Scope scope, parse_project_arg(arguments, store));
  ASSIGN_OR_RETURN(std::optional<std::string> day, parse_day_arg(arguments, "day"));
  std::string query = text_argument(arguments, "query");
  ASSIGN_OR_RETURN(const ProjectNames names, project_names(store));

  SortedJson result = SortedJson::object();
  SortedJson items = SortedJson::array();
  if (day) {
    const Filter filter{std::move(query), scope, *day};
    std::vector<Entry> collected;
    std::optional<Cursor> cursor;
    std::int64_t total = 0;
    for (;;) {
      // Each page is its own query under its own hold of the store's lock.
      ASSIGN_OR_RETURN(EntryPage page, list_entries(store, filter, cursor, kDayPageSize));
      // Every page reports the same day total; the last one read is kept.
      total = page.total;
      std::move(page.entries.begin(), page.entries.end(), std::back_inserter(collected));
      // Stops once there is no next page or kDayTranscriptLimit entries have been collected.
      if (!page.next || static_cast<std::int64_t>(collected.size()) >= kDayTranscriptLimit) break;
      cursor = page.next;
    }
    if (static_cast<std::int64_t>(collected.size()) > kDayTranscriptLimit) {
      // Pages arrive newest first, so keeping the front keeps the newest dictations.
      collected.resize(static_cast<std::size_t>(kDayTranscriptLimit));
    }
    // Newest first becomes oldest first, as the day mode promises.
    std::reverse(collected.begin(), collected.end());
    for (const Entry& entry : collected) items.push_back(transcript_item(entry, names));
    result["day"] = *day;
    result["total"] = total;
    // With 1200 dictations that day only 1000 are listed, and the note says so.
    if (static_cast<std::int64_t>(collected.size()) < total) {
      result["note"] = "Only the newest " + std::to_string(kDayTranscriptLimit) +
                       " dictations of this day are included.";
    }
    result["dictations"] = std::move(items);
    return result;
  }

  std::optional<Cursor> cursor;
  if (const json::Value* value = member(arguments, "cursor");
      value != nullptr && value->kind == json::Value::Kind::String && !value->text.empty()) {
    const std::string_view text = value->text;
    const std::size_t colon = text.find(':');
    // Splits at the first colon: "15:4" gives 15 and 4, while "15" or "a:4" is refused.
    if (colon == std::string_view::npos) return fail_message(std::string(kCursorMessage));
    const auto created_at = parse_i64(text.substr(0, colon));
    const auto id = parse_i64(text.substr(colon + 1));
    if (!created_at || !id) return fail_message(std::string(kCursorMessage));
    cursor = Cursor{*created_at, *id};
  }
  std::int64_t limit = kDefaultTranscriptPage;
  if (const json::Value* value = member(arguments, "limit")) {
    // A limit that is not an integer, such as "20" or 2.5, falls back to 50.
    limit = json_i64(*value).value_or(kDefaultTranscriptPage);
  }
  // Then forced into range: 0 becomes 1 and 500 becomes 200.
  limit = std::clamp<std::int64_t>(limit, 1, kMaxTranscriptPage);

  const Filter filter{std::move(query), scope, std::nullopt};
  ASSIGN_OR_RETURN(EntryPage page, list_entries(store, filter, cursor, limit));
  for (const Entry& entry : page.entries) items.push_back(transcript_item(entry, names));
  result["total"] = page.total;
  result["dictations"] = std::move(items);
  // Null on the last page, so clients stop paging there.
  result["next_cursor"] = page.next ? SortedJson(cursor_text(*page.next)) : SortedJson(nullptr);
  return result;
}

}  // namespace mirvel
