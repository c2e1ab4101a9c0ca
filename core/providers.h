// The cloud providers, the models Mirvel knows with their list prices, and the pricing of
// one provider use in whole micro-dollars.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/price.h"

namespace mirvel {

enum class Provider : std::uint8_t { OpenAI = 0, XAI = 1, Mistral = 2 };

struct ProviderInfo {
  Provider provider;
  std::string_view id;
  std::string_view label;
  std::string_view credential_entry;
  std::string_view default_stt_model;
  std::string_view default_cleanup_model;
  std::string_view default_summary_model;
};

// The three cloud providers in the order openai, xai, mistral.
const std::array<ProviderInfo, 3>& provider_table();
const ProviderInfo& provider_info(Provider provider);
std::string_view provider_id(Provider provider);
std::string_view provider_label(Provider provider);

// The provider whose id equals the text with Unicode white space trimmed, ASCII letters
// compared without regard to case; none for anything else.
std::optional<Provider> parse_provider(std::string_view text);

// The provider's API base ("https://host/v1", no trailing slash). Each base can be pointed
// elsewhere (a local stand-in in tests) through MIRVEL_OPENAI_API_BASE,
// MIRVEL_XAI_API_BASE or MIRVEL_MISTRAL_API_BASE, read once when first asked.
const std::string& provider_api_base(Provider provider);

// The outcome of checking an API key before it is saved.
enum class KeyCheck { Valid, Rejected, Unverified };
std::string_view key_check_text(KeyCheck check);

enum class UsageKind : std::uint8_t { Stt = 0, Cleanup = 1, Summary = 2, Suggestion = 3 };
std::string_view usage_kind_text(UsageKind kind);
std::optional<UsageKind> parse_usage_kind(std::string_view text);

struct TokenCounts {
  std::int64_t input = 0;
  std::int64_t output = 0;
};

// One provider use to be priced and stored.
struct UsageRecord {
  UsageKind kind = UsageKind::Stt;
  std::optional<Provider> provider;  // none: local transcription, or not known
  std::string model;
  std::int64_t audio_ms = 0;
  std::optional<TokenCounts> tokens;
};

struct ModelInfo {
  std::string_view id;
  Provider provider;
  Price price;
};

// The built-in model table, in its fixed order.
std::span<const ModelInfo> model_table();
// Exact (byte for byte) look-ups in the model table.
std::optional<Provider> provider_of_model(std::string_view model);
std::optional<Price> model_price(std::string_view model);

// Every value finite and within 0 to 10000, both ends included.
bool price_is_valid(const Price& price);

using PriceOverrides = std::map<std::string, PriceOverride>;

// The cost of one use in whole micro-dollars: a fitting, valid override of the model, else
// its built-in price; 0 without a fitting price or, for token-priced kinds, without counts.
// Rounded half away from zero, 0 for NaN, saturating at the largest int64.
std::int64_t usage_cost(const PriceOverrides& overrides, const UsageRecord& record);

}  // namespace mirvel
