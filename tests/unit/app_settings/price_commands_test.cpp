// The price commands: one row per model and unit in use (merged roles), which price is in
// force, the bounds of a valid price, the date an override was set on, and the event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "core/store/store.h"

namespace mirvel::app::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PriceCommands : public CommandFixture {
 protected:
  void start_with(const Settings& settings) {
    write_settings_file(settings);
    serve();
  }
  Outcome set(const std::string& model, const std::string& price_json) {
    return call("set_price",
                R"({"model":)" + nlohmann::json(model).dump() + R"(,"price":)" + price_json + "}");
  }
  std::string today() {
    auto day = local_date_with_modifier(state().store, 0);
    EXPECT_TRUE(day.has_value());
    return day.value_or("");
  }
};

TEST_F(PriceCommands, RowsFollowTheModelsInUseMergedByModelAndUnit) {
  Settings settings = default_settings();
  settings.cleanup = false;
  start_with(settings);
  auto rows = answer("list_prices");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["model"], settings.stt_model);
  EXPECT_EQ(rows[0]["roles"], nlohmann::ordered_json::parse(R"(["stt"])"));
  EXPECT_EQ(rows[0]["unit"], "audio");
  EXPECT_EQ(rows[0]["overridden"], false);
  EXPECT_EQ(rows[0]["set_on"], "2026-11-13");
  EXPECT_EQ(rows[0]["price"], rows[0]["default"]);
  EXPECT_EQ(rows[0]["default"].dump(),
            json::write_compact(price_to_json(*model_price(settings.stt_model))));
  EXPECT_EQ(rows[1]["roles"], nlohmann::ordered_json::parse(R"(["summary"])"));
  EXPECT_EQ(rows[1]["unit"], "tokens");

  // Clean-up on with one model for clean-up and summaries: one row with both roles.
  Settings page = state().settings_copy();
  page.cleanup = true;
  page.cleanup_model = "gpt-6-sol";
  page.summary_model = "gpt-6-sol";
  ASSERT_TRUE(call("save_settings", R"({"settings":)" + serialize_settings(page) + "}").ok);
  rows = answer("list_prices");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["model"], "gpt-6-sol");
  EXPECT_EQ(rows[1]["roles"], nlohmann::ordered_json::parse(R"(["cleanup","summary"])"));
  std::vector<std::string> keys;
  for (auto& [key, value] : rows[1].items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ElementsAre("model", "roles", "unit", "price", "default", "overridden", "set_on"));
}

TEST_F(PriceCommands, OneModelForSpeechAndChatGivesTwoRowsAndAnUnknownModelHasNoPrice) {
  Settings settings = default_settings();
  settings.stt_model = "my-own-model";
  settings.cleanup = true;
  settings.cleanup_model = "my-own-model";
  settings.summary_model = "gpt-6-luna";
  start_with(settings);
  auto rows = answer("list_prices");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].dump(),
            R"({"model":"my-own-model","roles":["stt"],"unit":"audio","price":null,)"
            R"("default":null,"overridden":false,"set_on":""})");
  EXPECT_EQ(rows[1]["model"], "my-own-model");
  EXPECT_EQ(rows[1]["unit"], "tokens");
  EXPECT_EQ(rows[2]["model"], "gpt-6-luna");
}

TEST_F(PriceCommands, PricesFromZeroToTenThousandAreTakenAndOthersRefused) {
  start_with(default_settings());
  const std::string stt = state().settings_copy().stt_model;
  struct Case {
    std::string price;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"unit":"audio","per_hour":0})", true},
      {R"({"unit":"audio","per_hour":10000})", true},
      {R"({"unit":"audio","per_hour":10000.01})", false},
      {R"({"unit":"audio","per_hour":-0.01})", false},
      {R"({"unit":"tokens","input":0,"output":10000})", true},
      {R"({"unit":"tokens","input":1,"output":10000.5})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price);
    const std::string file_before = settings_file();
    const auto events_before = events_named("prices-changed").size();
    Outcome outcome = set(stt, c.price);
    EXPECT_EQ(outcome.ok, c.ok) << outcome.text;
    if (!c.ok) {
      EXPECT_EQ(outcome.text, "Enter a price of 0 or more.");
      EXPECT_EQ(settings_file(), file_before);
      EXPECT_EQ(events_named("prices-changed").size(), events_before);
    } else {
      EXPECT_EQ(events_named("prices-changed").size(), events_before + 1);
    }
  }
  Outcome blank = set("  ", R"({"unit":"audio","per_hour":1})");
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.text, "Enter a price of 0 or more.");
}

