/*
 * Reads dashboard statistics for a range of days from the entries and usage tables and writes them
 * as JSON. dashboard takes the store lock once and works out the preceding range of equal length.
 * It then runs one grouped query per section on that connection, each prepared by range_statement
 * with the two days bound to ?1 and ?2. Any failing step returns its error at once, and the partly
 * filled Dashboard is dropped. day_totals reuses the same per-day row reader but adds the
 * conditions of a search filter, and the *_json functions write results with keys in a fixed
 * order.
 */
#include "core/store/dashboard.h"

#include "core/store/entry_list.h"

namespace mirvel {

namespace {

// Apps ranked below this many by dictated time are summed into one "other" row, so apps holds at
// most nine rows.
constexpr std::size_t kNamedApps = 8;

Error range_error() {
  return Error::localized("err.range");
}

// Prepares a statement over a range and binds the two days to ?1 and ?2.
Result<sqlite::Statement> range_statement(sqlite::Connection& c, std::string_view sql,
                                          std::string_view first, std::string_view last) {
  ASSIGN_OR_RETURN(auto st, c.prepare(sql));
  // Numbered parameters let one statement use a day several times: previous_range uses ?1 three
  // times.
  RETURN_IF_ERROR(st.bind_text(1, first));
  RETURN_IF_ERROR(st.bind_text(2, last));
  return st;
}

// Reads rows of (day, COUNT, SUM(words), SUM(duration_ms)).
Result<std::vector<DayTotals>> read_day_rows(sqlite::Statement& st) {
  // Columns are read by position, so the caller's SELECT must list day, count, word sum and
  // duration sum in that order. Rows keep the statement's order.
  std::vector<DayTotals> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    DayTotals d;
    ASSIGN_OR_RETURN(d.day, st.get_text(0));
    ASSIGN_OR_RETURN(d.entries, st.get_int(1));
    ASSIGN_OR_RETURN(d.words, st.get_int(2));
    ASSIGN_OR_RETURN(d.duration_ms, st.get_int(3));
    out.push_back(std::move(d));
  }
  return out;
}

// Both days come back as text from SQLite's date(), in the same YYYY-MM-DD form as the range.
struct PreviousRange {
  std::string first;
  std::string last;
};

Result<PreviousRange> previous_range(sqlite::Connection& c, std::string_view from,
                                     std::string_view to) {
  // The length is the Julian-day difference plus one. For a seven-day range the difference is 6,
  // so the length is 7, first is seven days before from, and last is the day before from.
  ASSIGN_OR_RETURN(auto st, range_statement(c,
                                            "SELECT date(?1, '-' || CAST(julianday(?2) - "
                                            "julianday(?1) + 1 AS INTEGER) || ' days'), "
                                            "date(?1, '-1 days')",
                                            from, to));
  ASSIGN_OR_RETURN(bool row, st.step());
  // date() gives NULL for a bound text it cannot read as a date, and that case is reported as
  // err.range, like a reversed range.
  if (!row || st.is_null(0) || st.is_null(1)) return fail(range_error());
  PreviousRange out;
  ASSIGN_OR_RETURN(out.first, st.get_text(0));
  ASSIGN_OR_RETURN(out.last, st.get_text(1));
  return out;
}

Result<std::vector<ProjectTotals>> project_rows(sqlite::Connection& c, std::string_view from,
                                                std::string_view to) {
  // Sorted by dictated time, largest first, with ties broken by count and then by id, so equal
  // rows keep a stable order.
  ASSIGN_OR_RETURN(auto st, range_statement(c,
                                            "SELECT project_id, COUNT(*), SUM(words), "
                                            "SUM(duration_ms) FROM entries WHERE day BETWEEN ?1 "
                                            "AND ?2 GROUP BY project_id ORDER BY SUM(duration_ms) "
                                            "DESC, COUNT(*) DESC, project_id",
                                            from, to));
  std::vector<ProjectTotals> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    ProjectTotals p;
    // get_opt_int turns the NULL group of dictations without a project into an empty project_id.
    ASSIGN_OR_RETURN(p.project_id, st.get_opt_int(0));
    ASSIGN_OR_RETURN(p.entries, st.get_int(1));
    ASSIGN_OR_RETURN(p.words, st.get_int(2));
    ASSIGN_OR_RETURN(p.duration_ms, st.get_int(3));
    out.push_back(p);
  }
  return out;
}

