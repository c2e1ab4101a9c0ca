#include "core/llm/chat.h"

#include <mutex>

#include <gtest/gtest.h>

#include "fake_server.h"

namespace mirvel::llm {
namespace {

using namespace std::chrono_literals;
using fake::Reply;

TEST(ChatBody, WrittenCompactlyWithAlphabeticalKeys) {
  EXPECT_EQ(chat_request_body(Provider::OpenAI, "gpt-6-luna", "Be brief.",
                              "say \"hi\"\n\u0393\u03b5\u03b9\u03ac"),
            "{\"messages\":[{\"content\":\"Be brief.\",\"role\":\"system\"},"
            "{\"content\":\"say \\\"hi\\\"\\n\u0393\u03b5\u03b9\u03ac\",\"role\":\"user\"}],"
            "\"model\":\"gpt-6-luna\"}");
  EXPECT_EQ(chat_request_body(Provider::Mistral, "mistral-small-2603", "i", "u"),
            R"({"messages":[{"content":"i","role":"system"},{"content":"u","role":"user"}],)"
            R"("model":"mistral-small-2603"})");
  EXPECT_EQ(chat_request_body(Provider::XAI, "grok-4.7", "ins", "in"),
            R"({"input":"in","instructions":"ins","model":"grok-4.7",)"
            R"("reasoning":{"effort":"low"},"store":false})");
  EXPECT_EQ(chat_request_body(Provider::XAI, "grok-4.3", "ins", "in"),
            R"({"input":"in","instructions":"ins","model":"grok-4.3","store":false})");
}

TEST(ChatBody, LowReasoningForTheNewestGrokModels) {
  for (const char* yes : {"grok-4.5", "grok-4.6", "grok-4.7", "grok-4.7-fast", "grok-4.55"}) {
    EXPECT_TRUE(wants_low_reasoning(yes)) << yes;
  }
  for (const char* no : {"grok-4.3", "grok-4.20-0309-non-reasoning", "grok-4.", "grok-4", "",
                         "Grok-4.7", "xgrok-4.7"}) {
    EXPECT_FALSE(wants_low_reasoning(no)) << no;
  }
  EXPECT_EQ(chat_path(Provider::XAI), "responses");
  EXPECT_EQ(chat_path(Provider::OpenAI), "chat/completions");
  EXPECT_EQ(chat_path(Provider::Mistral), "chat/completions");
}

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value{};
}

TEST(ChatReplyText, ChatCompletionsContent) {
  struct Case {
    const char* body;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"choices":[{"message":{"content":"  word \n"}}]})", "  word \n"},
      {R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"image","text":"x"},)"
       R"({"type":"text","text":5},"junk",{"type":"text","text":"b"}]}}]})",
       "ab"},
      {R"({"choices":[{"message":{"content":[]}}]})", ""},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
      {R"({"choices":[{"message":{"content":7}}]})", std::nullopt},
      {R"({"choices":[{"message":{}}]})", std::nullopt},
      {R"({"choices":[{"message":"text"}]})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":{}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})",
       "first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_reply_text(Provider::OpenAI, parsed(c.body)), c.text) << c.body;
    EXPECT_EQ(extract_reply_text(Provider::Mistral, parsed(c.body)), c.text) << c.body;
  }
}

TEST(ChatReplyText, ResponsesOutput) {
  struct Case {
    const char* body;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"output":[{"type":"reasoning","content":[{"type":"output_text","text":"no"}]},)"
       R"({"type":"message","content":[{"type":"output_text","text":"A"},{"type":"output_text","text":"B"}]},)"
       R"({"type":"message","content":[{"type":"output_text","text":"C"},{"type":"refusal","text":"-"},)"
       R"({"type":"output_text","text":"D"}]}]})",
       "ABCD"},
      {R"({"output":[{"type":"message","content":[{"type":"refusal","text":"x"}]}]})", ""},
      {R"({"output":[{"type":"message","content":"not an array"}]})", ""},
      {R"({"output":[{"type":"reasoning"}]})", std::nullopt},
      {R"({"output":[]})", std::nullopt},
      {R"({"output":{}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_reply_text(Provider::XAI, parsed(c.body)), c.text) << c.body;
  }
  EXPECT_EQ(find_text_of_type(parsed(R"([{"type":"t","text":"x"},{"type":"t","text":"y"}])"), "t"),
            "xy");
  EXPECT_EQ(find_text_of_type(parsed(R"({"type":"t","text":"x"})"), "t"), "");
}

