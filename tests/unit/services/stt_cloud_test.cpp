/*
 * Tests the cloud speech-to-text transcribers against a local fake HTTP server: the multipart form
 * each provider is sent, how success and error replies are read, and how transport failures are
 * passed on. `make` builds a transcriber through make_transcriber with the shared test key and a
 * base URL on the fake server. CloudRequestTest and CloudReplyTest clear the server before each
 * single transcribe call, so only that call's request or queued reply is seen. The free tests
 * cover vocabulary splitting, the factory's labels and guard models, and read_openai_reply with no
 * network at all.
 */
#include <gtest/gtest.h>

#include "core/stt/openai.h"
#include "core/stt/transcriber.h"
#include "core/stt/vocabulary.h"
#include "fake_server.h"

namespace mirvel::stt {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using Parts = std::vector<std::pair<std::string, std::string>>;

// Wraps make_transcriber with the shared test key. A failed build is recorded as a test failure by
// EXPECT_TRUE and yields nullptr instead of aborting here.
std::unique_ptr<Transcriber> make(Provider provider, std::string model, std::string base,
                                  std::chrono::milliseconds timeout = kCloudTranscriptionTimeout) {
  auto t = make_transcriber(provider, test::kTestKey, std::move(model), std::move(base), timeout);
  EXPECT_TRUE(t.has_value());
  return t ? std::move(*t) : nullptr;
}

// Uses a comma, a semicolon, a colon, a newline and a trailing dot, so one prompt exercises every
// separator. The OpenAI cases send it whole as the prompt, while the xAI and Mistral cases expect
// exactly the five names as separate terms.
const char* const kFiveNames = "Alice, Bob; Carol: Dave\nEve.";
// 50 and 51 characters.
const std::string k50(50, 'a');
// k50 sits exactly at xAI's key-term limit and k51 is one character over it. Mistral has no limit
// and keeps k51.
const std::string k51(51, 'b');

class CloudRequestTest : public test::FakeServerTest {
 protected:
  // Forgets earlier recordings, builds a fresh transcriber on the "/v1" base, sends the sample WAV
  // once and returns the one request the server saw. The expected paths are therefore "/v1" plus
  // the provider's own path.
  fake::RecordedRequest transcribe_once(Provider provider, const std::string& model,
                                        const TranscribeOptions& options) {
    server.clear();
    auto t = make(provider, model, server.base_url("/v1"));
    auto wav = test::sample_wav();
    auto result = t->transcribe(wav, options);
    EXPECT_TRUE(result.has_value()) << result.error().chain_text();
    return only_request();
  }
};

// Every request: the fields the provider takes, in its order, and nothing else. File parts
// show their file name here; their bytes and content type are checked separately.
TEST_F(CloudRequestTest, MultipartFieldsPerProviderModelLanguageAndPrompt) {
  using O = std::optional<std::string>;
  // These cases pin down several rules. OpenAI models beginning "gpt-" add include[]=logprobs, so
  // "gpt" does not. Models beginning "gpt-transcribe" name the language as languages[], while
  // "gpt-transcrib" and "gpt-4o-mini-transcribe" use language. xAI and Mistral put the model first
  // and the file last. An empty language or prompt is left out just as std::nullopt is; for
  // example, whisper-1 with "" and "" sends only file, model and response_format.
  struct Case {
    Provider provider;
    std::string model;
    O language;
    O prompt;
    std::string path;
    // The expected parts as name and value in sending order. For the file part the value is its
    // file name, not its bytes.
    Parts parts;
  } cases[] = {
      // OpenAI: gpt- models ask for log-probabilities; gpt-transcribe names languages[].
      {Provider::OpenAI,
       "gpt-transcribe",
       "el",
       kFiveNames,
       "/v1/audio/transcriptions",
       {{"file", "audio.wav"},
        {"model", "gpt-transcribe"},
        {"response_format", "json"},
        {"include[]", "logprobs"},
        {"languages[]", "el"},
        {"prompt", kFiveNames}}},
      {Provider::OpenAI,
       "gpt-transcribe-2",
       "en",
       std::nullopt,
       "/v1/audio/transcriptions",
       {{"file", "audio.wav"},
        {"model", "gpt-transcribe-2"},
        {"response_format", "json"},
        {"include[]", "logprobs"},
        {"languages[]", "en"}}},
      {Provider::OpenAI,
       "gpt-4o-mini-transcribe",
       "el",
       "",
       "/v1/audio/transcriptions",
       {{"file", "audio.wav"},
        {"model", "gpt-4o-mini-transcribe"},
        {"response_format", "json"},
        {"include[]", "logprobs"},
        {"language", "el"}}},
      {Provider::OpenAI,
       "gpt-transcrib",
       "el",
       std::nullopt,
       "/v1/audio/transcriptions",
       {{"file", "audio.wav"},
        {"model", "gpt-transcrib"},
        {"response_format", "json"},
        {"include[]", "logprobs"},
        {"language", "el"}}},
      {Provider::OpenAI,
       "gpt-",
       std::nullopt,
       std::nullopt,
       "/v1/audio/transcriptions",
       {{"file", "audio.wav"},
        {"model", "gpt-"},
        {"response_format", "json"},
        {"include[]", "logprobs"}}},
      {Provider::OpenAI,
       "whisper-1",
       "",
       "",
       "/v1/audio/transcriptions",
       {{"file", "audio.wav"}, {"model", "whisper-1"}, {"response_format", "json"}}},
      {Provider::OpenAI,
       "whisper-1",
       "en",
       "Kubernetes",
       "/v1/audio/transcriptions",
       {{"file", "audio.wav"},
        {"model", "whisper-1"},
        {"response_format", "json"},
        {"language", "en"},
        {"prompt", "Kubernetes"}}},
      {Provider::OpenAI,
       "gpt",
       std::nullopt,
       "x",
       "/v1/audio/transcriptions",
       {{"file", "audio.wav"}, {"model", "gpt"}, {"response_format", "json"}, {"prompt", "x"}}},
      // xAI: key terms of at most 50 characters, the file last.
      {Provider::XAI,
       "grok-voice-transcribe-2.0",
       std::nullopt,
       std::nullopt,
       "/v1/stt",
       {{"model", "grok-voice-transcribe-2.0"}, {"file", "audio.wav"}}},
      {Provider::XAI,
       "grok-voice-transcribe-2.0",
       "el",
       kFiveNames,
       "/v1/stt",
       {{"model", "grok-voice-transcribe-2.0"},
        {"language", "el"},
        {"keyterm", "Alice"},
        {"keyterm", "Bob"},
        {"keyterm", "Carol"},
        {"keyterm", "Dave"},
        {"keyterm", "Eve"},
        {"file", "audio.wav"}}},
      {Provider::XAI, "m", "", "", "/v1/stt", {{"model", "m"}, {"file", "audio.wav"}}},
      {Provider::XAI,
       "m",
       std::nullopt,
       k51 + ", " + k50 + ", x",
       "/v1/stt",
       {{"model", "m"}, {"keyterm", k50}, {"keyterm", "x"}, {"file", "audio.wav"}}},
      // Mistral: context_bias terms without a length limit.
      {Provider::Mistral,
       "voxtral-mini-transcribe-3-0",
       "el",
       kFiveNames,
       "/v1/audio/transcriptions",
       {{"model", "voxtral-mini-transcribe-3-0"},
        {"language", "el"},
        {"context_bias", "Alice"},
        {"context_bias", "Bob"},
        {"context_bias", "Carol"},
        {"context_bias", "Dave"},
        {"context_bias", "Eve"},
        {"file", "audio.wav"}}},
      {Provider::Mistral,
       "m",
       "",
       k51,
       "/v1/audio/transcriptions",
       {{"model", "m"}, {"context_bias", k51}, {"file", "audio.wav"}}},
      {Provider::Mistral,
       "m",
       std::nullopt,
       std::nullopt,
       "/v1/audio/transcriptions",
       {{"model", "m"}, {"file", "audio.wav"}}},
  };
  // The sample audio as a string, so the file part can be compared byte for byte.
  const std::string wav = test::as_string(test::sample_wav());
  for (const auto& c : cases) {
    // One loop covers every case, so each failure is labelled with the provider, model and options
    // that caused it.
    SCOPED_TRACE(std::string(provider_id(c.provider)) + " " + c.model + " language=" +
                 c.language.value_or("(none)") + " prompt=" + c.prompt.value_or("(none)"));
    auto r = transcribe_once(c.provider, c.model, TranscribeOptions{c.language, c.prompt});
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_TRUE(test::carries_key(r)) << "the request did not carry the API key";
    // The boundary is chosen by the client, so only the prefix is fixed.
    EXPECT_TRUE(r.header("Content-Type")->starts_with("multipart/form-data; boundary="));
    // If the fake server could not parse the form, the part lists below would be incomplete, so
    // the test stops here.
    ASSERT_TRUE(r.multipart_error.empty()) << r.multipart_error;
    // The comparison is ordered, so the same fields sent in a different order still fail.
    EXPECT_EQ(r.text_parts(), c.parts);
    // Only the file part carries a content type and a file name; every text field must have
    // neither.
    for (const auto& part : r.parts) {
      if (part.name == "file") {
        EXPECT_EQ(part.content_type, "audio/wav");
        EXPECT_EQ(part.data, wav);
      } else {
        EXPECT_EQ(part.content_type, std::nullopt) << part.name;
        EXPECT_EQ(part.file_name, std::nullopt) << part.name;
      }
    }
  }
}

// Terms are split on commas, semicolons, colons and line breaks, then trimmed. At most 100 are
// kept, and the optional second argument is a maximum length in characters.
TEST(VocabularyTerms, SplitTrimAndLimit) {
  EXPECT_EQ(split_vocabulary_terms(kFiveNames, std::nullopt),
            (std::vector<std::string>{"Alice", "Bob", "Carol", "Dave", "Eve"}));
  // Pieces of only blanks and dots go; dots inside stay; a carriage return is white space.
  EXPECT_EQ(split_vocabulary_terms(" . .. ,Node.js..., \u00a0e.g. x. \r\n,,;.NET . ", std::nullopt),
            (std::vector<std::string>{"Node.js", "e.g. x", ".NET"}));
  // Empty input gives no terms at all rather than one empty term.
  EXPECT_TRUE(split_vocabulary_terms("", std::nullopt).empty());

  std::string many;
  // This builds 120 terms with a trailing comma. The empty last piece is dropped, and only the
  // first 100, term0 through term99, survive in order.
  for (int i = 0; i < 120; ++i) many += "term" + std::to_string(i) + ",";
  auto terms = split_vocabulary_terms(many, std::nullopt);
  ASSERT_EQ(terms.size(), 100u);
  EXPECT_EQ(terms.front(), "term0");
  EXPECT_EQ(terms.back(), "term99");

  // Dropped pieces do not count toward the 100.
  std::string with_long = k51 + "," + many;
  // k51 exceeds the limit of 50 and is discarded before counting. The result is still term0 to
  // term99, not k51 followed by 99 terms.
  auto limited = split_vocabulary_terms(with_long, 50);
  ASSERT_EQ(limited.size(), 100u);
  EXPECT_EQ(limited.front(), "term0");

  // Characters, not bytes: 50 Greek letters (100 bytes) are within xAI's limit.
  std::string greek;
  // Each α is two bytes in UTF-8, so this string is 100 bytes but 50 characters, which is within
  // the limit.
  for (int i = 0; i < 50; ++i) greek += "\u03b1";
  EXPECT_EQ(split_vocabulary_terms(greek, 50), std::vector<std::string>{greek});
  // At 51 characters the term is dropped whole rather than cut down to 50.
  EXPECT_TRUE(split_vocabulary_terms(greek + "\u03b2", 50).empty());
}

// label_of returns "label model [cloud]" on success or the error text on failure, so both outcomes
// compare as one string.
TEST(TranscriberFactory, ProvidersLabelsAndGuardModels) {
  auto label_of = [](Provider p, const std::string& model) {
    auto t = make_transcriber(p, "k", model, "http://127.0.0.1:9/v1/");
    return t ? (*t)->label() + " " + (*t)->model_name() + ((*t)->is_cloud() ? " cloud" : "")
             : t.error().chain_text();
  };
  EXPECT_EQ(label_of(Provider::OpenAI, "whisper-1"), "openai/whisper-1 whisper-1 cloud");
  EXPECT_EQ(label_of(Provider::XAI, "grok"), "xai/grok grok cloud");
  EXPECT_EQ(label_of(Provider::Mistral, "vox"), "mistral/vox vox cloud");
  // Values outside the named enumerators, such as 3 or 200, build a Mistral transcriber instead of
  // failing.
  EXPECT_EQ(label_of(static_cast<Provider>(3), "vox"), "mistral/vox vox cloud");
  EXPECT_EQ(label_of(static_cast<Provider>(200), "vox"), "mistral/vox vox cloud");
  // A slash in the model is kept as it is, in both the label and the model name.
  EXPECT_EQ(label_of(Provider::OpenAI, "a/b"), "openai/a/b a/b cloud");

  // For OpenAI the guard model is gpt-transcribe whatever model is passed; xAI and Mistral keep
  // the given model.
  EXPECT_EQ(guard_model(Provider::OpenAI, "whisper-1"), "gpt-transcribe");
  EXPECT_EQ(guard_model(Provider::XAI, "grok-voice"), "grok-voice");
  EXPECT_EQ(guard_model(Provider::Mistral, "vox"), "vox");
  // Asking for gpt-4o-transcribe still gives an OpenAI guard labelled with gpt-transcribe.
  auto guard = make_guard_transcriber(Provider::OpenAI, "k", "gpt-4o-transcribe");
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->label(), "openai/gpt-transcribe");
  auto xai_guard = make_guard_transcriber(Provider::XAI, "k", "grok-voice-transcribe-2.0");
  EXPECT_EQ((*xai_guard)->model_name(), "grok-voice-transcribe-2.0");
}

