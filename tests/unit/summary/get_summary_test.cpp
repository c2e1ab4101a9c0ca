#include "core/summary/get_summary.h"

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "core/store/projects.h"
#include "core/store/summaries.h"
#include "core/summary/day_summary.h"
#include "summary_fixture.h"

namespace mirvel {
namespace {

using test::chat_reply;
using test::key_of;
using test::local_ms;

json::Value args(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value{};
}

constexpr const char* kCouldNot = "The summary could not be written: ";
constexpr const char* kRawText = ". The raw text of that day is available from get_transcripts.";

class GetSummaryTest : public test::SummaryTest {
 protected:
  void SetUp() override {
    test::SummaryTest::SetUp();
    auto id = create_project(store(), "Work", "");
    ASSERT_TRUE(id);
    work_ = *id;
  }

  // Counts its calls; gives the client unless `with_client_` is off (no key).
  ChatClientFactory factory() {
    return [this]() -> std::optional<llm::ChatClient> {
      ++factory_calls_;
      if (!with_client_) return std::nullopt;
      return client();
    };
  }

  Result<nlohmann::json> call(const std::string& arguments) {
    return get_summary(store(), factory(), args(arguments));
  }

  std::int64_t work_ = 0;
  int factory_calls_ = 0;
  bool with_client_ = true;
};

TEST_F(GetSummaryTest, ArgumentRules) {
  add("hello", work_, local_ms(2025, 3, 4, 9, 5));
  const std::string required =
      "`project` is required: a project id from list_projects, or \"unassigned\".";
  const std::string must_be =
      "`project` must be a project id from list_projects, or \"unassigned\".";
  const std::string day_required = "`day` is required, as YYYY-MM-DD.";
  const std::string day_form = "`day` must be a date as YYYY-MM-DD.";
  struct Case {
    std::string arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"day":"2025-03-04"})", required},
      {R"({"project":null,"day":"2025-03-04"})", required},
      {R"({"project":"","day":"2025-03-04"})", required},
      {R"({"project":"  ","day":"2025-03-04"})", required},
      {R"({})", required},
      {R"({"project":7.5,"day":"2025-03-04"})", must_be},
      {R"({"project":true,"day":"2025-03-04"})", must_be},
      {R"({"project":[1],"day":"2025-03-04"})", must_be},
      {R"({"project":"work","day":"2025-03-04"})", must_be},
      {R"({"project":999,"day":"2025-03-04"})",
       "There is no project with id 999. Call list_projects for the ids."},
      {R"({"project":" 999 ","day":"2025-03-04"})",
       "There is no project with id 999. Call list_projects for the ids."},
      {R"({"project":"unassigned"})", day_required},
      {R"({"project":"unassigned","day":null})", day_required},
      {R"({"project":"unassigned","day":"2025-3-4"})", day_form},
      {R"({"project":"unassigned","day":20250304})", day_form},
      {R"({"project":"unassigned","day":""})", day_form},
      {R"({"project":"unassigned","day":"2025-03-04T10"})", day_form},
      // The project is read first.
      {R"({"project":7.5,"day":"2025-3-4"})", must_be},
  };
  for (const Case& c : cases) {
    auto answer = call(c.arguments);
    ASSERT_FALSE(answer) << c.arguments;
    EXPECT_EQ(answer.error().chain_text(), c.error) << c.arguments;
  }
  EXPECT_EQ(factory_calls_, 0);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(GetSummaryTest, AcceptedArgumentForms) {
  add("unassigned text", std::nullopt, local_ms(2025, 3, 4, 9, 5));
  add("work text", work_, local_ms(2025, 3, 4, 9, 6));
  const std::string id = std::to_string(work_);
  struct Case {
    std::string arguments;
    nlohmann::json project;
    std::optional<std::string> input;  // the request's input; none: the stored one is reused
  };
  const std::vector<Case> cases = {
      {R"({"project":" Unassigned ","day":" 2025-03-04 "})", nullptr,
       "<transcripts>\n[09:05] unassigned text\n</transcripts>"},
      {R"({"project":)" + id + R"(,"day":"2025-03-04"})", "Work",
       "<transcripts>\n[09:06] work text\n</transcripts>"},
      {R"({"project":" +)" + id + R"( ","day":"2025-03-04","extra":1})", "Work", std::nullopt},
      {R"({"project":"UNASSIGNED","day":"2025-03-04"})", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    server_.clear();
    if (c.input) server_.push_reply(chat_reply("S"));
    auto answer = call(c.arguments);
    ASSERT_TRUE(answer) << c.arguments << ": " << answer.error().chain_text();
    EXPECT_EQ((*answer)["project"], c.project) << c.arguments;
    EXPECT_EQ((*answer)["day"], "2025-03-04") << c.arguments;
    if (c.input) {
      ASSERT_EQ(server_.request_count(), 1u) << c.arguments;
      EXPECT_EQ(texts_of(server_.requests()[0]).second, *c.input) << c.arguments;
    } else {
      EXPECT_EQ(server_.request_count(), 0u) << c.arguments;
    }
  }

  // A date that cannot exist is still a well-formed day: it has no dictations.
  auto nothing = call(R"({"project":"unassigned","day":"2025-13-45"})");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(key_of(nothing.error()), "err.summary.nothing");
}

TEST_F(GetSummaryTest, WritesAMissingSummaryAndAnswersInKeyOrder) {
  add("first", work_, local_ms(2025, 3, 4, 9, 5));
  add("second", work_, local_ms(2025, 3, 4, 10, 15));
  set_now(local_ms(2025, 3, 4, 21, 7) + 59'999);
  server_.push_reply(chat_reply(" Two things. "));
  auto answer = call(R"({"project":)" + std::to_string(work_) + R"(,"day":"2025-03-04"})");
  ASSERT_TRUE(answer) << answer.error().chain_text();
  nlohmann::json expected = {
      {"day", "2025-03-04"},      {"model", test::kModel},
      {"project", "Work"},        {"prompt", std::string(kDefaultSummaryPrompt)},
      {"summary", "Two things."}, {"written_at", "2025-03-04 21:07"}};
  EXPECT_EQ(answer->dump(), expected.dump());
  EXPECT_EQ(answer->dump().find("\"day\""), 1u);
  EXPECT_EQ(answer->dump().find("stale"), std::string::npos);
  EXPECT_EQ(factory_calls_, 1);
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(texts_of(server_.requests()[0]).second,
            "<transcripts>\n[09:05] first\n[10:15] second\n</transcripts>");
  EXPECT_EQ(usage_rows(), std::vector<std::string>{"summary openai sum-model 100 20"});
}

TEST_F(GetSummaryTest, StoredSummaryIsAnsweredWithoutAClient) {
  add("first", work_, local_ms(2025, 3, 4, 9, 5));
  auto chat = client("writer-model");
  server_.push_reply(chat_reply("Stored text."));
  set_now(local_ms(2025, 3, 4, 12, 0));
  ASSERT_TRUE(write_day_summary(store(), &chat, work_, "2025-03-04", false));
  server_.clear();

  with_client_ = false;
  auto answer = call(R"({"project":")" + std::to_string(work_) + R"(","day":"2025-03-04"})");
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ((*answer)["summary"], "Stored text.");
  EXPECT_EQ((*answer)["model"], "writer-model");
  EXPECT_EQ((*answer)["written_at"], "2025-03-04 12:00");
  EXPECT_EQ(factory_calls_, 0);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(GetSummaryTest, StaleSummaryIsRewritten) {
  const auto id = add("draft", work_, local_ms(2025, 3, 4, 9, 5));
  auto chat = client("old-model");
  server_.push_reply(chat_reply("Old."));
  set_now(local_ms(2025, 3, 4, 12, 0));
  ASSERT_TRUE(write_day_summary(store(), &chat, work_, "2025-03-04", false));
  ASSERT_TRUE(update_entry_text(store(), id, "final"));

  set_now(local_ms(2025, 3, 5, 8, 30));
  server_.push_reply(chat_reply("New."));
  auto answer = call(R"({"project":)" + std::to_string(work_) + R"(,"day":"2025-03-04"})");
  ASSERT_TRUE(answer) << answer.error().chain_text();
  EXPECT_EQ((*answer)["summary"], "New.");
  EXPECT_EQ((*answer)["model"], test::kModel);
  EXPECT_EQ((*answer)["written_at"], "2025-03-05 08:30");
  EXPECT_EQ(factory_calls_, 1);
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(GetSummaryTest, FailuresWhileTheDayHasDictations) {
  add("hello", std::nullopt, local_ms(2025, 3, 4, 9, 5));
  const std::string arguments = R"({"project":"unassigned","day":"2025-03-04"})";

  with_client_ = false;
  auto no_key = call(arguments);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().chain_text(), std::string(kCouldNot) +
                                             "No API key for your AI provider \u2014 add it in "
                                             "Settings" +
                                             kRawText);
  EXPECT_EQ(factory_calls_, 1);

  // In Greek the client still reads English.
  set_current_language(Language::Greek);
  auto greek = call(arguments);
  set_current_language(Language::English);
  ASSERT_FALSE(greek);
  EXPECT_EQ(greek.error().chain_text(), no_key.error().chain_text());

  with_client_ = true;
  server_.push_reply(fake::Reply::json(503, R"({"error":"busy"})"));
  auto provider = call(arguments);
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().chain_text(),
            std::string(kCouldNot) +
                "OpenAI request failed (503 Service Unavailable): {\"error\":\"busy\"}" + kRawText);

  server_.push_reply(chat_reply("   "));
  auto blank = call(arguments);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().chain_text(),
            std::string(kCouldNot) + "the model returned nothing" + kRawText);
  EXPECT_EQ(usage_rows(), std::vector<std::string>{"summary openai sum-model 100 20"});
  EXPECT_EQ(*stored_summary(store(), std::nullopt, "2025-03-04"), std::nullopt);
}

TEST_F(GetSummaryTest, DayWithoutDictationsKeepsNothingDictated) {
  ASSERT_TRUE(upsert_summary(store(), work_, "2025-03-04", "kept", "m", "p", "0000000000000000"));
  for (const bool client_there : {true, false}) {
    with_client_ = client_there;
    auto answer = call(R"({"project":)" + std::to_string(work_) + R"(,"day":"2025-03-04"})");
    ASSERT_FALSE(answer);
    EXPECT_EQ(key_of(answer.error()), "err.summary.nothing");
    EXPECT_EQ(answer.error().chain_text(), "Nothing was dictated on 2025-03-04 in this project.");
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace mirvel
