// Stored dictations: writing, editing, deleting and moving them, and the two text
// functions every writer of entries uses (the folded search text and the word count).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/store/store.h"

namespace mirvel {

// A dictation to store. Its creation time is passed beside it.
struct NewEntry {
  std::optional<std::int64_t> project_id;  // none: unassigned; must name a project
  std::string text;                        // the final text, after the optional clean-up
  std::string raw_text;                    // the transcript as the service returned it
  std::string app;
  std::string window_title;
  std::string model;
  std::int64_t duration_ms = 0;
  bool inserted = false;
};

// A stored dictation as read back. `search_text` never leaves the store.
struct Entry {
  std::int64_t id = 0;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch
  std::string text;
  std::string raw_text;
  std::string app;
  std::string window_title;
  bool inserted = false;
  std::int64_t duration_ms = 0;
  std::string model;
  std::optional<std::int64_t> project_id;
  std::int64_t words = 0;
  std::string day;   // local date YYYY-MM-DD, fixed when the entry was stored
  std::string time;  // local HH:MM of created_at, computed when read
  bool operator==(const Entry&) const = default;
};

// Stores the dictation with its local day, search text and word count; the new id. A
// project id that names no project fails with the database's foreign-key error.
Result<std::int64_t> insert_entry(const Store& store, const NewEntry& entry,
                                  std::int64_t created_at);
// Replaces the text (stored as given) and recomputes the search text and word count; the
// raw text and the day stay. An id without a row changes nothing and is no error.
Result<void> update_entry_text(const Store& store, std::int64_t id, std::string_view text);
// Deletes the dictation and detaches its usage rows (they and their costs stay), in one
// transaction. An id without a row changes nothing and is no error.
Result<void> remove_entry(const Store& store, std::int64_t id);
// Sets the project (none: unassigned) of every listed dictation, in one transaction; a
// project that does not exist fails with the localized "err.project_gone" and moves
// nothing. Ids without a row are passed over.
Result<void> move_entries(const Store& store, std::span<const std::int64_t> ids,
                          std::optional<std::int64_t> project);

// The text folded for search: full lower-case mapping, canonical decomposition, marks
// (Mn, Mc, Me) removed, final sigma written as sigma. Nothing else changes: ligatures,
// punctuation and white space stay.
std::string normalize_search_text(std::string_view text);
// The number of maximal runs of code points without the White_Space property.
std::int64_t count_words(std::string_view text);

}  // namespace mirvel
