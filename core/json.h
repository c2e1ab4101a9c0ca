// Strict JSON: a parser that keeps what a record reader needs to refuse bad input clearly
// (repeated keys, exact number kinds, where each value ends), helpers that describe a
// refusal the same way everywhere, and the two writers (compact and two-space indented).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace mirvel::json {

using ordered_json = nlohmann::ordered_json;

// Where a value ends in the text it was read from; line 0 when it was not read from text.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// A parsed JSON value. Unlike a generic JSON tree it keeps every member of an object in
// document order, repeated keys included, so that record readers can refuse them.
struct Value {
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  struct Member;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;     // Kind::Integer: a negative whole number
  std::uint64_t unsigned_ = 0;  // Kind::Unsigned: a whole number >= 0
  double number = 0;            // Kind::Float
  std::string text;             // Kind::String: the string; Kind::Float: the number as written
  std::vector<Value> items;
  std::vector<Member> members;
  Position end;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_number() const {
    return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float;
  }
  // The last member with this key, or null when there is none.
  const Value* find(std::string_view key) const;
};

struct Value::Member {
  std::string key;
  Position key_end;
  Value value;
};

// Deep enough for every record of the system, shallow enough that no input can exhaust a
// reader's stack.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one JSON text. White space may stand around the value; anything else after it,
// a byte-order mark before it, or nesting deeper than max_depth fails the parse. The
// error message ends with " at line L column C".
Result<Value> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// Converts an already parsed generic value (for example command arguments) so that the
// same readers apply; positions are unknown.
Value from_generic(const ordered_json& value);
Value from_generic(const nlohmann::json& value);
// The generic form; of repeated keys the later one wins.
ordered_json to_generic(const Value& value);

// --- Describing a refusal -------------------------------------------------------------

// "{message} at line L column C" when the value came from text, else the message alone.
Error error_at(const Position& where, std::string message);
// How a refused value is named: null, boolean `true`, integer `5`, floating point `1.5`,
// string "x", sequence, map.
std::string describe(const Value& value);
// "invalid type: {describe}, expected {expected}".
Error invalid_type(const Value& value, std::string_view expected);
// "invalid value: {describe}, expected {expected}".
Error invalid_value(const Value& value, std::string_view expected);
// "missing field `name`", at the end of the object.
Error missing_field(const Value& object, std::string_view name);
// "unknown variant `x`, expected `a` or `b`".
Error unknown_variant(const Value& value, std::string_view got,
                      std::initializer_list<std::string_view> expected);

// --- Reading plain values -------------------------------------------------------------

Result<bool> read_bool(const Value& value);
Result<std::string> read_string(const Value& value);
// Any JSON number, as a 64-bit float.
Result<double> read_f64(const Value& value);
// Whole numbers without fraction or exponent within the type's range. `type_name` is the
// expectation in messages ("u16", "u32", "i64").
Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max,
                                    std::string_view type_name);
Result<std::int64_t> read_i64(const Value& value);
Result<std::vector<std::string>> read_string_list(const Value& value);

// Visits the members of an object that is read as a record: each known field once, in
// document order; unknown keys are skipped; a known key given twice fails with
// "duplicate field `key`". `on_field` gets the index of the field in `fields`.
// Fails with invalid_type(..., expected) when the value is not an object.
Result<void> read_fields(const Value& value, std::string_view expected,
                         std::span<const std::string_view> fields,
                         const std::function<Result<void>(std::size_t, const Value&)>& on_field);

// --- Writing ---------------------------------------------------------------------------

// No white space between tokens; floats in the shortest form that reads back exactly,
// whole floats with ".0", non-finite floats as null; text unescaped but for the JSON
// escapes of the quotation mark, the backslash and control characters.
std::string write_compact(const ordered_json& value);
// The same with two spaces per level, one member or element per line, no final line feed.
std::string write_pretty(const ordered_json& value);
// A float as the writers write it (null when not finite).
ordered_json float_value(double value);

}  // namespace mirvel::json
