/*
 * Decodes a command's JSON argument object against its declared specs and serves typed lookups of
 * the result. decode_args walks the specs in order, reads each present non-null value with the
 * reader for its kind, and stores a slot holding the spec, the decoded value and the raw JSON. The
 * first value that fails ends decoding with a prefixed message. Args::slot then finds a slot by
 * key and aborts on an undeclared key or a mismatched kind, so the accessors can std::get without
 * further checks.
 */
#include "app/commands/args.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace mirvel::app {

namespace {

// Every rejection begins with this; key "id" and command "get" give "invalid args `id` for command
// `get`: ".
std::string prefix(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

// Kinds whose absent or null value decodes to an empty slot; NullableText is not among them
// because its key must be present.
bool optional_kind(ArgKind kind) {
  return kind == ArgKind::OptionalInteger || kind == ArgKind::OptionalText ||
         kind == ArgKind::OptionalCursor || kind == ArgKind::OptionalPrice;
}

// A non-array value fails with a type error, and the first element that is not an i64 fails the
// whole list.
Result<std::vector<std::int64_t>> read_i64_list(const json::Value& value) {
  if (value.kind != json::Value::Kind::Array) return fail(json::invalid_type(value, "a sequence"));
  std::vector<std::int64_t> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) {
    ASSIGN_OR_RETURN(std::int64_t n, json::read_i64(item));
    out.push_back(n);
  }
  return out;
}

// A present, non-null value of `kind`.
Result<ArgValue> read_kind(ArgKind kind, const json::Value& value) {
  // Turns each reader's typed result into the matching ArgValue alternative and passes the
  // reader's error through unchanged.
  auto wrap = [](auto result) -> Result<ArgValue> {
    if (!result) return fail(std::move(result).error());
    return ArgValue(std::move(*result));
  };
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText:
    case ArgKind::NullableText:
      return wrap(json::read_string(value));
    case ArgKind::Integer:
    case ArgKind::OptionalInteger:
      return wrap(json::read_i64(value));
    case ArgKind::Unsigned:
      // Accepts any whole number up to the u64 maximum and names "u64" in its messages.
      return wrap(json::read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64"));
    case ArgKind::Boolean:
      return wrap(json::read_bool(value));
    case ArgKind::Number:
      return wrap(json::read_f64(value));
    case ArgKind::IntegerList:
      return wrap(read_i64_list(value));
    case ArgKind::TextList:
      return wrap(json::read_string_list(value));
    case ArgKind::Filter:
      return wrap(read_filter(value));
    case ArgKind::OptionalCursor:
      return wrap(read_cursor(value));
    case ArgKind::OptionalPrice:
      return wrap(read_price(value));
    case ArgKind::SettingsObject:
      return wrap(settings_from_value(value));
  }
  // Reached only for a value outside the enumerators.
  return fail_message("unknown argument kind");
}

// Ends the process rather than returning an error, since such a lookup is a fault in the command
// body, not bad input from the page.
[[noreturn]] void misuse(std::string_view key) {
  std::fprintf(stderr, "command body asked for the undeclared argument %.*s\n",
               static_cast<int>(key.size()), key.data());
  std::abort();
}

}  // namespace