// Each run queues exactly one reply and uses a fixed model and empty options, so only the reply's
// effect varies between checks.
class CloudReplyTest : public test::FakeServerTest {
 protected:
  Result<TranscriptResult> run(Provider provider, Reply reply,
                               std::chrono::milliseconds timeout = kCloudTranscriptionTimeout) {
    server.clear();
    server.push_reply(std::move(reply));
    auto t = make(provider, "model-x", server.base_url("/v1"), timeout);
    auto wav = test::sample_wav();
    return t->transcribe(wav, TranscribeOptions{});
  }
  // Collapses the result into one string; a success shows up as "(no error) " plus its text, so it
  // cannot be mistaken for an error message.
  std::string error_of(Provider provider, Reply reply) {
    auto r = run(provider, std::move(reply));
    return r ? "(no error) " + r->text : r.error().chain_text();
  }
  // The URL as transport errors print it, built from the fake server's actual port.
  std::string shown(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }
};

// Status 201 counts as success. Blanks, newlines and U+00A0 are trimmed from both ends of text,
// unknown members are ignored, and whitespace after the JSON is accepted. Without logprobs,
// mean_logprob stays empty for every provider.
TEST_F(CloudReplyTest, TextIsTrimmedAndOtherMembersIgnored) {
  for (Provider p : {Provider::OpenAI, Provider::XAI, Provider::Mistral}) {
    auto r = run(p, Reply::json(201, "{\"text\":\" \\n hello world \\u00a0\\n\",\"x\":[1]}  \n"));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ(r->text, "hello world");
    EXPECT_EQ(r->mean_logprob, std::nullopt);
  }
}

