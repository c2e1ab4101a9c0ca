// Reading dictations back: pages of a filtered list, newest first, paged by key, and the
// dictations of one project and day, oldest first; with the JSON forms the pages receive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/listing.h"
#include "core/store/entries.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"

namespace mirvel {

// The columns every read of whole entries selects, in the order entry_from_row reads them
// (the last is the local time of day, computed when read).
inline constexpr std::string_view kEntryColumns =
    "id, created_at, text, raw_text, app, window_title, inserted, duration_ms, model, "
    "project_id, words, day, strftime('%H:%M', created_at / 1000, 'unixepoch', 'localtime')";

// An SQL condition over `entries` ("1 = 1" and one " AND ..." clause per restriction) with
// one parameter per "?", in order. Built from bound parameters only: the query's words
// never become SQL text.
struct EntryFilter {
  std::string condition;
  std::vector<sqlite::Param> params;
};

struct EntryPage {
  std::vector<Entry> entries;  // newest first
  std::int64_t total = 0;      // all matching entries, the cursor not applied
  std::optional<Cursor> next;  // present when more matching entries follow
};

// Each query word (folded as the stored search text) must occur in the search text, LIKE
// metacharacters matched literally; the scope restricts the project; the day applies only
// when `with_day` is set and the filter's day is not empty.
EntryFilter build_entry_filter(const Filter& filter, bool with_day);

// One page of at most `limit` matching entries after the cursor (limit 0 or less: an
// empty page), with the total, under one hold of the lock.
Result<EntryPage> list_entries(const Store& store, const Filter& filter,
                               const std::optional<Cursor>& cursor, std::int64_t limit);

// The dictations of one project (none: those without a project, never all) on one day,
// oldest first, ties by id.
Result<std::vector<Entry>> day_entries(const Store& store, std::optional<std::int64_t> project,
                                       std::string_view day);
// The same on a connection whose store lock the caller holds.
Result<std::vector<Entry>> entries_of_day(sqlite::Connection& connection,
                                          std::optional<std::int64_t> project,
                                          std::string_view day);

// A row of kEntryColumns as an Entry; a column of the wrong storage class fails the read.
Result<Entry> entry_from_row(const sqlite::Statement& row);

json::ordered_json entry_json(const Entry& entry);
// {"entries":[...],"total":n,"next":{"created_at":..,"id":..} or null}
json::ordered_json entry_page_json(const EntryPage& page);

}  // namespace mirvel