Result<std::vector<AppTotals>> app_rows(sqlite::Connection& c, std::string_view from,
                                        std::string_view to) {
  // Rows arrive sorted by dictated time, so the eight kept by name are the largest. With twelve
  // apps, the last four are summed into one other row.
  ASSIGN_OR_RETURN(auto st, range_statement(c,
                                            "SELECT app, COUNT(*), SUM(words), SUM(duration_ms) "
                                            "FROM entries WHERE day BETWEEN ?1 AND ?2 GROUP BY "
                                            "app ORDER BY SUM(duration_ms) DESC, COUNT(*) DESC, "
                                            "app",
                                            from, to));
  std::vector<AppTotals> out;
  // rest keeps an empty app name but has other set, which tells it apart from the row of
  // dictations stored without an application name.
  AppTotals rest;
  rest.other = true;
  bool has_rest = false;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    AppTotals a;
    ASSIGN_OR_RETURN(a.app, st.get_text(0));
    ASSIGN_OR_RETURN(a.entries, st.get_int(1));
    ASSIGN_OR_RETURN(a.words, st.get_int(2));
    ASSIGN_OR_RETURN(a.duration_ms, st.get_int(3));
    if (out.size() < kNamedApps) {
      out.push_back(std::move(a));
    } else {
      has_rest = true;
      rest.entries += a.entries;
      rest.words += a.words;
      rest.duration_ms += a.duration_ms;
    }
  }
  // Appended only when a ninth app exists, so eight or fewer apps give no other row.
  if (has_rest) out.push_back(std::move(rest));
  return out;
}

Result<std::array<std::int64_t, 24>> hour_rows(sqlite::Connection& c, std::string_view from,
                                               std::string_view to) {
  // created_at holds milliseconds. Dividing by 1000 gives Unix seconds, and 'localtime' moves the
  // bucket to the local clock hour.
  ASSIGN_OR_RETURN(auto st, range_statement(c,
                                            "SELECT CAST(strftime('%H', created_at / 1000, "
                                            "'unixepoch', 'localtime') AS INTEGER), "
                                            "SUM(duration_ms) FROM entries WHERE day BETWEEN ?1 "
                                            "AND ?2 GROUP BY 1",
                                            from, to));
  // Hours without any dictation stay 0.
  std::array<std::int64_t, 24> hours{};
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    ASSIGN_OR_RETURN(std::optional<std::int64_t> hour, st.get_opt_int(0));
    ASSIGN_OR_RETURN(std::int64_t sum, st.get_int(1));
    // Only an hour in 0..23 indexes the fixed array; a row whose hour is NULL is skipped.
    if (hour && *hour >= 0 && *hour < 24) hours[static_cast<std::size_t>(*hour)] = sum;
  }
  return hours;
}

// "cleanup" and "stt" get their own buckets, and any other kind counts as summaries. Every row
// also adds to total, so total equals the sum of the three buckets.
Result<CostSplit> cost_split(sqlite::Connection& c, std::string_view from, std::string_view to) {
  ASSIGN_OR_RETURN(auto st, range_statement(c,
                                            "SELECT kind, SUM(cost_micros) FROM usage WHERE day "
                                            "BETWEEN ?1 AND ?2 GROUP BY kind",
                                            from, to));
  CostSplit cost;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    ASSIGN_OR_RETURN(std::string kind, st.get_text(0));
    ASSIGN_OR_RETURN(std::int64_t sum, st.get_int(1));
    if (kind == "cleanup") {
      cost.cleanup += sum;
    } else if (kind == "stt") {
      cost.transcription += sum;
    } else {
      cost.summaries += sum;
    }
    cost.total += sum;
  }
  return cost;
}