TEST(ChatReplyText, TokenCounts) {
  struct Case {
    const char* body;
    std::optional<std::pair<std::int64_t, std::int64_t>> counts;
  } cases[] = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":3}})", std::pair{12, 3}},
      {R"({"usage":{"input_tokens":12,"output_tokens":3}})", std::pair{12, 3}},
      {R"({"usage":{"prompt_tokens":12,"output_tokens":3}})", std::pair{12, 3}},
      {R"({"usage":{"prompt_tokens":-4,"completion_tokens":0}})", std::pair{-4, 0}},
      {R"({"usage":{"prompt_tokens":9223372036854775807,"completion_tokens":1}})",
       std::pair{INT64_MAX, 1}},
      {R"({"usage":{"prompt_tokens":9223372036854775808,"completion_tokens":1}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":12}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":12.0,"completion_tokens":3}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":1e1,"completion_tokens":3}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":"12","completion_tokens":3}})", std::nullopt},
      // The chat name wins when present, even when its value is unusable.
      {R"({"usage":{"prompt_tokens":null,"input_tokens":12,"output_tokens":3}})", std::nullopt},
      {R"({"usage":null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = extract_token_counts(parsed(c.body));
    ASSERT_EQ(got.has_value(), c.counts.has_value()) << c.body;
    if (got) {
      EXPECT_EQ(got->input, c.counts->first) << c.body;
      EXPECT_EQ(got->output, c.counts->second) << c.body;
    }
  }
}

class ChatClientTest : public test::FakeServerTest {
 protected:
  ChatClient client(Provider provider, std::string model = "model-x", std::string label = "request",
                    std::chrono::milliseconds timeout = 120s) {
    auto c = make_chat_client(provider, test::kTestKey, std::move(model), std::move(label), timeout,
                              server.base_url("/v1/"));
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  std::string error_of(Provider provider, Reply reply, std::string label = "request") {
    server.push_reply(std::move(reply));
    auto r = chat_complete(client(provider, "model-x", label), "ins", "in");
    return r ? "(no error) " + r->text : r.error().chain_text();
  }
  std::string shown(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }
};

TEST_F(ChatClientTest, RequestsGoToTheProviderPathWithKeyAndJsonBody) {
  struct Case {
    Provider provider;
    std::string model;
    std::string path;
  } cases[] = {
      {Provider::OpenAI, "gpt-6-luna", "/v1/chat/completions"},
      {Provider::Mistral, "mistral-small-2603", "/v1/chat/completions"},
      {Provider::XAI, "grok-4.7", "/v1/responses"},
      {Provider::XAI, "grok-4.20-0309-non-reasoning", "/v1/responses"},
  };
  for (const auto& c : cases) {
    server.clear();
    auto reply =
        chat_complete(client(c.provider, c.model), "Tidy this.", "\u03b5\u03b5\u03b5 hello");
    ASSERT_TRUE(reply.has_value()) << reply.error().chain_text();
    EXPECT_EQ(reply->text, "fake reply");
    ASSERT_TRUE(reply->tokens.has_value());
    EXPECT_EQ(reply->tokens->input, 10);
    EXPECT_EQ(reply->tokens->output, 2);
    auto r = only_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(test::carries_key(r)) << "the request did not carry the API key";
    EXPECT_EQ(r.body,
              chat_request_body(c.provider, c.model, "Tidy this.", "\u03b5\u03b5\u03b5 hello"));
  }
}

TEST_F(ChatClientTest, RepliesAreTrimmedAndEmptyIsValid) {
  server.push_reply(Reply::json(200, R"({"choices":[{"message":{"content":"  word \n"}}]})"));
  auto word = chat_complete(client(Provider::OpenAI), "i", "u");
  ASSERT_TRUE(word.has_value());
  EXPECT_EQ(word->text, "word");
  EXPECT_FALSE(word->tokens.has_value());

  server.push_reply(Reply::json(
      200, R"({"output":[{"type":"message","content":[{"type":"output_text","text":" \n "}]}],)"
           R"("usage":{"input_tokens":5,"output_tokens":1}})"));
  auto blank = chat_complete(client(Provider::XAI), "i", "u");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->text, "");
  EXPECT_EQ(blank->tokens->input, 5);
}

