/*
 * Parses JSON text into a `Value` tree by driving the library's event parser through a
 * `CountingIterator`, so the byte offset of every event is known and `PositionTracker` turns it
 * into a line and column. `TreeBuilder` keeps a stack of open containers, places each scalar into
 * the innermost one, keeps repeated keys and enforces the depth limit. `parse` wires these
 * together and turns a library failure into an error with a position. The converters, the refusal
 * messages and the readers work on the finished tree, and each refusal points at the end position
 * of the value it names.
 */
#include "core/json.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>

namespace mirvel::json {

// Walks backwards so the last of repeated keys wins, as in `to_generic`: for {"a":1,"a":2},
// find("a") gives the 2.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

namespace {

// Line and column of the byte just before `offset` (the last byte consumed), both from 1;
// column 0 when nothing of the line has been consumed yet.
Position position_at(std::string_view text, std::size_t offset, std::size_t from = 0,
                     Position start = Position{1, 0}) {
  Position p = start;
  if (offset > text.size()) offset = text.size();
  for (std::size_t i = from; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Positions of parse events, which only move forward: each is counted on from the last.
class PositionTracker {
 public:
  explicit PositionTracker(std::string_view text) : text_(text) {}
  Position at(std::size_t offset) {
    // An offset behind the last one is counted again from the start, so only forward calls reuse
    // the saved position and cost just the bytes in between.
    if (offset < offset_) return position_at(text_, offset);
    last_ = position_at(text_, offset, offset_, last_);
    // Clamped like in position_at, so `offset_` always names the byte that `last_` was counted up
    // to.
    offset_ = std::min(offset, text_.size());
    return last_;
  }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  Position last_{1, 0};
};

// An input iterator over the text that counts how many bytes the parser has taken, so
// that each parse event can be placed in the text.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // `taken` is one counter shared by every copy, so the copies the library makes all advance the
  // same count.
  CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Only the pointer is compared, so the library stops when it reaches the `last` iterator built
  // over the same counter.
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* taken_ = nullptr;
};

// The library's text reads "[json.exception.parse_error.101] parse error at line 1,
// column 2: syntax error while parsing value - invalid literal; last read: 'tru'; expected
// ...". Keep the reason without the library's own place and echo of the input (the place
// is added in our form), and name text after the value plainly.
std::string parse_error_reason(std::string what) {
  // A complete value followed by more text is reported by the library as expecting end of input,
  // and that case gets this short reason instead.
  if (what.find("; expected end of input") != std::string::npos) return "trailing characters";
  // Drops everything up to the first ": ", which is the library's tag and its own line and column.
  if (auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
  // Cuts from "; last read: '" through the quote before "; expected". For example "...invalid
  // literal; last read: 'tru'; expected ..." becomes "...invalid literal; expected ...". Without
  // such a quote the cut runs to the end.
  if (auto last = what.find("; last read: '"); last != std::string::npos) {
    auto expected = what.rfind("'; expected");
    auto cut_end = (expected != std::string::npos && expected > last) ? expected + 1 : what.size();
    what.erase(last, cut_end - last);
  }
  return what;
}

// Used only by number_end to tell whether the last counted byte still belongs to the number.
bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Builds a Value tree from the parser's events, with positions, duplicates kept and a
// nesting limit.
class TreeBuilder {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  // `taken` must be the counter the iterators advance, because every event reads it to find where
  // it ended.
  TreeBuilder(std::string_view text, const std::size_t* taken, std::size_t max_depth)
      : text_(text), positions_(text), taken_(taken), max_depth_(max_depth) {}

  bool null() { return scalar(Value::Kind::Null); }
  bool boolean(bool v) {
    // Literals and strings end on a byte the parser has just taken, so the count is already exact
    // here.
    Value& s = slot(Value::Kind::Boolean, *taken_);
    s.boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) {
    Value& s = slot(Value::Kind::Integer, number_end());
    s.integer = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    Value& s = slot(Value::Kind::Unsigned, number_end());
    s.unsigned_ = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t& raw) {
    Value& s = slot(Value::Kind::Float, number_end());
    s.number = v;
    s.text = raw;
    return true;
  }
  bool string(string_t& v) {
    Value& s = slot(Value::Kind::String, *taken_);
    s.text = std::move(v);
    return true;
  }
  // Returning false aborts the parse, and `parse` then reports "invalid JSON".
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool key(string_t& k) {
    Value& object = *stack_.back();
    // The member gets an empty value, which the next value event fills through `slot`.
    object.members.push_back(Value::Member{std::move(k), positions_.at(*taken_), {}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& e) {
    // The library's text reads "[json.exception.parse_error.101] parse error at line 1,
    // column 2: syntax error while parsing value - ..."; keep what follows the place.
    error_ = error_at(position_at(text_, byte), parse_error_reason(e.what()));
    return false;
  }

  Value take_root() { return std::move(root_); }
  std::optional<Error>& error() { return error_; }

 private:
  // Numbers are known to have ended only when the byte after them was read; step back
  // over that byte so the position names the number's last digit.
  std::size_t number_end() const {
    std::size_t end = *taken_;
    // Example: in "[12,3]" the event for 12 fires after the comma is read, so taken is 4 and
    // text_[3] is ','. Stepping back to 3 names column 3, the '2'. At the end of the input the
    // last byte is a digit and nothing is stepped back.
    if (end > 0 && end <= text_.size() && !is_number_byte(text_[end - 1])) --end;
    return end;
  }

  // The root when no container is open, a new element of an innermost array, or the value of the
  // member that `key` just added to an innermost object.
  Value& slot(Value::Kind kind, std::size_t end_offset) {
    Value* v = nullptr;
    if (stack_.empty()) {
      v = &root_;
    } else if (stack_.back()->kind == Value::Kind::Array) {
      v = &stack_.back()->items.emplace_back();
    } else {
      v = &stack_.back()->members.back().value;
    }
    v->kind = kind;
    v->end = positions_.at(end_offset);
    return *v;
  }

  bool scalar(Value::Kind kind) {
    slot(kind, *taken_);
    return true;
  }

  bool open(Value::Kind kind) {
    // With max_depth 1, "[]" parses but "[[]]" fails; with 128, the 129th nested container is
    // refused before any slot is made for it.
    if (stack_.size() >= max_depth_) {
      error_ = error_at(positions_.at(*taken_), "recursion limit exceeded");
      return false;
    }
    stack_.push_back(&slot(kind, *taken_));
    return true;
  }

  bool close() {
    // A container ends at its closing bracket, which the parser has just taken.
    stack_.back()->end = positions_.at(*taken_);
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  PositionTracker positions_;
  const std::size_t* taken_;
  std::size_t max_depth_;
  Value root_;
  // Open containers, outermost first. Only the innermost grows, so these stay valid.
  std::vector<Value*> stack_;
  std::optional<Error> error_;
};

// One body serves both the ordered and the plain library tree.
template <class Generic>
Value from_generic_impl(const Generic& g) {
  Value v;
  switch (g.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      v.kind = Value::Kind::Null;
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = Value::Kind::Boolean;
      v.boolean = g.template get<bool>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto i = g.template get<std::int64_t>();
      // Non-negative signed numbers become Unsigned, so the kinds match the `Value` fields:
      // Integer only for negative whole numbers.
      if (i >= 0) {
        v.kind = Value::Kind::Unsigned;
        v.unsigned_ = static_cast<std::uint64_t>(i);
      } else {
        v.kind = Value::Kind::Integer;
        v.integer = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Value::Kind::Unsigned;
      v.unsigned_ = g.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      v.kind = Value::Kind::Float;
      v.number = g.template get<double>();
      // The source text is gone, so the Float's text is how the writers would write it.
      v.text = write_compact(float_value(v.number));
      break;
    case nlohmann::json::value_t::string:
      v.kind = Value::Kind::String;
      v.text = g.template get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      v.kind = Value::Kind::Array;
      for (const auto& item : g) v.items.push_back(from_generic_impl(item));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Value::Kind::Object;
      for (auto it = g.begin(); it != g.end(); ++it) {
        v.members.push_back(Value::Member{it.key(), {}, from_generic_impl(it.value())});
      }
      break;
    case nlohmann::json::value_t::binary:
      v.kind = Value::Kind::Null;
      break;
  }
  return v;
}

std::string quote_backticks(std::string_view s) {
  std::string out = "`";
  out += s;
  out += "`";
  return out;
}

}  // namespace

Result<Value> parse(std::string_view text, std::size_t max_depth) {
  // The library would skip a byte-order mark; it is not white space, so refuse it here.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(error_at(Position{1, 1}, "expected value"));
  }
  std::size_t taken = 0;
  TreeBuilder builder(text, &taken, max_depth);
  CountingIterator first(text.data(), &taken);
  CountingIterator last(text.data() + text.size(), &taken);
  // With strict set, the library requires the input to end after the value, and comments are not
  // accepted.
  bool ok = ordered_json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || builder.error()) {
    if (builder.error()) return fail(std::move(*builder.error()));
    // Used when the parse failed without the builder recording an error; the place is as far as
    // the parser had read.
    return fail(error_at(position_at(text, taken), "invalid JSON"));
  }
  return builder.take_root();
}

Value from_generic(const ordered_json& value) {
  return from_generic_impl(value);
}
Value from_generic(const nlohmann::json& value) {
  return from_generic_impl(value);
}

ordered_json to_generic(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Boolean:
      return v.boolean;
    case Value::Kind::Integer:
      return v.integer;
    case Value::Kind::Unsigned:
      return v.unsigned_;
    case Value::Kind::Float:
      return v.number;
    case Value::Kind::String:
      return v.text;
    case Value::Kind::Array: {
      ordered_json out = ordered_json::array();
      for (const auto& item : v.items) out.push_back(to_generic(item));
      return out;
    }
    case Value::Kind::Object: {
      ordered_json out = ordered_json::object();
      // A repeated key overwrites the earlier value under that key, so the later value wins while
      // the key keeps the place where it first appeared.
      for (const auto& m : v.members) out[m.key] = to_generic(m.value);
      return out;
    }
  }
  return nullptr;
}

Error error_at(const Position& where, std::string message) {
  if (where.line > 0) {
    message += " at line " + std::to_string(where.line) + " column " + std::to_string(where.column);
  }
  return Error::message(std::move(message));
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Boolean:
      return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Value::Kind::Integer:
      return "integer " + quote_backticks(std::to_string(v.integer));
    case Value::Kind::Unsigned:
      return "integer " + quote_backticks(std::to_string(v.unsigned_));
    case Value::Kind::Float:
      // Written the way the writers write it, so 1.0 shows as `1.0`.
      return "floating point " + quote_backticks(write_compact(float_value(v.number)));
    case Value::Kind::String:
      // write_compact quotes and escapes the string, for example string "x".
      return "string " + write_compact(v.text);
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Value& value, std::string_view expected) {
  return error_at(value.end,
                  "invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Error invalid_value(const Value& value, std::string_view expected) {
  return error_at(value.end,
                  "invalid value: " + describe(value) + ", expected " + std::string(expected));
}

Error missing_field(const Value& object, std::string_view name) {
  return error_at(object.end, "missing field " + quote_backticks(name));
}

Error unknown_variant(const Value& value, std::string_view got,
                      std::initializer_list<std::string_view> expected) {
  std::string list;
  std::size_t i = 0;
  for (auto e : expected) {
    // The items are separated by ", ", with " or " before the last: {a, b, c} gives `a`, `b` or
    // `c`, and a single name stands alone.
    if (i > 0) list += (i + 1 == expected.size()) ? " or " : ", ";
    list += quote_backticks(e);
    ++i;
  }
  return error_at(value.end, "unknown variant " + quote_backticks(got) + ", expected " + list);
}

Result<bool> read_bool(const Value& value) {
  if (value.kind != Value::Kind::Boolean) return fail(invalid_type(value, "a boolean"));
  return value.boolean;
}

Result<std::string> read_string(const Value& value) {
  if (value.kind != Value::Kind::String) return fail(invalid_type(value, "a string"));
  return value.text;
}

Result<double> read_f64(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Integer:
      // Whole numbers above 2^53 lose precision in this conversion.
      return static_cast<double>(value.integer);
    case Value::Kind::Unsigned:
      return static_cast<double>(value.unsigned_);
    case Value::Kind::Float:
      return value.number;
    default:
      return fail(invalid_type(value, "f64"));
  }
}

Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max,
                                    std::string_view type_name) {
  switch (value.kind) {
    case Value::Kind::Unsigned:
      // Example with max 65535 and "u16": 70000 gives invalid value: integer `70000`, expected
      // u16, and -1 (Integer) is also an invalid value. A float such as 1.5 falls to the default
      // branch and gives invalid type.
      if (value.unsigned_ > max) return fail(invalid_value(value, type_name));
      return value.unsigned_;
    case Value::Kind::Integer:
      return fail(invalid_value(value, type_name));
    default:
      return fail(invalid_type(value, type_name));
  }
}

Result<std::int64_t> read_i64(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Integer:
      return value.integer;
    case Value::Kind::Unsigned:
      // Unsigned values above 9223372036854775807 do not fit and are refused as an invalid value.
      if (value.unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(invalid_value(value, "i64"));
      }
      return static_cast<std::int64_t>(value.unsigned_);
    default:
      return fail(invalid_type(value, "i64"));
  }
}

Result<std::vector<std::string>> read_string_list(const Value& value) {
  if (value.kind != Value::Kind::Array) return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) {
    // The first item that is not a string ends the read with that item's error and position.
    ASSIGN_OR_RETURN(std::string s, read_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

Result<void> read_fields(const Value& value, std::string_view expected,
                         std::span<const std::string_view> fields,
                         const std::function<Result<void>(std::size_t, const Value&)>& on_field) {
  if (value.kind != Value::Kind::Object) return fail(invalid_type(value, expected));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : value.members) {
    std::size_t index = 0;
    while (index < fields.size() && fields[index] != m.key) ++index;
    // Matching is a linear search over `fields` for each member.
    if (index == fields.size()) continue;  // unknown keys are skipped
    if (seen[index]) {
      // Only known keys are checked for repeats, and the error is placed at the end of the second
      // key.
      return fail(error_at(m.key_end, "duplicate field " + quote_backticks(m.key)));
    }
    seen[index] = true;
    // The first failure from `on_field` stops the visit and is returned as it is.
    RETURN_IF_ERROR(on_field(index, m.value));
  }
  return {};
}

std::string write_compact(const ordered_json& value) {
  // An indent of -1 writes no white space; with the replace handler, invalid UTF-8 in strings is
  // written as U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string write_pretty(const ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

ordered_json float_value(double value) {
  // The double stays a float in the library's tree, so the writers print it with a fraction or
  // ".0".
  return ordered_json(value);
}

}  // namespace mirvel::json