Result<std::vector<DayCost>> cost_day_rows(sqlite::Connection& c, std::string_view from,
                                           std::string_view to) {
  // HAVING drops days whose sum is not above zero, so days without cost are absent. Ordering by
  // day text gives date order for YYYY-MM-DD.
  ASSIGN_OR_RETURN(auto st, range_statement(c,
                                            "SELECT day, SUM(cost_micros) FROM usage WHERE day "
                                            "BETWEEN ?1 AND ?2 GROUP BY day HAVING "
                                            "SUM(cost_micros) > 0 ORDER BY day",
                                            from, to));
  std::vector<DayCost> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    DayCost d;
    ASSIGN_OR_RETURN(d.day, st.get_text(0));
    ASSIGN_OR_RETURN(d.micros, st.get_int(1));
    out.push_back(std::move(d));
  }
  return out;
}

json::ordered_json totals_json(const Totals& t) {
  json::ordered_json out = json::ordered_json::object();
  out["entries"] = t.entries;
  out["words"] = t.words;
  out["duration_ms"] = t.duration_ms;
  return out;
}

}  // namespace

Result<Totals> totals_for_range(sqlite::Connection& connection, std::string_view first,
                                std::string_view last) {
  // COALESCE turns the NULL sums of an empty range into 0, and COUNT(*) is already 0 there.
  ASSIGN_OR_RETURN(auto st, range_statement(connection,
                                            "SELECT COUNT(*), COALESCE(SUM(words), 0), "
                                            "COALESCE(SUM(duration_ms), 0) FROM entries WHERE day "
                                            "BETWEEN ?1 AND ?2",
                                            first, last));
  Totals t;
  ASSIGN_OR_RETURN(bool row, st.step());
  // An aggregate without GROUP BY yields one row even over no rows; if none came back, t stays all
  // zeros.
  if (row) {
    ASSIGN_OR_RETURN(t.entries, st.get_int(0));
    ASSIGN_OR_RETURN(t.words, st.get_int(1));
    ASSIGN_OR_RETURN(t.duration_ms, st.get_int(2));
  }
  return t;
}

Result<bool> has_estimated_usage(sqlite::Connection& connection, std::string_view first,
                                 std::string_view last) {
  // EXISTS yields a single row holding 0 or 1 and stops at the first estimated row.
  ASSIGN_OR_RETURN(auto st, range_statement(connection,
                                            "SELECT EXISTS (SELECT 1 FROM usage WHERE day BETWEEN "
                                            "?1 AND ?2 AND estimated = 1)",
                                            first, last));
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return false;
  return st.get_bool(0);
}

Result<Dashboard> dashboard(const Store& store, std::string_view from, std::string_view to) {
  if (from > to) return fail(range_error());  // byte order is date order for YYYY-MM-DD

  // The guard is held until return, so no other holder of the store lock writes between the
  // sections, and all of them describe the same data.
  auto lock = store.lock();
  auto& c = lock.connection();
  // Computed before any section, so a day the database cannot read fails before the other queries
  // run.
  ASSIGN_OR_RETURN(PreviousRange previous, previous_range(c, from, to));

  Dashboard d;
  d.from = std::string(from);
  d.to = std::string(to);
  {
    // The block ends this statement's lifetime before the next section prepares its own.
    ASSIGN_OR_RETURN(auto st, range_statement(c,
                                              "SELECT day, COUNT(*), SUM(words), "
                                              "SUM(duration_ms) FROM entries WHERE day BETWEEN "
                                              "?1 AND ?2 GROUP BY day ORDER BY day",
                                              from, to));
    ASSIGN_OR_RETURN(d.days, read_day_rows(st));
  }
  ASSIGN_OR_RETURN(d.projects, project_rows(c, from, to));
  ASSIGN_OR_RETURN(d.apps, app_rows(c, from, to));
  ASSIGN_OR_RETURN(d.hours, hour_rows(c, from, to));
  ASSIGN_OR_RETURN(d.cost, cost_split(c, from, to));
  ASSIGN_OR_RETURN(d.cost_days, cost_day_rows(c, from, to));
  ASSIGN_OR_RETURN(d.cost_partial, has_estimated_usage(c, from, to));
  ASSIGN_OR_RETURN(d.totals, totals_for_range(c, from, to));
  // The same totals query over the computed earlier range, so totals and previous can be compared
  // key by key.
  ASSIGN_OR_RETURN(d.previous, totals_for_range(c, previous.first, previous.last));
  return d;
}

