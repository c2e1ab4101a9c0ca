#include "core/providers.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace mirvel {
namespace {

TEST(Providers, ParseTrimsUnicodeWhiteSpaceAndIgnoresAsciiCase) {
  struct Case {
    const char* text;
    std::optional<Provider> want;
  } cases[] = {
      {"  OpenAI\n", Provider::OpenAI},
      {"XAI", Provider::XAI},
      {"Mistral", Provider::Mistral},
      {"\u3000openai", Provider::OpenAI},
      {"xai\u00A0", Provider::XAI},
      {"open ai", std::nullopt},
      {"openai!", std::nullopt},
      {"", std::nullopt},
      {"local", std::nullopt},
      {"m\u0131stral", std::nullopt},  // dotless i is not an ASCII letter
  };
  for (const auto& c : cases) EXPECT_EQ(parse_provider(c.text), c.want) << c.text;
}

TEST(Providers, TableOfProvidersAndModels) {
  EXPECT_EQ(provider_label(Provider::XAI), "xAI");
  EXPECT_EQ(provider_info(Provider::Mistral).credential_entry, "mistral-api-key");
  EXPECT_EQ(provider_info(Provider::XAI).default_summary_model, "grok-4.7");
  EXPECT_EQ(provider_of_model("gpt-6-luna"), Provider::OpenAI);
  EXPECT_EQ(model_price("gpt-6-luna"), Price::tokens(0.1, 0.5));
  EXPECT_EQ(provider_of_model("GPT-6-LUNA"), std::nullopt);
  EXPECT_EQ(model_price("GPT-6-LUNA"), std::nullopt);
  // Every default model of a provider is priced and belongs to that provider.
  for (const auto& p : provider_table()) {
    for (auto model : {p.default_stt_model, p.default_cleanup_model, p.default_summary_model}) {
      EXPECT_EQ(provider_of_model(model), p.provider) << model;
    }
  }
  EXPECT_EQ(key_check_text(KeyCheck::Unverified), "Unverified");
  EXPECT_EQ(usage_kind_text(UsageKind::Suggestion), "suggestion");
}

TEST(Providers, PriceValidityIncludesBothEnds) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(price_is_valid(Price::audio(0)));
  EXPECT_TRUE(price_is_valid(Price::audio(10000)));
  EXPECT_FALSE(price_is_valid(Price::audio(10000.0001)));
  EXPECT_FALSE(price_is_valid(Price::audio(-0.5)));
  EXPECT_FALSE(price_is_valid(Price::audio(nan)));
  EXPECT_FALSE(price_is_valid(Price::tokens(1, inf)));
  EXPECT_FALSE(price_is_valid(Price::tokens(-inf, 1)));
  EXPECT_TRUE(price_is_valid(Price::tokens(0, 10000)));
}

UsageRecord stt(const char* model, std::int64_t ms) {
  return {UsageKind::Stt, Provider::OpenAI, model, ms, {}};
}
UsageRecord chat(UsageKind kind, const char* model, std::optional<TokenCounts> tokens) {
  return {kind, Provider::OpenAI, model, 0, tokens};
}

TEST(Providers, UsageCost) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  auto with = [](const char* model, Price p) { return PriceOverrides{{model, {p, "2026-01-01"}}}; };
  struct Case {
    const char* name;
    PriceOverrides overrides;
    UsageRecord record;
    std::int64_t want;
  } cases[] = {
      {"1000 ms gpt-transcribe", {}, stt("gpt-transcribe", 1000), 75},
      {"half rounds away from zero", {}, stt("gpt-4o-mini-transcribe", 10), 1},
      {"xai speech", {}, stt("grok-voice-transcribe-2.0", 1000), 28},
      {"luna tokens", {}, chat(UsageKind::Cleanup, "gpt-6-luna", TokenCounts{1000, 200}), 200},
      {"grok tokens", {}, chat(UsageKind::Summary, "grok-4.3", TokenCounts{1000, 500}), 2500},
      {"override at the top of the range", with("gpt-transcribe", Price::audio(10000)),
       stt("gpt-transcribe", 3600), 10000000},
      {"override above the range ignored", with("gpt-transcribe", Price::audio(10000.0001)),
       stt("gpt-transcribe", 1000), 75},
      {"negative override ignored", with("gpt-transcribe", Price::audio(-0.5)),
       stt("gpt-transcribe", 1000), 75},
      {"NaN override ignored", with("gpt-6-luna", Price::tokens(nan, 1)),
       chat(UsageKind::Cleanup, "gpt-6-luna", TokenCounts{1000, 200}), 200},
      {"infinite override ignored", with("gpt-6-luna", Price::tokens(1, inf)),
       chat(UsageKind::Cleanup, "gpt-6-luna", TokenCounts{1000, 200}), 200},
      {"audio override of a chat model ignored", with("gpt-6-luna", Price::audio(5)),
       chat(UsageKind::Cleanup, "gpt-6-luna", TokenCounts{1000, 200}), 200},
      {"unknown chat model with override", with("my-model", Price::tokens(1, 2)),
       chat(UsageKind::Suggestion, "my-model", TokenCounts{10, 10}), 30},
      {"unknown chat model without override",
       {},
       chat(UsageKind::Suggestion, "my-model", TokenCounts{10, 10}),
       0},
      {"no token counts", {}, chat(UsageKind::Cleanup, "gpt-6-luna", std::nullopt), 0},
      {"negative counts are zero",
       {},
       chat(UsageKind::Cleanup, "gpt-6-luna", TokenCounts{-5, 200}),
       100},
      {"negative audio is zero", {}, stt("gpt-transcribe", -1000), 0},
      {"speech use of a token-priced model", {}, stt("gpt-6-luna", 1000), 0},
      {"chat use of an audio-priced model",
       {},
       chat(UsageKind::Cleanup, "gpt-transcribe", TokenCounts{1, 1}),
       0},
      {"saturates", with("m", Price::tokens(10000, 10000)),
       chat(UsageKind::Cleanup, "m", TokenCounts{std::numeric_limits<std::int64_t>::max(), 1}),
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_cost(c.overrides, c.record), c.want) << c.name;
}

}  // namespace
}  // namespace mirvel
