#include "core/price.h"

#include <array>

namespace mirvel {

namespace {

constexpr std::string_view kPriceExpected = "internally tagged enum Price";
constexpr std::string_view kOverrideExpected = "struct PriceOverride";

// Reads the fields of one variant from an object; `fields` are the variant's keys in order.
Result<void> read_variant_fields(const json::Value& object,
                                 std::span<const std::string_view> fields, double* out[]) {
  std::array<bool, 2> have{false, false};
  RETURN_IF_ERROR(json::read_fields(object, kPriceExpected, fields,
                                    [&](std::size_t i, const json::Value& v) -> Result<void> {
                                      ASSIGN_OR_RETURN(*out[i], json::read_f64(v));
                                      have[i] = true;
                                      return {};
                                    }));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!have[i]) return fail(json::missing_field(object, fields[i]));
  }
  return {};
}

Result<Price::Unit> read_unit(const json::Value& tag) {
  if (tag.kind != json::Value::Kind::String)
    return fail(json::invalid_type(tag, "variant identifier"));
  if (tag.text == "audio") return Price::Unit::Audio;
  if (tag.text == "tokens") return Price::Unit::Tokens;
  return fail(json::unknown_variant(tag, tag.text, {"audio", "tokens"}));
}

constexpr std::array<std::string_view, 1> kAudioFields{"per_hour"};
constexpr std::array<std::string_view, 2> kTokensFields{"input", "output"};

// The sequence form: the unit first, then the variant's fields in order.
Result<Price> read_price_sequence(const json::Value& value) {
  if (value.items.empty()) return fail(json::missing_field(value, "unit"));
  ASSIGN_OR_RETURN(Price::Unit unit, read_unit(value.items[0]));
  std::size_t want = unit == Price::Unit::Audio ? 1 : 2;
  if (value.items.size() - 1 != want) {
    std::string variant = unit == Price::Unit::Audio
                              ? "struct variant Price::Audio with 1 element"
                              : "struct variant Price::Tokens with 2 elements";
    return fail(json::error_at(
        value.end,
        "invalid length " + std::to_string(value.items.size() - 1) + ", expected " + variant));
  }
  Price price;
  price.unit = unit;
  if (unit == Price::Unit::Audio) {
    ASSIGN_OR_RETURN(price.per_hour, json::read_f64(value.items[1]));
  } else {
    ASSIGN_OR_RETURN(price.input, json::read_f64(value.items[1]));
    ASSIGN_OR_RETURN(price.output, json::read_f64(value.items[2]));
  }
  return price;
}

}  // namespace

json::ordered_json price_to_json(const Price& price) {
  json::ordered_json out = json::ordered_json::object();
  if (price.unit == Price::Unit::Audio) {
    out["unit"] = "audio";
    out["per_hour"] = json::float_value(price.per_hour);
  } else {
    out["unit"] = "tokens";
    out["input"] = json::float_value(price.input);
    out["output"] = json::float_value(price.output);
  }
  return out;
}

json::ordered_json price_override_to_json(const PriceOverride& value) {
  json::ordered_json out = json::ordered_json::object();
  out["price"] = price_to_json(value.price);
  out["set_on"] = value.set_on;
  return out;
}

std::string serialize_price(const Price& price) {
  return json::write_compact(price_to_json(price));
}

std::string serialize_price_override(const PriceOverride& value) {
  return json::write_compact(price_override_to_json(value));
}

std::string serialize_price_override_pretty(const PriceOverride& value) {
  return json::write_pretty(price_override_to_json(value));
}

Result<Price> read_price(const json::Value& value) {
  if (value.kind == json::Value::Kind::Array) return read_price_sequence(value);
  if (value.kind != json::Value::Kind::Object)
    return fail(json::invalid_type(value, kPriceExpected));

  // The tag may stand anywhere in the object, so find it before reading the fields.
  const json::Value* tag = nullptr;
  for (const auto& m : value.members) {
    if (m.key != "unit") continue;
    if (tag) return fail(json::error_at(m.key_end, "duplicate field `unit`"));
    tag = &m.value;
  }
  if (!tag) return fail(json::missing_field(value, "unit"));
  ASSIGN_OR_RETURN(Price::Unit unit, read_unit(*tag));

  Price price;
  price.unit = unit;
  if (unit == Price::Unit::Audio) {
    double* out[] = {&price.per_hour};
    RETURN_IF_ERROR(read_variant_fields(value, kAudioFields, out));
  } else {
    double* out[] = {&price.input, &price.output};
    RETURN_IF_ERROR(read_variant_fields(value, kTokensFields, out));
  }
  return price;
}

Result<PriceOverride> read_price_override(const json::Value& value) {
  static constexpr std::array<std::string_view, 2> kFields{"price", "set_on"};
  PriceOverride out;
  bool have_price = false, have_set_on = false;
  RETURN_IF_ERROR(json::read_fields(value, kOverrideExpected, kFields,
                                    [&](std::size_t i, const json::Value& v) -> Result<void> {
                                      if (i == 0) {
                                        ASSIGN_OR_RETURN(out.price, read_price(v));
                                        have_price = true;
                                      } else {
                                        ASSIGN_OR_RETURN(out.set_on, json::read_string(v));
                                        have_set_on = true;
                                      }
                                      return {};
                                    }));
  if (!have_price) return fail(json::missing_field(value, "price"));
  if (!have_set_on) return fail(json::missing_field(value, "set_on"));
  return out;
}

Result<Price> deserialize_price(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value value, json::parse(text));
  return read_price(value);
}

Result<PriceOverride> deserialize_price_override(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value value, json::parse(text));
  return read_price_override(value);
}

Result<std::optional<Price>> deserialize_price_arg(const json::Value& arguments) {
  const json::Value* price = arguments.is_object() ? arguments.find("price") : nullptr;
  if (!price || price->is_null()) return std::optional<Price>{};
  ASSIGN_OR_RETURN(Price p, read_price(*price));
  return std::optional<Price>(p);
}

}  // namespace mirvel
