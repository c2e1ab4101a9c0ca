// The arguments with which the pages ask for lists of dictations: which project's
// dictations (`Scope`), which words and day (`Filter`), and where the next page starts
// (`Cursor`), with their JSON forms as commands receive them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace mirvel {

// Which dictations a list covers. Tagged in JSON: {"kind":"project","id":7}.
struct Scope {
  enum class Kind { All, Unassigned, Project };
  Kind kind = Kind::All;
  std::int64_t id = 0;  // Kind::Project only

  static Scope all() { return {}; }
  static Scope unassigned() { return {Kind::Unassigned, 0}; }
  static Scope project(std::int64_t id) { return {Kind::Project, id}; }
  bool operator==(const Scope&) const = default;
};

struct Filter {
  // Words that must all occur in a dictation's text; empty: no restriction.
  std::string query;
  Scope scope;
  // A local date YYYY-MM-DD; none or empty: every day.
  std::optional<std::string> day;
  bool operator==(const Filter&) const = default;
};

// The last entry of a page; the next page holds the entries strictly after it, newest
// first (by created_at, then id).
struct Cursor {
  std::int64_t created_at = 0;
  std::int64_t id = 0;
  bool operator==(const Cursor&) const = default;
};

// Readers of the JSON forms. Each also takes its array form (a Scope as [kind, content], a
// Filter as up to three fields in order, a Cursor as [created_at, id]); other members of
// an object are skipped. Messages name the types "adjacently tagged enum Scope",
// "struct Filter" and "struct Cursor".
Result<Scope> read_scope(const json::Value& value);
Result<Filter> read_filter(const json::Value& value);
Result<Cursor> read_cursor(const json::Value& value);

// {"created_at":...,"id":...}
json::ordered_json cursor_json(const Cursor& cursor);

// The command arguments `filter` (required) and `cursor` (absent or null: the first page)
// read from a command's argument object. The error text is the one the page receives:
// "command {command} missing required key filter", or
// "invalid args `{name}` for command `{command}`: {reader's message}".
Result<Filter> filter_argument(const json::Value& arguments, std::string_view command);
Result<std::optional<Cursor>> cursor_argument(const json::Value& arguments,
                                              std::string_view command);

}  // namespace mirvel
