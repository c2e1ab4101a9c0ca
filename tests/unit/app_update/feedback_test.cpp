// The feedback command against a feedback service on 127.0.0.1: the body byte for byte,
// the one status that counts as sent, the time-out, the answers in the interface language
// and the log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/commands/feedback.h"
#include "commands_fixture.h"

namespace mirvel::app::test {
namespace {

using ::testing::ElementsAre;

TEST(FeedbackBody, TrimsCutsAndFiltersInAFixedOrder) {
  const std::string greek_4500 = [] {
    std::string text;
    for (int i = 0; i < 4500; ++i) text += "\xCE\xB1";  // α, two bytes each
    return text;
  }();
  const std::string greek_4000 = greek_4500.substr(0, 8000);
  struct Case {
    const char* name;
    std::string message;
    std::string email;
    std::vector<std::string> reasons;
    Language language;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"reasons filtered and ordered",
       " hi ",
       "  me@example.org \t",
       {"setup", "price", "price", "Price", "faster"},
       Language::English,
       R"({"app_version":"0.1.7","email":"me@example.org","lang":"en","message":"hi",)"
       R"("reasons":["price","setup"],"source":"settings"})"},
      {"blank message with a reason",
       "   ",
       "",
       {"other_tool", "no_time"},
       Language::Greek,
       R"({"app_version":"0.1.7","email":"","lang":"el","message":"",)"
       R"("reasons":["no_time","other_tool"],"source":"settings"})"},
      {"cut by characters",
       greek_4500,
       "",
       {},
       Language::English,
       R"({"app_version":"0.1.7","email":"","lang":"en","message":")" + greek_4000 +
           R"(","reasons":[],"source":"settings"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = feedback_body(c.message, c.email, c.reasons, c.language);
    ASSERT_TRUE(body) << body.error().chain_text();
    EXPECT_EQ(*body, c.body);
  }
  auto empty = feedback_body(" \n ", "a@b", {"unknown"}, Language::English);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().chain_text(), "Write a message first.");
}

TEST(FeedbackPost, ASilentServiceIsUnreachableWithinTheTimeOut) {
  fake::FakeProvider service;
  ASSERT_EQ(service.start(), "");
  fake::Reply silent = fake::Reply::json(200, "{}");
  silent.delay = std::chrono::seconds(30);
  service.push_reply(silent);
  auto sent = post_feedback(service.base_url("/v1/feedback"), "{}", std::chrono::milliseconds(300));
  ASSERT_FALSE(sent);
  ASSERT_NE(sent.error().localized_key(), nullptr);
  EXPECT_EQ(sent.error().localized_key()->key, "feedback.err.unreachable");
  EXPECT_NE(sent.error().source(), nullptr);
  service.stop();
}

class Feedback : public CommandsFixture {
 protected:
  Feedback() {
    EXPECT_EQ(service.start(), "");
    service.set_contract_replies(false);
    if (const char* before = std::getenv(kFeedbackBaseVariable)) saved_base = before;
    // Trailing slashes of the base are dropped.
    ::setenv(kFeedbackBaseVariable, (service.base_url() + "//").c_str(), 1);
    start_local();
  }
  ~Feedback() override { ::setenv(kFeedbackBaseVariable, saved_base.c_str(), 1); }

  Answer send(const std::string& message, const std::string& reasons = "[]") {
    json::ordered_json args = {{"message", message},
                               {"email", " a@b.gr "},
                               {"reasons", json::ordered_json::parse(reasons)},
                               {"source", "banner"}};
    return call("send_feedback", args.dump());
  }

  fake::FakeProvider service;
  std::string saved_base;
};

TEST_F(Feedback, OnlyStatus200CountsAsSent) {
  struct Case {
    int status;
    bool ok;
    std::string line;
  };
  const std::vector<Case> cases = {
      {200, true, "feedback: sent (settings)"},
      {201, false,
       "feedback: not sent: The feedback could not be sent right now. Try again in a little "
       "while.: status 201 Created"},
      {204, false,
       "feedback: not sent: The feedback could not be sent right now. Try again in a little "
       "while.: status 204 No Content"},
      {503, false,
       "feedback: not sent: The feedback could not be sent right now. Try again in a little "
       "while.: status 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service.clear();
    service.push_reply(fake::Reply::json(c.status, R"({"ok":true})"));
    ::testing::internal::CaptureStderr();
    Answer answer = send("  It works.  ");
    auto lines = log_messages(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.text, c.ok ? "null"
                                : "The feedback could not be sent right now. Try again in a "
                                  "little while.");
    EXPECT_THAT(lines, ElementsAre(c.line));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/feedback");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[0].body,
              R"({"app_version":"0.1.7","email":"a@b.gr","lang":"en","message":"It works.",)"
              R"("reasons":[],"source":"settings"})");
  }
}

TEST_F(Feedback, AnEmptyFormSendsNothingAndTheAnswersFollowTheLanguage) {
  ::testing::internal::CaptureStderr();
  Answer empty = send("   ", R"(["nope"])");
  auto lines = log_messages(::testing::internal::GetCapturedStderr());
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.text, "Write a message first.");
  EXPECT_THAT(lines, ElementsAre("feedback: not sent: Write a message first."));
  EXPECT_EQ(service.request_count(), 0u);

  set_current_language(Language::Greek);
  Answer greek_empty = send("");
  EXPECT_FALSE(greek_empty.ok);
  EXPECT_EQ(greek_empty.text, translate(Language::Greek, "feedback.err.empty"));
  service.push_reply(fake::Reply::json(500, "{}"));
  Answer greek_failed = send("Γεια", R"(["accuracy"])");
  EXPECT_EQ(greek_failed.text, translate(Language::Greek, "feedback.err.failed"));
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_EQ(service.requests()[0].body,
            R"({"app_version":"0.1.7","email":"a@b.gr","lang":"el","message":"Γεια",)"
            R"("reasons":["accuracy"],"source":"settings"})");

  service.stop();
  ::testing::internal::CaptureStderr();
  Answer unreachable = send("hello");
  lines = log_messages(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(unreachable.text, translate(Language::Greek, "feedback.err.unreachable"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(
                            "feedback: not sent: The feedback could not be sent: the website "
                            "could not be reached. Check the internet connection and try again.: "
                            "request to "));
}

}  // namespace
}  // namespace mirvel::app::test
