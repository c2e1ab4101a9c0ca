/*
 * Tests local transcription. make_local_client builds a client from a server URL and
 * LocalRequestSettings, local_transcription_request posts the WAV and reads the reply, and
 * tidy_local_text cleans the transcript. LocalRequestTest queues a reply only when one is given;
 * without one, the form-field test expects the fake server's own answer, "fake transcript".
 */
#include "core/stt/local.h"

#include <gtest/gtest.h>

#include "fake_server.h"

namespace mirvel::stt {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using Parts = std::vector<std::pair<std::string, std::string>>;

class LocalRequestTest : public test::FakeServerTest {
 protected:
  // Clears the fake server, queues the optional reply, builds a client on "/inference" and sends
  // one request.
  Result<TranscriptResult> run(const LocalRequestSettings& settings,
                               const TranscribeOptions& options,
                               std::optional<Reply> reply = std::nullopt) {
    server.clear();
    if (reply) server.push_reply(std::move(*reply));
    auto client = make_local_client(server.base_url("/inference"), settings);
    EXPECT_TRUE(client.has_value());
    auto wav = test::sample_wav();
    return local_transcription_request(*client, wav, options);
  }
  // Uses a beam size of 5 with the flag on, so only the reply varies, and flattens the result into
  // one string as in the cloud tests.
  std::string error_of(Reply reply) {
    auto r = run(LocalRequestSettings{5, true}, TranscribeOptions{}, std::move(reply));
    return r ? "(no error) " + r->text : r.error().chain_text();
  }
};

TEST_F(LocalRequestTest, FormFieldsFollowTheSettingsAndOptions) {
  using O = std::optional<std::string>;
  // These cases pin down several rules. A missing or empty language is sent as "auto". beam_size
  // is sent only when the first setting has a value, and 4294967295 appears in full. The prompt is
  // sent only when the second setting is true and the prompt is not empty.
  struct Case {
    LocalRequestSettings settings;
    O language;
    O prompt;
    Parts parts;
  } cases[] = {
      {{5, true},
       "el",
       "Kubernetes, Grafana",
       {{"file", "audio.wav"},
        {"response_format", "json"},
        {"language", "el"},
        {"beam_size", "5"},
        {"prompt", "Kubernetes, Grafana"}}},
      {{5, true},
       std::nullopt,
       std::nullopt,
       {{"file", "audio.wav"},
        {"response_format", "json"},
        {"language", "auto"},
        {"beam_size", "5"}}},
      {{std::nullopt, true},
       "",
       "",
       {{"file", "audio.wav"}, {"response_format", "json"}, {"language", "auto"}}},
      {{std::nullopt, false},
       "en",
       "Kubernetes",
       {{"file", "audio.wav"}, {"response_format", "json"}, {"language", "en"}}},
      {{4294967295u, false},
       std::nullopt,
       "x",
       {{"file", "audio.wav"},
        {"response_format", "json"},
        {"language", "auto"},
        {"beam_size", "4294967295"}}},
  };
  const std::string wav = test::as_string(test::sample_wav());
  for (const auto& c : cases) {
    auto result = run(c.settings, TranscribeOptions{c.language, c.prompt});
    ASSERT_TRUE(result.has_value()) << result.error().chain_text();
    EXPECT_EQ(result->text, "fake transcript");
    auto r = only_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/inference");
    EXPECT_EQ(r.text_parts(), c.parts);
    // The audio must be the first part, with content type audio/wav and the exact sample bytes.
    ASSERT_FALSE(r.parts.empty());
    EXPECT_EQ(r.parts[0].content_type, "audio/wav");
    EXPECT_EQ(r.parts[0].data, wav);
    // No key and no header of Mirvel's own go to the local server.
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    // The request may carry only these four headers.
    for (const auto& [name, value] : r.headers) {
      EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Content-Length" ||
                  name == "Content-Type")
          << name;
    }
  }
}

TEST_F(LocalRequestTest, RepliesAndTheirErrors) {
  // Guillemets are removed, runs of blanks are collapsed and the ends are trimmed, so « word
  // second»\n becomes "word second". The reply has no log-probabilities.
  auto ok = run({5, true}, {}, Reply::json(200, "{\"text\":\" \u00abword   second\u00bb\\n\"}"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->text, "word second");
  EXPECT_EQ(ok->mean_logprob, std::nullopt);

  // A reply of only guillemets and blanks succeeds with empty text rather than failing.
  auto empty = run({5, true}, {}, Reply::json(200, "{\"text\":\" \u00ab \u00bb  \u00ab\"}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->text, "");

  EXPECT_EQ(error_of(Reply::text(500, "text/plain", "model crashed")),
            "local transcription failed (500 Internal Server Error): model crashed");
  // Any 2xx code, including 299, counts as success.
  EXPECT_EQ(error_of(Reply::json(299, "{\"text\":\"ok\"}")), "(no error) ok");
  // JSON of the wrong shape reports the body itself; text that is not JSON also gets the parser's
  // message.
  EXPECT_EQ(error_of(Reply::json(200, "[1]")), "local transcription: [1]");
  EXPECT_EQ(error_of(Reply::json(200, "{\"text\":5}")), "local transcription: {\"text\":5}");
  EXPECT_EQ(error_of(Reply::json(200, "{}")), "local transcription: {}");
  EXPECT_EQ(error_of(Reply::text(200, "text/plain", "not json")),
            "local transcription: not json: syntax error while parsing value - invalid literal "
            "at line 1 column 2");
}

TEST_F(LocalRequestTest, TransportAndAddressFailures) {
  Reply broken = Reply::json(200, "{\"text\":\"half of it\"}");
  broken.cut = Reply::Cut::MidBody;
  EXPECT_EQ(
      error_of(broken),
      "could not read the response body from http://127.0.0.1:" + std::to_string(server.port()) +
          "/inference: the connection closed before the whole body arrived");

  auto client = make_local_client("http://", LocalRequestSettings{});
  ASSERT_TRUE(client.has_value());
  auto wav = test::sample_wav();
  auto bad = local_transcription_request(*client, wav, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().chain_text().starts_with("invalid URL: ")) << bad.error().chain_text();
}

TEST(LocalText, TidyJoinsWordsWithSingleBlanks) {
  // Guillemets become word breaks, so "a«»b" joins as "a b". U+3000, U+2028 and tab count as white
  // space.
  EXPECT_EQ(tidy_local_text(" \u00abHello,   world\u00bb\n"), "Hello, world");
  EXPECT_EQ(tidy_local_text("a\u00ab\u00bbb"), "a b");
  EXPECT_EQ(tidy_local_text("\u3000x\u2028y\t"), "x y");
  EXPECT_EQ(tidy_local_text(" \u00ab\u00bb "), "");
  EXPECT_EQ(tidy_local_text(""), "");
}

}  // namespace
}  // namespace mirvel::stt