Result<std::vector<DayTotals>> day_totals(const Store& store, const Filter& filter,
                                          std::string_view first, std::string_view last) {
  // The filter's own parameters come first. The two days are appended after them because the two ?
  // of BETWEEN follow the filter's condition in the SQL text.
  EntryFilter where = build_entry_filter(filter, false);
  where.params.emplace_back(std::string(first));
  where.params.emplace_back(std::string(last));
  auto lock = store.lock();
  ASSIGN_OR_RETURN(auto st,
                   lock.connection().prepare(
                       "SELECT day, COUNT(*), SUM(words), SUM(duration_ms) FROM entries "
                       "WHERE " +
                       where.condition + " AND day BETWEEN ? AND ? GROUP BY day ORDER BY day"));
  // Parameters bind in vector order to the positional ? marks, so this order must match the text
  // above.
  RETURN_IF_ERROR(st.bind_params(where.params));
  return read_day_rows(st);
}

json::ordered_json day_totals_json(const DayTotals& d) {
  json::ordered_json out = json::ordered_json::object();
  out["day"] = d.day;
  out["entries"] = d.entries;
  out["words"] = d.words;
  out["duration_ms"] = d.duration_ms;
  return out;
}

json::ordered_json day_totals_list_json(const std::vector<DayTotals>& days) {
  json::ordered_json out = json::ordered_json::array();
  for (const auto& d : days) out.push_back(day_totals_json(d));
  return out;
}

json::ordered_json dashboard_json(const Dashboard& d) {
  json::ordered_json out = json::ordered_json::object();
  out["from"] = d.from;
  out["to"] = d.to;
  out["totals"] = totals_json(d.totals);
  out["previous"] = totals_json(d.previous);
  out["days"] = day_totals_list_json(d.days);

  json::ordered_json projects = json::ordered_json::array();
  for (const auto& p : d.projects) {
    json::ordered_json o = json::ordered_json::object();
    // A missing project_id becomes JSON null, because a default-constructed value is null; this is
    // the row of dictations without a project.
    o["project_id"] = p.project_id ? json::ordered_json(*p.project_id) : json::ordered_json();
    o["entries"] = p.entries;
    o["words"] = p.words;
    o["duration_ms"] = p.duration_ms;
    projects.push_back(std::move(o));
  }
  out["projects"] = std::move(projects);

  json::ordered_json apps = json::ordered_json::array();
  for (const auto& a : d.apps) {
    json::ordered_json o = json::ordered_json::object();
    o["app"] = a.app;
    // Written for every app row, so the pages can tell the summed row from an app stored with an
    // empty name.
    o["other"] = a.other;
    o["entries"] = a.entries;
    o["words"] = a.words;
    o["duration_ms"] = a.duration_ms;
    apps.push_back(std::move(o));
  }
  out["apps"] = std::move(apps);

  // The fixed array becomes a JSON array of 24 numbers, with index 0 for the hour after local
  // midnight.
  out["hours"] = d.hours;
  json::ordered_json cost = json::ordered_json::object();
  cost["transcription"] = d.cost.transcription;
  cost["cleanup"] = d.cost.cleanup;
  cost["summaries"] = d.cost.summaries;
  // Costs are written as the integer micro-dollar sums, unconverted.
  cost["total"] = d.cost.total;
  out["cost"] = std::move(cost);

  json::ordered_json cost_days = json::ordered_json::array();
  for (const auto& day : d.cost_days) {
    json::ordered_json o = json::ordered_json::object();
    o["day"] = day.day;
    o["micros"] = day.micros;
    cost_days.push_back(std::move(o));
  }
  out["cost_days"] = std::move(cost_days);
  out["cost_partial"] = d.cost_partial;
  return out;
}

}  // namespace mirvel
