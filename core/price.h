// Prices of models: the built-in list prices and the user's own overrides, and their JSON
// forms (compact for the pages, indented inside settings.json).
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace mirvel {

// A model's price: US dollars per hour of audio (speech-to-text models), or US dollars per
// million input and per million output tokens (language models).
struct Price {
  enum class Unit { Audio, Tokens };
  Unit unit = Unit::Audio;
  double per_hour = 0;  // Audio
  double input = 0;     // Tokens
  double output = 0;    // Tokens

  static Price audio(double per_hour) { return Price{Unit::Audio, per_hour, 0, 0}; }
  static Price tokens(double input, double output) { return Price{Unit::Tokens, 0, input, output}; }
  bool operator==(const Price&) const = default;
};

// The user's own price for one model, with the local day ("YYYY-MM-DD") it was set on.
struct PriceOverride {
  Price price;
  std::string set_on;
  bool operator==(const PriceOverride&) const = default;
};

json::ordered_json price_to_json(const Price& price);
json::ordered_json price_override_to_json(const PriceOverride& value);

// {"unit":"audio","per_hour":0.27}
std::string serialize_price(const Price& price);
// {"price":{...},"set_on":"2026-01-02"}
std::string serialize_price_override(const PriceOverride& value);
// The indented form, as it stands inside settings.json (nested one level deeper there).
std::string serialize_price_override_pretty(const PriceOverride& value);

Result<Price> read_price(const json::Value& value);
Result<PriceOverride> read_price_override(const json::Value& value);
Result<Price> deserialize_price(std::string_view text);
Result<PriceOverride> deserialize_price_override(std::string_view text);

// The `price` argument of set_price: none when it is absent or null (the override is then
// removed), else the price it holds.
Result<std::optional<Price>> deserialize_price_arg(const json::Value& arguments);

}  // namespace mirvel