// The format is "<provider> transcription failed (<code> <reason>): <body>". A code with no known
// reason, such as 599, shows "<unknown status code>".
TEST_F(CloudReplyTest, ErrorTextsOfNonSuccessReplies) {
  EXPECT_EQ(error_of(Provider::OpenAI, Reply::text(401, "text/plain", "bad key")),
            "OpenAI transcription failed (401 Unauthorized): bad key");
  EXPECT_EQ(error_of(Provider::Mistral, Reply::json(599, "{\"e\":1}")),
            "Mistral transcription failed (599 <unknown status code>): {\"e\":1}");
  // The single byte is read in the charset named by the Content-Type header, not as UTF-8, so it
  // arrives as α.
  EXPECT_EQ(error_of(Provider::XAI, Reply::text(500, "text/plain; charset=ISO-8859-7", "\xE1")),
            "xAI transcription failed (500 Internal Server Error): \u03b1");
  // A body that cannot be read leaves the status and an empty text.
  Reply unreadable = Reply::json(429, "{\"error\":\"rate limited, try later\"}");
  // Unlike a cut success reply, which fails with a transport error, a cut error reply still
  // reports its status, with empty text.
  unreadable.cut = Reply::Cut::MidBody;
  EXPECT_EQ(error_of(Provider::XAI, unreadable),
            "xAI transcription failed (429 Too Many Requests): ");
  // A provider that quotes the key back does not get it into the error text.
  EXPECT_EQ(error_of(Provider::OpenAI,
                     Reply::json(401, std::string("{\"error\":\"Incorrect API key provided: ") +
                                          test::kTestKey + "\"}")),
            "OpenAI transcription failed (401 Unauthorized): {\"error\":\"Incorrect API key "
            "provided: [redacted]\"}");
}

