// The history tools AI clients call: list_projects, list_days and get_transcripts, the
// readers of their `project` and date arguments, and the argument rules of get_summary.
// They only read the store. Each gives a JSON value (objects with keys in ascending byte
// order) or a failure whose message the client sees.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/listing.h"
#include "core/store/dashboard.h"
#include "core/store/entries.h"
#include "core/store/store.h"

namespace mirvel {

// The day mode of get_transcripts lists at most this many dictations of a day.
inline constexpr std::int64_t kDayTranscriptLimit = 1000;
// The page mode's default and largest page.
inline constexpr std::int64_t kDefaultTranscriptPage = 50;
inline constexpr std::int64_t kMaxTranscriptPage = 200;

// The JSON the endpoint writes: objects list their keys in ascending byte order.
using SortedJson = nlohmann::json;

using ProjectNames = std::map<std::int64_t, std::string>;

// {"projects":[{"dictations","has_own_summary_prompt","id","last_dictation","name"}...],
//  "all_dictations","unassigned_dictations"}
Result<nlohmann::json> mcp_list_projects(const Store& store);
// Days with dictations between `from` (default: 30 days ago) and `to` (default: today).
Result<nlohmann::json> list_days(const Store& store, const json::Value& arguments);
// With `day`: that day's dictations, oldest first (the newest 1000 at most). Without: one
// page, newest first, with a cursor to the next.
Result<nlohmann::json> get_transcripts(const Store& store, const json::Value& arguments);

// The `project` argument: absent, null or an empty text is every project; "unassigned" (any
// ASCII case, white space around it ignored) no project; an integer, or a text holding one,
// a project that must exist.
Result<Scope> parse_project_arg(const json::Value& arguments, const Store& store);
// The date argument `name`: none when absent or null; else its text (a value that is not a
// text counts as empty) trimmed, which must be YYYY-MM-DD in ASCII digits.
Result<std::optional<std::string>> parse_day_arg(const json::Value& arguments,
                                                 std::string_view name);

// What get_summary needs, read by its argument rules: a project or "unassigned", and a day.
struct SummaryArguments {
  Scope scope;  // unassigned or one project, never every project
  std::string day;
};
Result<SummaryArguments> parse_summary_args(const json::Value& arguments, const Store& store);

// Project id to name, from the store's project list.
Result<ProjectNames> project_names(const Store& store);
// {"app","day","id","project","text","time"}; `project` null without a (known) project.
nlohmann::json transcript_item(const Entry& entry, const ProjectNames& names);
// {"day","dictations","seconds_spoken","words"}.
nlohmann::json day_item(const DayTotals& day);

// "created_at:id" as the next page's cursor text.
std::string cursor_text(const Cursor& cursor);

}  // namespace mirvel