TEST_F(PriceCommands, AnOverrideIsDatedTodayStoredAndAnsweredAsTheListIs) {
  start_with(default_settings());
  const std::string stt = state().settings_copy().stt_model;
  Outcome outcome = set(" " + stt + " ", R"({"unit":"audio","per_hour":0.5})");
  ASSERT_TRUE(outcome.ok) << outcome.text;
  auto rows = nlohmann::ordered_json::parse(outcome.text);
  EXPECT_EQ(rows[0]["overridden"], true);
  EXPECT_EQ(rows[0]["set_on"], today());
  EXPECT_EQ(rows[0]["price"].dump(), R"({"unit":"audio","per_hour":0.5})");
  EXPECT_EQ(outcome.text, call("list_prices").text);
  EXPECT_THAT(events_named("prices-changed"), ElementsAre("null"));

  const Settings now = state().settings_copy();
  ASSERT_TRUE(now.prices.contains(stt));
  EXPECT_EQ(now.prices.at(stt), (PriceOverride{Price::audio(0.5), today()}));
  auto from_file = deserialize_settings(settings_file());
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(from_file->prices, now.prices);

  // Null goes back to the built-in price.
  outcome = set(stt, "null");
  ASSERT_TRUE(outcome.ok);
  rows = nlohmann::ordered_json::parse(outcome.text);
  EXPECT_EQ(rows[0]["overridden"], false);
  EXPECT_EQ(rows[0]["set_on"], "2026-11-13");
  EXPECT_THAT(state().settings_copy().prices, IsEmpty());
}

TEST_F(PriceCommands, AnOverrideOfTheOtherUnitIsStoredButNotUsed) {
  start_with(default_settings());
  const std::string stt = state().settings_copy().stt_model;
  Outcome outcome = set(stt, R"({"unit":"tokens","input":1,"output":2})");
  ASSERT_TRUE(outcome.ok);
  auto rows = nlohmann::ordered_json::parse(outcome.text);
  EXPECT_EQ(rows[0]["overridden"], false);
  EXPECT_EQ(rows[0]["price"], rows[0]["default"]);
  EXPECT_TRUE(state().settings_copy().prices.contains(stt));
}

TEST_F(PriceCommands, RemovingAMissingOverrideStillWritesAndAnnounces) {
  start_with(default_settings());
  std::filesystem::remove(data_dir() / "settings.json");
  Outcome outcome = set("nothing-here", "null");
  ASSERT_TRUE(outcome.ok);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "settings.json"));
  EXPECT_EQ(events_named("prices-changed").size(), 1u);
}

TEST_F(PriceCommands, AFailedWriteIsRefusedWithoutTheEventAndThePriceStaysInForce) {
  start_with(default_settings());
  const std::string stt = state().settings_copy().stt_model;
  // A folder holds the name of settings.json's temporary file.
  std::filesystem::create_directories(data_dir() / "settings.json.tmp" / "x");
  Outcome outcome = set(stt, R"({"unit":"audio","per_hour":2})");
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.text.empty());
  EXPECT_THAT(events_named("prices-changed"), IsEmpty());
  EXPECT_TRUE(state().settings_copy().prices.contains(stt));
}

TEST_F(PriceCommands, AnOverrideInTheFileThatIsNotValidIsIgnored) {
  Settings settings = default_settings();
  settings.prices[settings.stt_model] = PriceOverride{Price::audio(20000), "2026-01-01"};
  start_with(settings);
  auto rows = answer("list_prices");
  EXPECT_EQ(rows[0]["overridden"], false);
  EXPECT_EQ(rows[0]["set_on"], "2026-11-13");
}

}  // namespace
}  // namespace mirvel::app::test