// Success bodies are read strictly, and each message names the fault and its position. For
// example, in {"text":"hi"} x the JSON ends at column 13 and x sits at column 15, which is the
// column reported. Whitespace after the JSON is accepted, but any other trailing text is not.
TEST_F(CloudReplyTest, StrictReadingOfSuccessReplies) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"text":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"text":"hi"} x)", "trailing characters at line 1 column 15"},
      {R"({"text":"hi"}{})", "trailing characters at line 1 column 14"},
      {R"({})", "missing field `text` at line 1 column 2"},
      {R"([])", "invalid type: sequence, expected struct Resp at line 1 column 2"},
      {R"({"text":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"text":"a","text":"b"})", "duplicate field `text` at line 1 column 18"},
  };
  // All three providers read success replies with the same strict rules.
  for (Provider p : {Provider::OpenAI, Provider::XAI, Provider::Mistral}) {
    for (const auto& c : cases) {
      EXPECT_EQ(error_of(p, Reply::json(200, c.body)), c.error) << provider_id(p) << " " << c.body;
    }
  }
}

// mean_logprob is the plain mean of the entries: (-0.5 + -1.5) / 2 = -1.0. The token member is
// optional.
TEST_F(CloudReplyTest, OpenAiLogProbabilities) {
  auto r = run(Provider::OpenAI,
               Reply::json(200, R"({"text":"x","logprobs":[{"token":"a","logprob":-0.5},)"
                                R"({"token":"b","logprob":-1.5}]})"));
  ASSERT_TRUE(r.has_value()) << r.error().chain_text();
  EXPECT_EQ(r->mean_logprob, -1.0);

  // A single entry with an integer logprob and no token gives -1.0.
  r = run(Provider::OpenAI, Reply::json(200, R"({"text":"x","logprobs":[{"logprob":-1}]})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->mean_logprob, -1.0);

  // An empty list, or no logprobs member at all, gives no mean instead of dividing by zero.
  r = run(Provider::OpenAI, Reply::json(200, R"({"text":"x","logprobs":[]})"));
  EXPECT_EQ(r->mean_logprob, std::nullopt);
  r = run(Provider::OpenAI, Reply::json(200, R"({"text":"x"})"));
  EXPECT_EQ(r->mean_logprob, std::nullopt);

  // An explicit null is not treated like a missing member; it is a type error.
  EXPECT_EQ(error_of(Provider::OpenAI, Reply::json(200, R"({"text":"x","logprobs":null})")),
            "invalid type: null, expected a sequence at line 1 column 27");
  EXPECT_EQ(error_of(Provider::OpenAI, Reply::json(200, R"({"text":"x","logprobs":[{"t":1}]})")),
            "missing field `logprob` at line 1 column 31");
  EXPECT_EQ(
      error_of(Provider::OpenAI, Reply::json(200, R"({"text":"x","logprobs":[{"logprob":"a"}]})")),
      "invalid type: string \"a\", expected f64 at line 1 column 38");
}

// Transport errors pass through without the provider prefix that status errors get.
TEST_F(CloudReplyTest, TransportFailuresPassTheClientErrorUnchanged) {
  Reply slow = Reply::json(200, R"({"text":"late"})");
  // A 20 s delay against a 300 ms timeout guarantees the timeout fires first.
  slow.delay = 20s;
  auto r = run(Provider::OpenAI, slow, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain_text(),
            "request to " + shown("/v1/audio/transcriptions") + " failed: timed out after 300 ms");

  Reply broken = Reply::json(200, R"({"text":"half of it"})");
  broken.cut = Reply::Cut::MidBody;
  EXPECT_EQ(error_of(Provider::XAI, broken),
            "could not read the response body from " + shown("/v1/stt") +
                ": the connection closed before the whole body arrived");

  // A default Reply cut before any answer, so the connection closes with no status line.
  Reply gone;
  gone.cut = Reply::Cut::BeforeReply;
  EXPECT_EQ(error_of(Provider::Mistral, gone),
            "request to " + shown("/v1/audio/transcriptions") +
                " failed: the server closed the connection without answering");
}

TEST(OpenAiReply, ReadsWithoutANetwork) {
  // The reply is read straight from body text. Member order does not matter, and text is trimmed
  // here too.
  auto r = read_openai_reply(R"({"logprobs":[{"logprob":-0.25}],"text":" a "})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "a");
  EXPECT_EQ(r->mean_logprob, -0.25);
  // Empty or blank bodies are rejected rather than read as an empty transcript.
  EXPECT_FALSE(read_openai_reply("").has_value());
  EXPECT_FALSE(read_openai_reply(" ").has_value());
}

}  // namespace
}  // namespace mirvel::stt
