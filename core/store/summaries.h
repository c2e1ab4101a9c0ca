// Day summaries: at most one per project (or per the dictations without a project) and
// day, stored with a hash of the prompt and the dictations they were written from, so
// that every read can tell whether the sources have changed since ("stale").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/store/entries.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"

namespace mirvel {

struct DaySummary {
  std::optional<std::int64_t> project_id;  // the project asked for; none: no project
  std::string day;
  std::string text;
  std::string model;
  std::int64_t created_at = 0;
  std::string prompt;  // the prompt it was written with
  bool stale = false;  // the prompt in force or the day's dictations changed since
  bool operator==(const DaySummary&) const = default;
};

// The prompt of the dictations without a project and of every project without a prompt of
// its own (six lines, no line feed at the end).
extern const std::string_view kDefaultSummaryPrompt;

// 64-bit FNV-1a over the prompt, 0xFF, then each entry's id (8 bytes, little-endian), text
// and 0xFF; as 16 lower-case hexadecimal digits.
std::string summary_source_hash(std::string_view prompt, std::span<const Entry> entries);

// The project's own prompt when it is not blank, else the default (also for no project
// and for an id without a project). On a connection whose store lock the caller holds.
Result<std::string> summary_prompt_for_project(sqlite::Connection& connection,
                                               std::optional<std::int64_t> project);
Result<std::string> project_summary_prompt(const Store& store, std::optional<std::int64_t> project);

// The stored summaries of the project with their day between first and last (both
// included), in day order, each with its staleness recomputed.
Result<std::vector<DaySummary>> summaries_in_range(sqlite::Connection& connection,
                                                   std::optional<std::int64_t> project,
                                                   std::string_view first, std::string_view last);
Result<std::vector<DaySummary>> project_summaries(const Store& store,
                                                  std::optional<std::int64_t> project,
                                                  std::string_view first, std::string_view last);
Result<std::optional<DaySummary>> stored_summary(const Store& store,
                                                 std::optional<std::int64_t> project,
                                                 std::string_view day);

// Inserts the summary with the current time, or replaces the one of the same project and
// day (which keeps its id).
Result<void> upsert_summary(const Store& store, std::optional<std::int64_t> project,
                            std::string_view day, std::string_view text, std::string_view model,
                            std::string_view prompt, std::string_view source_hash);

json::ordered_json day_summary_json(const DaySummary& summary);

}  // namespace mirvel
