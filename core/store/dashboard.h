// Statistics of the dashboard over a range of days (counts, words, dictated time, their
// spread over days, projects, applications and hours, and costs), and the per-day counts
// of the dictations that match a search filter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/listing.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"

namespace mirvel {

struct Totals {
  std::int64_t entries = 0;
  std::int64_t words = 0;
  std::int64_t duration_ms = 0;
  bool operator==(const Totals&) const = default;
};

struct DayTotals {
  std::string day;
  std::int64_t entries = 0;
  std::int64_t words = 0;
  std::int64_t duration_ms = 0;
  bool operator==(const DayTotals&) const = default;
};

struct ProjectTotals {
  std::optional<std::int64_t> project_id;  // none: the dictations without a project
  std::int64_t entries = 0;
  std::int64_t words = 0;
  std::int64_t duration_ms = 0;
  bool operator==(const ProjectTotals&) const = default;
};

struct AppTotals {
  std::string app;     // '' for dictations stored without an application name
  bool other = false;  // the one row that sums every application after the eighth
  std::int64_t entries = 0;
  std::int64_t words = 0;
  std::int64_t duration_ms = 0;
  bool operator==(const AppTotals&) const = default;
};

// Micro-dollars by kind of use: "stt", "cleanup", everything else, and all.
struct CostSplit {
  std::int64_t transcription = 0;
  std::int64_t cleanup = 0;
  std::int64_t summaries = 0;
  std::int64_t total = 0;
  bool operator==(const CostSplit&) const = default;
};

struct DayCost {
  std::string day;
  std::int64_t micros = 0;
  bool operator==(const DayCost&) const = default;
};

struct Dashboard {
  std::string from;
  std::string to;
  Totals totals;
  Totals previous;  // the range of equal length just before
  std::vector<DayTotals> days;
  std::vector<ProjectTotals> projects;
  std::vector<AppTotals> apps;           // at most nine
  std::array<std::int64_t, 24> hours{};  // dictated milliseconds per local hour
  CostSplit cost;
  std::vector<DayCost> cost_days;  // days with a cost above 0
  bool cost_partial = false;       // the range holds estimated usage rows
};

// The statistics of the days from `from` to `to` (both included, "YYYY-MM-DD"), all read
// under one hold of the lock. `from` after `to`, or a day the database cannot read as a
// date, fails with the localized "err.range".
Result<Dashboard> dashboard(const Store& store, std::string_view from, std::string_view to);

// Per day from first to last, the dictations matching the filter's words and scope (its
// day is not applied); days without one are absent.
Result<std::vector<DayTotals>> day_totals(const Store& store, const Filter& filter,
                                          std::string_view first, std::string_view last);

// On a connection whose store lock the caller holds.
Result<Totals> totals_for_range(sqlite::Connection& connection, std::string_view first,
                                std::string_view last);
Result<bool> has_estimated_usage(sqlite::Connection& connection, std::string_view first,
                                 std::string_view last);

json::ordered_json day_totals_json(const DayTotals& day);
// An array of day_totals_json objects.
json::ordered_json day_totals_list_json(const std::vector<DayTotals>& days);
json::ordered_json dashboard_json(const Dashboard& dashboard);

}  // namespace mirvel
