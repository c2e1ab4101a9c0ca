// The chat client built from the settings and the usage recorder behind its sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/provider_chat.h"
#include "app_fixture.h"
#include "core/store/sqlite.h"

namespace mirvel::app::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One row of the usage table; the defaulted == lets tests compare whole rows.
struct UsageLine {
  std::string kind;
  std::string provider;
  std::string model;
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cost = 0;
  bool operator==(const UsageLine&) const = default;
};

class ProviderChat : public AppFixture {
 protected:
  // Builds an AppState on a fresh SQLite store in the data folder with the given keys, without
  // starting the app, so tests call the provider functions directly.
  std::shared_ptr<AppState> make(Settings settings, ApiKeyCache::Map keys = {}) {
    std::filesystem::create_directories(data_dir());
    auto store = open_store((data_dir() / "voice.db").string());
    EXPECT_TRUE(store);
    return std::make_shared<AppState>(std::move(*store), std::move(settings), data_dir(),
                                      std::move(keys));
  }

  // Reads every usage row in insertion order, by id, while holding the store lock.
  std::vector<UsageLine> usage_rows(const AppState& state) {
    std::vector<UsageLine> out;
    auto lock = state.store.lock();
    auto statement = lock.connection().prepare(
        "SELECT kind, provider, model, input_tokens, output_tokens, cost_micros FROM usage ORDER "
        "BY id");
    EXPECT_TRUE(statement);
    // step() yields whether a row is available; the loop stops after the last row.
    while (statement && *statement->step()) {
      out.push_back({*statement->get_text(0), *statement->get_text(1), *statement->get_text(2),
                     *statement->get_int(3), *statement->get_int(4), *statement->get_int(5)});
    }
    return out;
  }
};

TEST_F(ProviderChat, WithoutAKeyTheErrorNamesTheProviderInTheInterfaceLanguage) {
  Settings settings = default_settings();
  settings.provider = "mistral";
  // The only key present belongs to another provider, so the configured one has none.
  auto state = make(settings, {{Provider::OpenAI, "sk-only-openai"}});
  auto client = chat_client_from_settings(state);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "No Mistral API key — add it in Settings");
  // The same missing key is reported again in the new interface language.
  set_current_language(Language::Greek);
  client = chat_client_from_settings(state);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "Δεν υπάρχει API key για Mistral — πρόσθεσέ το στις Ρυθμίσεις");
}

TEST_F(ProviderChat, TheClientUsesTheSummaryModelAndRecordsEachReply) {
  Settings settings = default_settings();
  settings.provider = "xai";
  // A cleanup model is set too, to show that the client picks the summary model over it.
  settings.cleanup_model = "grok-4.20-0309-non-reasoning";
  settings.summary_model = "grok-4.7";
  auto state = make(settings, {{Provider::XAI, "xai-secret"}});
  auto client = chat_client_from_settings(state);
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->provider(), Provider::XAI);
  EXPECT_EQ(client->model(), "grok-4.7");
  EXPECT_EQ(client->label(), "request");
  EXPECT_EQ(client->timeout(), std::chrono::milliseconds(120'000));
  ASSERT_TRUE(client->usage_sink());

  // What a summary request hands its sink.
  UsageRecord record{UsageKind::Summary, Provider::XAI, "grok-4.7", 0, TokenCounts{1'000'000, 0}};
  auto id = (*client->usage_sink())(record);
  ASSERT_TRUE(id.has_value());
  auto rows = usage_rows(*state);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "summary");
  EXPECT_EQ(rows[0].provider, "xai");
  EXPECT_EQ(rows[0].model, "grok-4.7");
  EXPECT_EQ(rows[0].input, 1'000'000);
  // The stored cost equals usage_cost with an empty price table, and it is above zero.
  EXPECT_EQ(rows[0].cost, usage_cost({}, record));
  EXPECT_GT(rows[0].cost, 0);

  // The sink keeps the state alive by itself.
  std::weak_ptr<AppState> weak = state;
  state.reset();
  EXPECT_FALSE(weak.expired());
  // Dropping the client drops its sink, the last holder of the state.
  client = tl::unexpected(std::string());
  EXPECT_TRUE(weak.expired());
}

TEST_F(ProviderChat, RecordReplyUsagePricesWithTheOverridesAndLogsFreeReplies) {
  Settings settings = default_settings();
  // This model is priced at $2 per million input tokens through the overrides.
  settings.prices["gpt-6-luna"] = PriceOverride{Price::tokens(2.0, 0.0), "2026-01-01"};
  auto state = make(settings);

  testing::internal::CaptureStderr();
  auto priced = record_reply_usage(*state, UsageRecord{UsageKind::Cleanup, Provider::OpenAI,
                                                       "gpt-6-luna", 0, TokenCounts{500'000, 10}});
  // A reply without token counts is stored at zero cost and logged.
  auto free_reply = record_reply_usage(*state, UsageRecord{UsageKind::Suggestion, Provider::Mistral,
                                                           "mistral-large-4", 0, std::nullopt});
  // With no provider, the log calls it local and the row stores an empty provider.
  auto local = record_reply_usage(
      *state, UsageRecord{UsageKind::Summary, std::nullopt, "some-model", 0, std::nullopt});
  // Speech-to-text carries no token counts, yet it gets a positive cost and writes no log line.
  auto stt = record_reply_usage(*state, UsageRecord{UsageKind::Stt, Provider::OpenAI,
                                                    "gpt-transcribe", 60'000, std::nullopt});
  auto lines = log_messages(testing::internal::GetCapturedStderr());

  EXPECT_TRUE(priced && free_reply && local && stt);
  EXPECT_THAT(lines,
              ElementsAre("usage: the suggestion reply of Mistral mistral-large-4 had no token "
                          "usage, counted as $0",
                          "usage: the summary reply of local some-model had no token usage, "
                          "counted as $0"));
  auto rows = usage_rows(*state);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].cost, 1'000'000);  // half a million input tokens at $2 per million
  EXPECT_EQ(rows[1].cost, 0);
  EXPECT_EQ(rows[2].provider, "");
  EXPECT_EQ(rows[3].kind, "stt");
  EXPECT_GT(rows[3].cost, 0);
}

TEST_F(ProviderChat, AFailedStoreWriteIsLoggedAndGivesNone) {
  auto state = make(default_settings());
  {
    auto lock = state->store.lock();
    // Dropping the table makes the next insert fail.
    ASSERT_TRUE(lock.connection().exec("DROP TABLE usage"));
  }
  testing::internal::CaptureStderr();
  auto id = record_reply_usage(*state, UsageRecord{UsageKind::Cleanup, Provider::OpenAI,
                                                   "gpt-6-luna", 0, TokenCounts{1, 1}});
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(id, std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("could not record usage: "));
  EXPECT_THAT(lines[0], testing::HasSubstr("no such table: usage"));
}

}  // namespace
}  // namespace mirvel::app::test