tl::expected<Args, std::string> decode_args(std::string_view command,
                                            std::span<const ArgSpec> specs,
                                            const Payload& payload) {
  Args args;
  // With no specs nothing is parsed, so a bytes payload or malformed JSON is accepted and the
  // result is empty.
  if (specs.empty()) return args;
  // The message names the first spec's key, since no argument can be read from bytes.
  if (payload.bytes) {
    const std::string key(specs.front().key);
    return tl::unexpected(prefix(command, key) + "command " + std::string(command) +
                          " expected a value for key " + key +
                          " but the IPC call used a bytes payload");
  }
  // Read as a plain value, as the pages' bridge hands it over: no text positions in the
  // messages, and of a key given twice the later one counts.
  auto parsed = json::parse(payload.json);
  // A parse failure is reported under the first spec's key.
  if (!parsed) return tl::unexpected(prefix(command, specs.front().key) + parsed.error().text());
  const json::Value object = json::from_generic(json::to_generic(*parsed));

  for (const ArgSpec& spec : specs) {
    // A payload that is not an object, such as an array, makes every key look absent, so required
    // keys are reported missing.
    const json::Value* value = object.is_object() ? object.find(spec.key) : nullptr;
    Args::Slot slot{spec, std::monostate{}, {}};
    // An absent NullableText is rejected even though an explicit null would be accepted.
    if (value == nullptr && spec.kind == ArgKind::NullableText) {
      return tl::unexpected(prefix(command, spec.key) + "command " + std::string(command) +
                            " missing required key " + std::string(spec.key));
    }
    // An absent or null optional keeps the monostate value and a default raw value.
    if (value == nullptr || value->is_null()) {
      if (!optional_kind(spec.kind) && spec.kind != ArgKind::NullableText) {
        if (value == nullptr) {
          return tl::unexpected(prefix(command, spec.key) + "command " + std::string(command) +
                                " missing required key " + std::string(spec.key));
        }
        // A required argument given as null: the reader names it.
        auto read = read_kind(spec.kind, *value);
        return tl::unexpected(prefix(command, spec.key) +
                              (read ? std::string("invalid type: null") : read.error().text()));
      }
    } else {
      auto read = read_kind(spec.kind, *value);
      // Present values report the full error chain, while the null case and the parse failure use
      // only the top text.
      if (!read) return tl::unexpected(prefix(command, spec.key) + read.error().chain_text());
      slot.value = std::move(*read);
      // The raw JSON is kept only for present, non-null values.
      slot.raw = *value;
    }
    // Empty slots are stored too, so looking up a declared optional key finds it instead of ending
    // the process.
    args.slots_.push_back(std::move(slot));
  }
  return args;
}

const Args::Slot& Args::slot(std::string_view key, ArgKind kind) const {
  for (const Slot& s : slots_) {
    if (s.spec.key == key) {
      // A key that exists but is declared with another kind ends the process as well.
      if (s.spec.kind != kind) misuse(key);
      return s;
    }
  }
  // Reached when no slot has the key; misuse never returns, so no return value is needed.
  misuse(key);
}

const std::string& Args::text(std::string_view key) const {
  return std::get<std::string>(slot(key, ArgKind::Text).value);
}
std::int64_t Args::integer(std::string_view key) const {
  return std::get<std::int64_t>(slot(key, ArgKind::Integer).value);
}
std::uint64_t Args::unsigned_integer(std::string_view key) const {
  return std::get<std::uint64_t>(slot(key, ArgKind::Unsigned).value);
}
std::optional<std::int64_t> Args::optional_integer(std::string_view key) const {
  const ArgValue& v = slot(key, ArgKind::OptionalInteger).value;
  // Monostate stands for absent or null.
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::int64_t>(v);
}
std::optional<std::string> Args::optional_text(std::string_view key) const {
  const ArgValue& v = slot(key, ArgKind::OptionalText).value;
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::string>(v);
}
// Yields none only for an explicit null, since an absent key already failed decoding.
std::optional<std::string> Args::nullable_text(std::string_view key) const {
  const ArgValue& v = slot(key, ArgKind::NullableText).value;
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::string>(v);
}
bool Args::boolean(std::string_view key) const {
  return std::get<bool>(slot(key, ArgKind::Boolean).value);
}
double Args::number(std::string_view key) const {
  return std::get<double>(slot(key, ArgKind::Number).value);
}
const std::vector<std::int64_t>& Args::integers(std::string_view key) const {
  return std::get<std::vector<std::int64_t>>(slot(key, ArgKind::IntegerList).value);
}
const std::vector<std::string>& Args::texts(std::string_view key) const {
  return std::get<std::vector<std::string>>(slot(key, ArgKind::TextList).value);
}
const Filter& Args::filter(std::string_view key) const {
  return std::get<Filter>(slot(key, ArgKind::Filter).value);
}
std::optional<Cursor> Args::cursor(std::string_view key) const {
  const ArgValue& v = slot(key, ArgKind::OptionalCursor).value;
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<Cursor>(v);
}
std::optional<Price> Args::price(std::string_view key) const {
  const ArgValue& v = slot(key, ArgKind::OptionalPrice).value;
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<Price>(v);
}
const Settings& Args::settings(std::string_view key) const {
  return std::get<Settings>(slot(key, ArgKind::SettingsObject).value);
}
// Unlike slot, this lookup ignores the kind; any declared key answers, and absent or null ones
// give the default value.
const json::Value& Args::raw(std::string_view key) const {
  for (const Slot& s : slots_) {
    if (s.spec.key == key) return s.raw;
  }
  misuse(key);
}

}  // namespace mirvel::app
