/*
 * Reads the listing arguments Scope, Filter and Cursor from parsed JSON, in either object or array
 * form, and writes a cursor back as an object. Each reader checks an array's length itself and
 * decodes its elements by position. For an object it hands the member-name table to
 * json::read_fields, whose callbacks receive the table index of each member found. The two command
 * helpers look up "filter" and "cursor" in a command's argument object and wrap any reader error
 * with the argument and command names.
 */
#include "core/listing.h"

#include <array>
#include <string>

namespace mirvel {

namespace {

// These texts appear after "expected" in length and type errors; kCursorLength is used only when a
// cursor array is too short.
constexpr std::string_view kScopeExpected = "adjacently tagged enum Scope";
constexpr std::string_view kFilterExpected = "struct Filter";
constexpr std::string_view kCursorExpected = "struct Cursor";
constexpr std::string_view kCursorLength = "struct Cursor with 2 elements";
// What the reader says of an array with elements beyond the record's fields.
constexpr std::string_view kTooLong = "fewer elements in array";

// The error is placed at the end of the value. For example, a one-element Scope array gives
// "invalid length 1, expected adjacently tagged enum Scope".
Error invalid_length(const json::Value& value, std::size_t length, std::string_view expected) {
  return json::error_at(value.end, "invalid length " + std::to_string(length) + ", expected " +
                                       std::string(expected));
}

// A non-string tag fails as an invalid type. An unknown string fails with a message listing the
// three accepted names.
Result<Scope::Kind> read_scope_kind(const json::Value& tag) {
  if (tag.kind != json::Value::Kind::String) {
    return fail(json::invalid_type(tag, "variant identifier"));
  }
  if (tag.text == "all") return Scope::Kind::All;
  if (tag.text == "unassigned") return Scope::Kind::Unassigned;
  if (tag.text == "project") return Scope::Kind::Project;
  return fail(json::unknown_variant(tag, tag.text, {"all", "unassigned", "project"}));
}

// The content that goes with a kind: an id for a project, nothing (absent or null) for the
// other two. `where` is the value a missing id is reported at.
Result<Scope> scope_with_content(Scope::Kind kind, const json::Value* content,
                                 const json::Value& where) {
  // A project needs content; when the content is absent, the error names the field "id" at
  // `where`.
  if (kind == Scope::Kind::Project) {
    if (content == nullptr) return fail(json::missing_field(where, "id"));
    ASSIGN_OR_RETURN(std::int64_t id, json::read_i64(*content));
    return Scope::project(id);
  }
  // For All and Unassigned the content may be absent or null; {"kind":"all","id":3} fails because
  // a unit was expected. These kinds keep id 0.
  if (content != nullptr && !content->is_null()) {
    return fail(json::invalid_type(*content, "unit"));
  }
  return Scope{kind, 0};
}

// The callbacks switch on positions in these tables, so the order must stay in step: Filter index
// 0 is query, 1 is scope, 2 is day; Cursor indexes also select the names of missing fields.
constexpr std::array<std::string_view, 2> kScopeFields{"kind", "id"};
constexpr std::array<std::string_view, 3> kFilterFields{"query", "scope", "day"};
constexpr std::array<std::string_view, 2> kCursorFields{"created_at", "id"};

// Null gives no day; any other non-string fails in read_string.
Result<std::optional<std::string>> read_day(const json::Value& value) {
  if (value.is_null()) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string day, json::read_string(value));
  return std::optional<std::string>(std::move(day));
}

// Index 2 falls to default. Members that never arrive keep Filter's defaults (empty query,
// Scope::all, no day), so none of the three is required.
Result<void> read_filter_field(Filter& filter, std::size_t index, const json::Value& value) {
  switch (index) {
    case 0: {
      ASSIGN_OR_RETURN(filter.query, json::read_string(value));
      return {};
    }
    case 1: {
      ASSIGN_OR_RETURN(filter.scope, read_scope(value));
      return {};
    }
    default: {
      ASSIGN_OR_RETURN(filter.day, read_day(value));
      return {};
    }
  }
}

// chain_text carries the reader's whole cause chain into the one message.
Error invalid_args(std::string_view name, std::string_view command, const Error& reader) {
  return Error::message("invalid args `" + std::string(name) + "` for command `" +
                        std::string(command) + "`: " + reader.chain_text());
}

}  // namespace

