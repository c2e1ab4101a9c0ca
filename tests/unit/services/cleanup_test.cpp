/*
 * Checks the transcript-cleanup step in three ways: the fixed instruction text, how a transcript
 * is wrapped in tags, and a full round trip through a fake provider. The fixture builds a client
 * with make_cleanup_client, pointed at the fake server's /v1 base. It attaches a usage sink that
 * appends each UsageRecord to seen and returns an empty optional. Each round-trip test queues one
 * scripted reply, calls cleanup_transcript, and then inspects the cleaned text, the single
 * recorded request and the usage records. A provider error must leave seen empty.
 */
#include "core/llm/cleanup.h"

#include <gtest/gtest.h>

#include "core/stt/vocabulary.h"
#include "fake_server.h"

namespace mirvel::llm {
namespace {

using namespace std::chrono_literals;
using fake::Reply;

TEST(CleanupInstructions, FixedText) {
  // The byte size and the character count differ by 782 - 754 = 28, which is the extra bytes of
  // multi-byte UTF-8 characters in the text, so an edit to the instructions must keep both numbers
  // in step.
  EXPECT_EQ(kCleanupInstructions.size(), 782u);
  EXPECT_EQ(stt::count_chars(kCleanupInstructions), 754u);
  std::vector<std::string_view> lines;
  std::string_view rest = kCleanupInstructions;
  // Splits on each newline by hand, and the text after the last newline is pushed after the loop,
  // so eight newlines give the nine lines asserted below.
  for (auto at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n')) {
    lines.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  lines.push_back(rest);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Rules:");
  EXPECT_EQ(lines[5],
            "- Apply spoken self-corrections: \"X, no wait, Y\" / \"X, \u03cc\u03c7\u03b9, "
            "\u03b5\u03bd\u03bd\u03bf\u03ce Y\" -> keep only Y.");
  EXPECT_EQ(lines[8], "- If the transcript is empty or only filler, return an empty string.");
}

TEST(CleanupInput, TranscriptGoesInsideTheTagsUnchanged) {
  // The transcript is copied byte for byte between an opening tag line and a closing tag line,
  // with no escaping of angle brackets, ampersands or quotes.
  EXPECT_EQ(cleanup_input("line one\nline <two> & \"three\""),
            "<transcript>\nline one\nline <two> & \"three\"\n</transcript>");
  // An empty transcript still gets both tag lines, which leaves one blank line between them.
  EXPECT_EQ(cleanup_input(""), "<transcript>\n\n</transcript>");
}

class CleanupTest : public test::FakeServerTest {
 protected:
  // Builds a client for the given provider against the fake server and wraps it with a usage sink
  // that stores every record in seen.
  CleanupClient make(Provider provider) {
    auto c = make_cleanup_client(provider, test::kTestKey, "clean-model", server.base_url("/v1"));
    EXPECT_TRUE(c.has_value());
    return set_usage_sink(std::move(*c),
                          std::make_shared<const UsageCallback>([this](UsageRecord r) {
                            seen.push_back(std::move(r));
                            return std::optional<std::int64_t>();
                          }));
  }
  std::vector<UsageRecord> seen;
};

TEST_F(CleanupTest, SendsTheInstructionsAndTheTaggedTranscript) {
  auto client = make(Provider::OpenAI);
  EXPECT_EQ(client.chat.label(), "cleanup");
  EXPECT_EQ(client.chat.timeout(), 30s);
  // The reply text has spaces around it that the cleaned result must lose. Its usage of 200 prompt
  // and 4 completion tokens must reach the sink as input and output.
  server.push_reply(Reply::json(200, R"({"choices":[{"message":{"content":" Hello there. "}}],)"
                                     R"("usage":{"prompt_tokens":200,"completion_tokens":4}})"));
  auto cleaned = cleanup_transcript(client, "um hello\nthere");
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().chain_text();
  EXPECT_EQ(*cleaned, "Hello there.");
  auto r = only_request();
  EXPECT_EQ(r.path, "/v1/chat/completions");
  // The expected body is rebuilt with chat_request_body, so the test pins kCleanupInstructions and
  // the tagged transcript as the two inputs without restating the JSON layout.
  EXPECT_EQ(r.body, chat_request_body(Provider::OpenAI, "clean-model", kCleanupInstructions,
                                      "<transcript>\num hello\nthere\n</transcript>"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, UsageKind::Cleanup);
  EXPECT_EQ(seen[0].provider, Provider::OpenAI);
  EXPECT_EQ(seen[0].model, "clean-model");
  EXPECT_EQ(seen[0].tokens->input, 200);
  EXPECT_EQ(seen[0].tokens->output, 4);
}

TEST_F(CleanupTest, OnlyFillerGivesTheEmptyTextAndStillCounts) {
  // This reply uses the output/content/output_text shape instead of the choices shape, and its
  // text is only whitespace, which trims to the empty string.
  server.push_reply(Reply::json(
      200, R"({"output":[{"type":"message","content":[{"type":"output_text","text":"  \n"}]}]})"));
  auto cleaned = cleanup_transcript(make(Provider::XAI), "uh um");
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(*cleaned, "");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].provider, Provider::XAI);
  // A reply with no usage object still produces a record, but one with no token counts.
  EXPECT_FALSE(seen[0].tokens.has_value());
}

TEST_F(CleanupTest, ProviderErrorsPassUnchangedAndCountNothing) {
  server.push_reply(Reply::text(401, "text/plain", "bad key"));
  auto cleaned = cleanup_transcript(make(Provider::Mistral), "hello");
  ASSERT_FALSE(cleaned.has_value());
  // A 401 plain-text reply becomes an error that names the provider, the step, the status phrase
  // and the body, and no usage record is made.
  EXPECT_EQ(cleaned.error().chain_text(), "Mistral cleanup failed (401 Unauthorized): bad key");
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace mirvel::llm
