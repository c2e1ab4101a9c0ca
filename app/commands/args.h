// The arguments of a command call: the kinds a page may send, how one argument object is
// decoded for a command (in the command's argument order, stopping at the first that does
// not fit), and the decoded values a command body reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/json.h"
#include "core/listing.h"
#include "core/price.h"
#include "core/settings.h"

namespace mirvel::app {

enum class ArgKind {
  Text,             // a string
  Integer,          // a whole number within i64
  Unsigned,         // a whole number within u64
  OptionalInteger,  // as Integer; absent or null: none
  OptionalText,     // as Text; absent or null: none
  NullableText,     // as Text, or null: none; the key itself is required
  Boolean,
  Number,          // any number, as a 64-bit float
  IntegerList,     // an array of Integer
  TextList,        // an array of Text
  Filter,          // an object read as Filter
  OptionalCursor,  // an object read as Cursor; absent or null: none
  OptionalPrice,   // an object read as Price; absent or null: none
  SettingsObject,  // an object read as Settings
};

struct ArgSpec {
  std::string_view key;  // as the page sends it
  ArgKind kind;
};

// What a page sent: one JSON text, or raw bytes in place of an argument object.
struct Payload {
  std::string json = "{}";
  bool bytes = false;
};

using ArgValue = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, bool,
                              double, std::vector<std::int64_t>, std::vector<std::string>, Filter,
                              Cursor, Price, Settings>;

// The decoded arguments of one call, looked up by key. Asking for a key the command does
// not declare, or with another kind, is a programming error and ends the process.
class Args {
 public:
  const std::string& text(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  std::uint64_t unsigned_integer(std::string_view key) const;
  std::optional<std::int64_t> optional_integer(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<std::string> nullable_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  double number(std::string_view key) const;
  const std::vector<std::int64_t>& integers(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const Filter& filter(std::string_view key) const;
  std::optional<Cursor> cursor(std::string_view key) const;
  std::optional<Price> price(std::string_view key) const;
  const Settings& settings(std::string_view key) const;
  // The argument's JSON value as the page sent it (null when absent).
  const json::Value& raw(std::string_view key) const;

 private:
  friend tl::expected<Args, std::string> decode_args(std::string_view command,
                                                     std::span<const ArgSpec> specs,
                                                     const Payload& payload);
  struct Slot {
    ArgSpec spec;
    ArgValue value;
    json::Value raw;
  };
  const Slot& slot(std::string_view key, ArgKind kind) const;
  std::vector<Slot> slots_;
};

// Decodes the arguments of `command` in the order of `specs`. The error is the rejection
// text of the first argument that does not fit:
//   "invalid args `{key}` for command `{command}`: command {command} missing required key {key}"
//   "invalid args `{key}` for command `{command}`: {the JSON reader's message}"
//   "invalid args `{key}` for command `{command}`: command {command} expected a value for key
//    {key} but the IPC call used a bytes payload"
// Keys the command does not declare are ignored.
tl::expected<Args, std::string> decode_args(std::string_view command,
                                            std::span<const ArgSpec> specs, const Payload& payload);

}  // namespace mirvel::app