Result<Scope> read_scope(const json::Value& value) {
  // The array form needs exactly two elements: ["project", 7] gives project 7, and ["all", null]
  // gives All.
  if (value.kind == json::Value::Kind::Array) {
    if (value.items.size() < 2)
      return fail(invalid_length(value, value.items.size(), kScopeExpected));
    if (value.items.size() > 2) return fail(invalid_length(value, value.items.size(), kTooLong));
    ASSIGN_OR_RETURN(Scope::Kind kind, read_scope_kind(value.items[0]));
    return scope_with_content(kind, &value.items[1], value);
  }
  const json::Value* tag = nullptr;
  const json::Value* content = nullptr;
  // The callback only records pointers, and decoding happens afterwards, so "id" may come before
  // "kind" in the object.
  RETURN_IF_ERROR(json::read_fields(value, kScopeExpected, kScopeFields,
                                    [&](std::size_t i, const json::Value& v) -> Result<void> {
                                      (i == 0 ? tag : content) = &v;
                                      return {};
                                    }));
  // Only the tag is required here; a missing id is caught in scope_with_content, and only for a
  // project.
  if (tag == nullptr) return fail(json::missing_field(value, "kind"));
  ASSIGN_OR_RETURN(Scope::Kind kind, read_scope_kind(*tag));
  return scope_with_content(kind, content, value);
}

Result<Filter> read_filter(const json::Value& value) {
  Filter filter;
  if (value.kind == json::Value::Kind::Array) {
    // The array form takes 0 to 3 elements in field order: ["words"] sets only the query, and four
    // elements fail.
    if (value.items.size() > kFilterFields.size()) {
      return fail(invalid_length(value, value.items.size(), kTooLong));
    }
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      RETURN_IF_ERROR(read_filter_field(filter, i, value.items[i]));
    }
    return filter;
  }
  RETURN_IF_ERROR(json::read_fields(
      value, kFilterExpected, kFilterFields,
      [&](std::size_t i, const json::Value& v) { return read_filter_field(filter, i, v); }));
  return filter;
}

// Unlike a filter, a cursor needs both numbers in either form.
Result<Cursor> read_cursor(const json::Value& value) {
  Cursor cursor;
  if (value.kind == json::Value::Kind::Array) {
    if (value.items.size() < 2)
      return fail(invalid_length(value, value.items.size(), kCursorLength));
    if (value.items.size() > 2) return fail(invalid_length(value, value.items.size(), kTooLong));
    ASSIGN_OR_RETURN(cursor.created_at, json::read_i64(value.items[0]));
    ASSIGN_OR_RETURN(cursor.id, json::read_i64(value.items[1]));
    return cursor;
  }
  // An object may lack members, so seen records which ones the callback received. Missing members
  // are reported in table order, created_at before id.
  std::array<bool, 2> seen{false, false};
  RETURN_IF_ERROR(json::read_fields(value, kCursorExpected, kCursorFields,
                                    [&](std::size_t i, const json::Value& v) -> Result<void> {
                                      ASSIGN_OR_RETURN(std::int64_t n, json::read_i64(v));
                                      (i == 0 ? cursor.created_at : cursor.id) = n;
                                      seen[i] = true;
                                      return {};
                                    }));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) return fail(json::missing_field(value, kCursorFields[i]));
  }
  return cursor;
}

// Writes the object shape read_cursor accepts, so a cursor sent to a page can come back as the
// next page's argument.
json::ordered_json cursor_json(const Cursor& cursor) {
  json::ordered_json out = json::ordered_json::object();
  out["created_at"] = cursor.created_at;
  out["id"] = cursor.id;
  return out;
}

Result<Filter> filter_argument(const json::Value& arguments, std::string_view command) {
  // Arguments that are not an object are treated as if the filter were missing.
  const json::Value* value = arguments.is_object() ? arguments.find("filter") : nullptr;
  if (value == nullptr) {
    return fail_message("command " + std::string(command) + " missing required key filter");
  }
  auto filter = read_filter(*value);
  // A reader error becomes, for a command named list, "invalid args `filter` for command `list`:
  // …".
  if (!filter) return fail(invalid_args("filter", command, filter.error()));
  return filter;
}

Result<std::optional<Cursor>> cursor_argument(const json::Value& arguments,
                                              std::string_view command) {
  const json::Value* value = arguments.is_object() ? arguments.find("cursor") : nullptr;
  // An absent or null cursor means the first page; a cursor that is present but malformed is an
  // error.
  if (value == nullptr || value->is_null()) return std::optional<Cursor>();
  auto cursor = read_cursor(*value);
  if (!cursor) return fail(invalid_args("cursor", command, cursor.error()));
  return std::optional<Cursor>(*cursor);
}

}  // namespace mirvel
