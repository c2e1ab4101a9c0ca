#include "core/providers.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/unicode.h"

namespace mirvel {

namespace {

constexpr std::array<ProviderInfo, 3> kProviders{{
    {Provider::OpenAI, "openai", "OpenAI", "openai-api-key", "gpt-transcribe", "gpt-6-luna",
     "gpt-6-luna"},
    {Provider::XAI, "xai", "xAI", "xai-api-key", "grok-voice-transcribe-2.0",
     "grok-4.20-0309-non-reasoning", "grok-4.7"},
    {Provider::Mistral, "mistral", "Mistral", "mistral-api-key", "voxtral-mini-transcribe-3-0",
     "mistral-small-2603", "mistral-large-4"},
}};

const std::array<ModelInfo, 15> kModels{{
    {"whisper-1", Provider::OpenAI, Price::audio(0.36)},
    {"gpt-4o-transcribe", Provider::OpenAI, Price::audio(0.36)},
    {"gpt-4o-mini-transcribe", Provider::OpenAI, Price::audio(0.18)},
    {"gpt-transcribe", Provider::OpenAI, Price::audio(0.27)},
    {"gpt-6-sol", Provider::OpenAI, Price::tokens(2, 10)},
    {"gpt-6-luna", Provider::OpenAI, Price::tokens(0.1, 0.5)},
    {"grok-voice-transcribe-2.0", Provider::XAI, Price::audio(0.1)},
    {"grok-4.3", Provider::XAI, Price::tokens(1.25, 2.5)},
    {"grok-4.7", Provider::XAI, Price::tokens(2, 6)},
    {"grok-4.20-0309-non-reasoning", Provider::XAI, Price::tokens(1.25, 2.5)},
    {"voxtral-mini-transcribe-3-0", Provider::Mistral, Price::audio(0.231)},
    {"voxtral-small-transcribe-3-0", Provider::Mistral, Price::audio(0.264)},
    {"mistral-large-4", Provider::Mistral, Price::tokens(0.77, 2.31)},
    {"ministral-8b-2512", Provider::Mistral, Price::tokens(0.165, 0.165)},
    {"mistral-small-2603", Provider::Mistral, Price::tokens(0.165, 0.66)},
}};

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const ModelInfo* find_model(std::string_view model) {
  for (const auto& m : kModels) {
    if (m.id == model) return &m;
  }
  return nullptr;
}

bool in_price_range(double v) {
  return std::isfinite(v) && v >= 0 && v <= 10000;
}

bool unit_fits(UsageKind kind, const Price& price) {
  return (kind == UsageKind::Stt) == (price.unit == Price::Unit::Audio);
}

std::int64_t round_micro_dollars(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // halves away from zero
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

const std::array<ProviderInfo, 3>& provider_table() {
  return kProviders;
}

const ProviderInfo& provider_info(Provider provider) {
  return kProviders[static_cast<std::size_t>(provider)];
}

std::string_view provider_id(Provider provider) {
  return provider_info(provider).id;
}
std::string_view provider_label(Provider provider) {
  return provider_info(provider).label;
}

std::optional<Provider> parse_provider(std::string_view text) {
  std::string_view trimmed = unicode::trim_white_space(text);
  for (const auto& p : kProviders) {
    if (equals_ascii_case_insensitive(trimmed, p.id)) return p.provider;
  }
  return std::nullopt;
}

const std::string& provider_api_base(Provider provider) {
  static const std::array<std::string, 3> bases = [] {
    auto pick = [](const char* env, const char* fallback) {
      const char* v = std::getenv(env);
      std::string base = (v && *v) ? v : fallback;
      while (!base.empty() && base.back() == '/') base.pop_back();
      return base;
    };
    return std::array<std::string, 3>{
        pick("MIRVEL_OPENAI_API_BASE", "https://api.openai.com/v1"),
        pick("MIRVEL_XAI_API_BASE", "https://api.x.ai/v1"),
        pick("MIRVEL_MISTRAL_API_BASE", "https://api.mistral.ai/v1"),
    };
  }();
  return bases[static_cast<std::size_t>(provider)];
}

std::string_view key_check_text(KeyCheck check) {
  switch (check) {
    case KeyCheck::Valid:
      return "Valid";
    case KeyCheck::Rejected:
      return "Rejected";
    case KeyCheck::Unverified:
      return "Unverified";
  }
  return "Unverified";
}

std::string_view usage_kind_text(UsageKind kind) {
  switch (kind) {
    case UsageKind::Stt:
      return "stt";
    case UsageKind::Cleanup:
      return "cleanup";
    case UsageKind::Summary:
      return "summary";
    case UsageKind::Suggestion:
      return "suggestion";
  }
  return "stt";
}

std::optional<UsageKind> parse_usage_kind(std::string_view text) {
  for (auto kind :
       {UsageKind::Stt, UsageKind::Cleanup, UsageKind::Summary, UsageKind::Suggestion}) {
    if (usage_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

std::span<const ModelInfo> model_table() {
  return kModels;
}

std::optional<Provider> provider_of_model(std::string_view model) {
  const ModelInfo* m = find_model(model);
  if (!m) return std::nullopt;
  return m->provider;
}

std::optional<Price> model_price(std::string_view model) {
  const ModelInfo* m = find_model(model);
  if (!m) return std::nullopt;
  return m->price;
}

bool price_is_valid(const Price& price) {
  if (price.unit == Price::Unit::Audio) return in_price_range(price.per_hour);
  return in_price_range(price.input) && in_price_range(price.output);
}

std::int64_t usage_cost(const PriceOverrides& overrides, const UsageRecord& record) {
  std::optional<Price> price;
  if (auto it = overrides.find(record.model); it != overrides.end()) {
    const Price& p = it->second.price;
    if (unit_fits(record.kind, p) && price_is_valid(p)) price = p;
  }
  if (!price) {
    price = model_price(record.model);
    if (!price || !unit_fits(record.kind, *price)) return 0;
  }

  if (record.kind == UsageKind::Stt) {
    double ms = static_cast<double>(record.audio_ms < 0 ? 0 : record.audio_ms);
    // Scale the price to micro-dollars first, then multiply, then divide: this order gives
    // the exact halves the rounding rule is stated for (10 ms of 0.18/h is 0.5).
    return round_micro_dollars(ms * (price->per_hour * 1000000.0) / 3600000.0);
  }
  if (!record.tokens) return 0;
  double in = static_cast<double>(record.tokens->input < 0 ? 0 : record.tokens->input);
  double out = static_cast<double>(record.tokens->output < 0 ? 0 : record.tokens->output);
  return round_micro_dollars(in * price->input + out * price->output);
}

}  // namespace mirvel
