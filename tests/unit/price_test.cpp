#include "core/price.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mirvel {
namespace {

using ::testing::HasSubstr;

TEST(PriceJson, WritesTagFirstAndWholeValuesWithFraction) {
  EXPECT_EQ(serialize_price(Price::audio(0.27)), R"({"unit":"audio","per_hour":0.27})");
  EXPECT_EQ(serialize_price(Price::tokens(0.1, 0.5)),
            R"({"unit":"tokens","input":0.1,"output":0.5})");
  EXPECT_EQ(serialize_price(Price::tokens(2, 10)),
            R"({"unit":"tokens","input":2.0,"output":10.0})");
  EXPECT_EQ(serialize_price_override({Price::audio(1), "2026-12-01"}),
            R"({"price":{"unit":"audio","per_hour":1.0},"set_on":"2026-12-01"})");
  EXPECT_EQ(serialize_price_override_pretty({Price::audio(1), "2026-12-01"}),
            "{\n  \"price\": {\n    \"unit\": \"audio\",\n    \"per_hour\": 1.0\n  },\n"
            "  \"set_on\": \"2026-12-01\"\n}");
}

TEST(PriceJson, ReadsAndRefuses) {
  struct Case {
    const char* text;
    std::optional<Price> price;  // none: the read fails with `error`
    const char* error;
  } cases[] = {
      {R"({"per_hour":0.27,"unit":"audio"})", Price::audio(0.27), ""},
      {R"({"unit":"tokens","input":2,"output":1e1})", Price::tokens(2, 10), ""},
      {R"({"unit":"audio","per_hour":1,"input":"x"})", Price::audio(1), ""},
      {R"(["tokens",1,2])", Price::tokens(1, 2), ""},
      {R"({"unit":"Audio","per_hour":1})", std::nullopt,
       "unknown variant `Audio`, expected `audio` or `tokens`"},
      {R"({"unit":"tokens","input":1})", std::nullopt, "missing field `output`"},
      {R"({"per_hour":1})", std::nullopt, "missing field `unit`"},
      {R"({"unit":"audio","per_hour":1,"per_hour":2})", std::nullopt, "duplicate field `per_hour`"},
      {R"({"unit":"audio","unit":"audio","per_hour":2})", std::nullopt, "duplicate field `unit`"},
      {R"({"unit":"audio","per_hour":"1"})", std::nullopt,
       "invalid type: string \"1\", expected f64"},
      {R"({"unit":"audio","per_hour":null})", std::nullopt, "invalid type: null, expected f64"},
      {R"("audio")", std::nullopt, "expected internally tagged enum Price"},
      {R"(["audio"])", std::nullopt, "invalid length 0, expected struct variant Price::Audio"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_price(c.text);
    if (c.price) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().chain_text();
      EXPECT_EQ(*r, *c.price) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_THAT(r.error().chain_text(), HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(PriceJson, OverrideRoundTripsAndNeedsBothKeys) {
  PriceOverride o{Price::tokens(0.77, 2.31), "2026-03-09"};
  auto back = deserialize_price_override(serialize_price_override_pretty(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);

  auto no_day = deserialize_price_override(R"({"price":{"unit":"audio","per_hour":1}})");
  ASSERT_FALSE(no_day);
  EXPECT_THAT(no_day.error().chain_text(), HasSubstr("missing field `set_on`"));
  auto wrong = deserialize_price_override("[]");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().chain_text(), HasSubstr("expected struct PriceOverride"));
}

TEST(PriceJson, SetPriceArgumentAbsentOrNullMeansRemove) {
  auto arg = [](const char* text) { return deserialize_price_arg(*json::parse(text)); };
  EXPECT_EQ(*arg(R"({"model":"m"})"), std::nullopt);
  EXPECT_EQ(*arg(R"({"model":"m","price":null})"), std::nullopt);
  EXPECT_EQ(*arg(R"({"price":{"unit":"audio","per_hour":3}})"), Price::audio(3));
  EXPECT_FALSE(arg(R"({"price":{"unit":"audio"}})"));
}

}  // namespace
}  // namespace mirvel