TEST_F(ChatClientTest, ErrorTexts) {
  EXPECT_EQ(error_of(Provider::OpenAI, Reply::text(401, "text/plain", "bad key"), "cleanup"),
            "OpenAI cleanup failed (401 Unauthorized): bad key");
  EXPECT_EQ(error_of(Provider::Mistral, Reply::json(429, R"({"message":"slow"})")),
            R"(Mistral request failed (429 Too Many Requests): {"message":"slow"})");
  EXPECT_EQ(error_of(Provider::XAI, Reply::json(530, "")),
            "xAI request failed (530 <unknown status code>): ");
  Reply unreadable = Reply::json(500, R"({"error":"internal trouble"})");
  unreadable.cut = Reply::Cut::MidBody;
  EXPECT_EQ(error_of(Provider::OpenAI, unreadable),
            "OpenAI request failed (500 Internal Server Error): ");
  EXPECT_EQ(error_of(Provider::OpenAI,
                     Reply::json(403, std::string("key ") + test::kTestKey + " is revoked")),
            "OpenAI request failed (403 Forbidden): key [redacted] is revoked");

  // No text in a well-formed reply.
  EXPECT_EQ(error_of(Provider::OpenAI, Reply::json(200, R"({"choices":[]})")),
            "the request response had no content");
  EXPECT_EQ(error_of(Provider::Mistral,
                     Reply::json(200, R"({"choices":[{"message":{"content":null}}]})"), "cleanup"),
            "the cleanup response had no content");
  EXPECT_EQ(error_of(Provider::XAI, Reply::json(200, R"({"output":[{"type":"reasoning"}]})")),
            "the request response had no content");

  // A body that is not JSON is a decoding error, not a missing reply.
  EXPECT_EQ(
      error_of(Provider::OpenAI, Reply::text(200, "text/html", "<html>busy</html>")),
      "error decoding response body: syntax error while parsing value - invalid literal at line "
      "1 column 1");
  Reply broken = Reply::json(200, R"({"choices":[{"message":{"content":"x"}}]})");
  broken.cut = Reply::Cut::MidBody;
  EXPECT_EQ(error_of(Provider::OpenAI, broken),
            "error decoding response body: could not read the response body from " +
                shown("/v1/chat/completions") +
                ": the connection closed before the whole body arrived");
}

TEST_F(ChatClientTest, NoResponseReadsCouldNotReach) {
  Reply slow = Reply::json(200, "{}");
  slow.delay = 20s;
  server.push_reply(slow);
  auto r = chat_complete(client(Provider::XAI, "grok-4.7", "request", 300ms), "i", "u");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain_text(), "Could not reach xAI (request to " + shown("/v1/responses") +
                                        " failed: timed out after 300 ms)");
}

TEST_F(ChatClientTest, UsageGoesToTheSinkOnlyWhenReported) {
  std::mutex mutex;
  std::vector<UsageRecord> seen;
  auto sink = std::make_shared<const UsageCallback>([&](UsageRecord r) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(r));
    return std::optional<std::int64_t>(41 + static_cast<std::int64_t>(seen.size()));
  });
  ChatClient c = set_usage_sink(client(Provider::Mistral, "mistral-large-4"), sink);
  EXPECT_EQ(c.usage_sink(), sink);

  // chat_complete itself never reports.
  auto reply = chat_complete(c, "i", "u");
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(seen.empty());

  EXPECT_EQ(report_usage(c, UsageKind::Summary, *reply), 42);
  ChatReply no_counts{"text", std::nullopt};
  EXPECT_EQ(report_usage(c, UsageKind::Suggestion, no_counts), 43);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, UsageKind::Summary);
  EXPECT_EQ(seen[0].provider, Provider::Mistral);
  EXPECT_EQ(seen[0].model, "mistral-large-4");
  EXPECT_EQ(seen[0].audio_ms, 0);
  ASSERT_TRUE(seen[0].tokens.has_value());
  EXPECT_EQ(seen[0].tokens->input, 10);
  EXPECT_EQ(seen[0].tokens->output, 2);
  EXPECT_EQ(seen[1].kind, UsageKind::Suggestion);
  EXPECT_FALSE(seen[1].tokens.has_value());

  // A client without a sink reports to no one.
  EXPECT_EQ(report_usage(client(Provider::OpenAI), UsageKind::Summary, *reply), std::nullopt);
}

TEST(ChatClientBuild, DefaultsToTheProviderApiBase) {
  auto c = make_chat_client(Provider::XAI, "k", "grok-4.7", "request", kRequestTimeout);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->base_url(), provider_api_base(Provider::XAI));
  EXPECT_EQ(c->label(), "request");
  EXPECT_EQ(c->timeout(), 120s);
  EXPECT_EQ(c->http().options().timeout, 120s);
  EXPECT_EQ(c->usage_sink(), nullptr);
}

}  // namespace
}  // namespace mirvel::llm
