/*
 * Tests the transcription guards that wrap a primary transcriber and a guard transcriber.
 * ScriptedTranscriber returns queued answers or failures in order and records the options of every
 * call. It can also move a shared FakeClock forward by a fixed time per call, which makes the
 * milliseconds in notes exact. transcribe_with_guards may ask a cloud primary again without the
 * prompt when its transcript echoes that prompt, and may then ask the guard again without the
 * language hint when the text reads as Greek. Each call adds a model name to models and may add
 * notes, and any failing call fails the whole. The last tests check the helper functions on their
 * own.
 */
#include "core/stt/guards.h"

#include <deque>

#include <gtest/gtest.h>

namespace mirvel::stt {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A clock the scripted transcribers move forward, so that the retry's time is known.
struct FakeClock {
  // Starts at the clock's epoch, and only differences matter, since notes report elapsed time.
  std::chrono::steady_clock::time_point now{};
  // The returned function reads now through this, so the FakeClock must outlive it, and later
  // changes to now are seen by it.
  MonotonicClock fn() {
    return [this] { return now; };
  }
};

// Answers from a script and records the options of every call.
class ScriptedTranscriber : public Transcriber {
 public:
  // clock and takes are optional, and with no clock a call takes no time.
  ScriptedTranscriber(std::string provider, std::string model, bool cloud,
                      FakeClock* clock = nullptr, std::chrono::microseconds takes = 0us)
      : provider_(std::move(provider)),
        model_(std::move(model)),
        cloud_(cloud),
        clock_(clock),
        takes_(takes) {}

  // Chainable. Answers are handed out in the order they were queued, and logprob is the optional
  // confidence passed on with the text.
  ScriptedTranscriber& answer(std::string text, std::optional<double> logprob = std::nullopt) {
    answers_.push_back(TranscriptResult{logprob, std::move(text)});
    return *this;
  }
  ScriptedTranscriber& failure(std::string message) {
    answers_.push_back(fail_message(std::move(message)));
    return *this;
  }

  std::string label() const override { return provider_ + "/" + model_; }
  bool is_cloud() const override { return cloud_; }
  // Records the options before anything else, so calls counts every try even after the script runs
  // out. An empty script gives a failure rather than a crash.
  Result<TranscriptResult> transcribe(WavBytes, const TranscribeOptions& options) const override {
    calls.push_back(options);
    // Moving the clock inside the call makes the wrapped function measure exactly takes for this
    // call.
    if (clock_) clock_->now += takes_;
    if (answers_.empty()) return fail_message("no scripted answer");
    auto next = answers_.front();
    answers_.pop_front();
    return next;
  }

  // Mutable because transcribe is const but must still record each call.
  mutable std::vector<TranscribeOptions> calls;

 private:
  std::string provider_;
  std::string model_;
  bool cloud_;
  FakeClock* clock_;
  std::chrono::microseconds takes_;
  // Holds answers and failures in one queue so a script can mix them, and takes from the front.
  mutable std::deque<Result<TranscriptResult>> answers_;
};

const std::string kPrompt = "Kubernetes, PostgreSQL, Grafana dashboards";
// kPrompt in lower case with the commas gone and a trailing mark added, so it matches the prompt
// only after normalisation.
const std::string kEcho = "kubernetes postgresql grafana dashboards!";
const std::string kGreek =
    "\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 \u03c3\u03b5 "
    "\u03cc\u03bb\u03bf\u03c5\u03c2";  // "Good morning everyone"
// The scripted transcribers never look at the audio.
const std::vector<std::uint8_t> kWav{1, 2, 3};

class GuardsTest : public ::testing::Test {
 protected:
  // Every run passes the fixture's clock, so times reported in notes come from the FakeClock.
  Result<GuardedTranscript> run(const Transcriber& primary, const Transcriber& guard,
                                TranscribeOptions options) {
    return transcribe_with_guards(primary, guard, kWav, options, clock.fn());
  }
  FakeClock clock;
};

TEST_F(GuardsTest, CloudEchoIsAskedAgainWithoutThePrompt) {
  ScriptedTranscriber primary("openai", "whisper-1", true);
  ScriptedTranscriber guard("openai", "gpt-transcribe", true);
  primary.answer(kEcho).answer("deploy the cluster");
  // Options are given as language then prompt. The retry keeps the de hint but drops the prompt,
  // and the guard is not used because the retry text is plain English.
  auto r = run(primary, guard, {"de", kPrompt});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "deploy the cluster");
  EXPECT_EQ(r->notes, (Strings{"transcript echoes the prompt \u2014 retrying without prompt",
                               "stt retry: deploy the cluster"}));
  // models has one entry per call, here the primary twice.
  EXPECT_EQ(r->models, (Strings{"whisper-1", "whisper-1"}));
  ASSERT_EQ(primary.calls.size(), 2u);
  EXPECT_EQ(primary.calls[0].prompt, kPrompt);
  EXPECT_EQ(primary.calls[1].language, "de");
  EXPECT_EQ(primary.calls[1].prompt, std::nullopt);
  EXPECT_TRUE(guard.calls.empty());
}

TEST_F(GuardsTest, RetryThatStillEchoesIsKeptAsItIs) {
  ScriptedTranscriber primary("xai", "grok", true);
  primary.answer(kEcho).answer(kPrompt);
  // The same transcriber serves as primary and guard. The retry answers with the prompt itself and
  // is returned as it is, with no third call.
  auto r = run(primary, primary, {std::nullopt, kPrompt});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, kPrompt);
  EXPECT_EQ(primary.calls.size(), 2u);
  EXPECT_EQ(r->notes.back(), "stt retry: " + kPrompt);
}

TEST_F(GuardsTest, LocalEchoIsDroppedWithoutRetry) {
  ScriptedTranscriber local("local", "whisper-large-v3-turbo", false);
  local.answer(kEcho);
  // A transcriber whose is_cloud is false gets no echo retry. The echo is dropped, which leaves
  // empty text and one note.
  auto r = run(local, local, {"en", kPrompt});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "");
  EXPECT_EQ(r->notes, Strings{"transcript echoes the prompt, dropped: " + kEcho});
  EXPECT_EQ(r->models, Strings{"whisper-large-v3-turbo"});
  EXPECT_EQ(local.calls.size(), 1u);

  // The local transcriber gets no language guard either.
  ScriptedTranscriber greek_local("local", "whisper-large-v3-turbo-q3k", false);
  greek_local.answer(kGreek);
  // Even with an en hint and Greek text, a local transcriber is not asked again.
  auto g = run(greek_local, greek_local, {"en", std::nullopt});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->text, kGreek);
  EXPECT_TRUE(g->notes.empty());
  EXPECT_EQ(greek_local.calls.size(), 1u);
}

TEST_F(GuardsTest, EnglishSpeechHeardAsGreekIsAskedAgainWithTheGuardModel) {
  ScriptedTranscriber primary("openai", "whisper-1", true);
  // The guard's call takes 812,700 microseconds, and the note shows 812 ms, so the elapsed time is
  // cut down to whole milliseconds.
  ScriptedTranscriber guard("openai", "gpt-transcribe", true, &clock, 812'700us);
  primary.answer(kGreek);
  guard.answer("Good morning everyone");
  auto r = run(primary, guard, {"en", "Grafana"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "Good morning everyone");
  EXPECT_EQ(r->notes, Strings{"language guard: retried as en with openai/gpt-transcribe "
                              "(812 ms): Good morning everyone"});
  EXPECT_EQ(r->models, (Strings{"whisper-1", "gpt-transcribe"}));
  ASSERT_EQ(guard.calls.size(), 1u);
  // The guard is called with no language hint, while the prompt is passed through unchanged.
  EXPECT_EQ(guard.calls[0].language, std::nullopt);
  EXPECT_EQ(guard.calls[0].prompt, "Grafana");
}

TEST_F(GuardsTest, GuardThatAlsoHearsGreekOrEchoesKeepsTheFirstAnswer) {
  // Runs once with a Greek guard answer and once with an echo. Both make the guard's answer
  // unusable, so the first transcript is kept.
  for (const std::string& second : {kGreek, kEcho}) {
    ScriptedTranscriber primary("openai", "gpt-transcribe", true);
    ScriptedTranscriber guard("openai", "gpt-transcribe", true, &clock, 40ms);
    // With no language hint, a logprob of -0.5 is below the -0.1 line, which is what sends the
    // Greek text to the guard.
    primary.answer(kGreek, -0.5);
    guard.answer(second);
    auto r = run(primary, guard, {std::nullopt, kPrompt});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, kGreek);
    EXPECT_EQ(r->notes, Strings{"language guard: openai/gpt-transcribe also heard Greek (40 ms), "
                                "keeping the first transcript"});
    EXPECT_EQ(r->models, (Strings{"gpt-transcribe", "gpt-transcribe"}));
  }
}

TEST_F(GuardsTest, WhenTheLanguageRetryRuns) {
  struct Case {
    const char* what;
    std::optional<std::string> language;
    std::optional<double> logprob;
    std::string text;
    bool retried;
  } cases[] = {
      {"English hint", "en", std::nullopt, kGreek, true},
      {"hint is case-sensitive", "EN", std::nullopt, kGreek, false},
      {"Greek hint, sure", "el", -0.05, kGreek, false},
      {"Greek hint, unsure", "el", -0.3, kGreek, true},
      {"no hint, unsure", std::nullopt, -0.3, kGreek, true},
      {"no hint, exactly at the confidence line", std::nullopt, -0.1, kGreek, false},
      {"no hint, no log-probabilities (xAI, Mistral)", std::nullopt, std::nullopt, kGreek, false},
      {"two Greek words of ten reach the test", "en", std::nullopt,
       "one two three four five six seven eight \u03b1\u03b2 \u03b3\u03b4", true},
      {"one Greek word of ten does not", "en", std::nullopt,
       "one two three four five six seven eight nine \u03b1\u03b2", false},
      {"English text", "en", -5.0, "plain English words", false},
  };
  // From the table: with the hint exactly "en", a Greek word share of 0.2 or more triggers the
  // retry, while one Greek word in ten (0.1) does not. Otherwise, Greek text is retried only when
  // logprob is below -0.1, and never when there is no logprob. English text is not retried even at
  // -5.0.
  for (const auto& c : cases) {
    ScriptedTranscriber primary("openai", "gpt-transcribe", true);
    ScriptedTranscriber guard("openai", "gpt-transcribe", true);
    primary.answer(c.text, c.logprob);
    guard.answer("in English");
    auto r = run(primary, guard, {c.language, std::nullopt});
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(guard.calls.size(), c.retried ? 1u : 0u) << c.what;
    EXPECT_EQ(r->text, c.retried ? "in English" : c.text) << c.what;
  }
}

TEST_F(GuardsTest, EchoRetryThenLanguageRetryRecordsAllThreeCalls) {
  ScriptedTranscriber primary("openai", "whisper-1", true);
  ScriptedTranscriber guard("openai", "gpt-transcribe", true, &clock, 1500ms);
  primary.answer(kEcho).answer(kGreek);
  guard.answer("Good morning everyone");
  // The echo retry comes back Greek under the en hint, so the language guard then runs on the
  // retry's text. The guard's 1500 ms appears in the last note.
  auto r = run(primary, guard, {"en", kPrompt});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->models, (Strings{"whisper-1", "whisper-1", "gpt-transcribe"}));
  EXPECT_EQ(r->notes,
            (Strings{"transcript echoes the prompt \u2014 retrying without prompt",
                     "stt retry: " + kGreek,
                     "language guard: retried as en with openai/gpt-transcribe (1500 ms): Good "
                     "morning everyone"}));
  EXPECT_EQ(r->text, "Good morning everyone");
  // The guard still gets the prompt; only the language hint is dropped.
  EXPECT_EQ(guard.calls[0].prompt, kPrompt);
}

TEST_F(GuardsTest, AnyFailingCallFailsTheWhole) {
  ScriptedTranscriber first_fails("openai", "m", true);
  first_fails.failure("OpenAI transcription failed (500 Internal Server Error): x");
  // With empty options, the first call's failure is returned with its text unchanged.
  auto a = run(first_fails, first_fails, {});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text(), "OpenAI transcription failed (500 Internal Server Error): x");

  ScriptedTranscriber echo_retry_fails("openai", "m", true);
  echo_retry_fails.answer(kEcho).failure("retry broke");
  // The second queued item is the failure, so the echo retry is the call that fails.
  auto b = run(echo_retry_fails, echo_retry_fails, {std::nullopt, kPrompt});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text(), "retry broke");

  ScriptedTranscriber good("openai", "m", true);
  ScriptedTranscriber guard_fails("openai", "gpt-transcribe", true);
  good.answer(kGreek);
  guard_fails.failure("guard broke");
  // The primary succeeds with Greek under an en hint, so the failure comes from the guard call.
  auto c = run(good, guard_fails, {"en", std::nullopt});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "guard broke");
}

TEST(GuardTests, NormalizeForMatch) {
  // Lower-cases the text, turns runs of spaces and tabs into one space, and drops punctuation
  // around words.
  EXPECT_EQ(normalize_for_match("  Thanks,   for\twatching!! "), "thanks for watching");
  // Full lower case with the final sigma.
  EXPECT_EQ(normalize_for_match("\u039f\u0394\u039f\u03a3 \u039f\u0394\u039f\u03a3."),
            "\u03bf\u03b4\u03bf\u03c2 \u03bf\u03b4\u03bf\u03c2");
  // Punctuation at the ends is dropped, but a dot inside a word, as in amara.org, stays.
  EXPECT_EQ(normalize_for_match("...Amara.org..."), "amara.org");
  EXPECT_EQ(normalize_for_match("\u00bd \u2163 \u0663"), "\u00bd \u2173 \u0663");  // numbers stay
  // A dash standing alone as a word disappears, along with its spaces.
  EXPECT_EQ(normalize_for_match("a \u2014 b"), "a b");
  EXPECT_EQ(normalize_for_match(". . ."), "");
  EXPECT_EQ(normalize_for_match(""), "");
}

TEST(GuardTests, PromptEcho) {
  // kEcho matches kPrompt once both are normalised.
  EXPECT_TRUE(is_prompt_echo(kEcho, kPrompt));
  // 20 characters or fewer are never an echo, even when they are the whole prompt.
  EXPECT_FALSE(is_prompt_echo("abcdefghij klmnopqrs", "abcdefghij klmnopqrs"));
  EXPECT_TRUE(is_prompt_echo("abcdefghij klmnopqrst", "abcdefghij klmnopqrst"));
  // The transcript holds the whole prompt (over 20 characters).
  EXPECT_TRUE(is_prompt_echo("well " + kPrompt + " and more", kPrompt));
  // The prompt holds the whole transcript (over 20 characters).
  EXPECT_TRUE(is_prompt_echo("postgresql grafana dashboards", kPrompt));
  // A short prompt inside a long transcript is not an echo.
  EXPECT_FALSE(is_prompt_echo("please open grafana and kubernetes now", "Grafana"));
  // An empty prompt or an empty transcript is never an echo.
  EXPECT_FALSE(is_prompt_echo(kEcho, ""));
  EXPECT_FALSE(is_prompt_echo("", kPrompt));
}

TEST(GuardTests, GreekWordShare) {
  // Every word in kGreek is Greek, so the share is 1.0.
  EXPECT_DOUBLE_EQ(greek_word_share(kGreek), 1.0);
  // Eight Latin words and two Greek ones give 2 / 10 = 0.2.
  EXPECT_DOUBLE_EQ(greek_word_share("one two three four five six seven eight \u03b1 \u03b2"), 0.2);
  EXPECT_DOUBLE_EQ(greek_word_share("one two three four five six seven eight nine \u03b1"), 0.1);
  // Three Greek and three Latin letters in one word: a tie counts as Greek.
  EXPECT_DOUBLE_EQ(greek_word_share("\u03b1\u03b2\u03b3abc"), 1.0);
  // Digits and punctuation are not counted.
  EXPECT_DOUBLE_EQ(greek_word_share("123 4.5 !! \u03b1\u03b2"), 1.0);
  // Words with no letters are left out of the count. Text of numbers only gives 0.0, and so does
  // empty text, rather than a division by zero.
  EXPECT_DOUBLE_EQ(greek_word_share("2024 42"), 0.0);
  EXPECT_DOUBLE_EQ(greek_word_share(""), 0.0);
  // Greek Extended letters and Greek-block signs count as Greek.
  EXPECT_DOUBLE_EQ(greek_word_share("\u1f00\u1f01 word"), 0.5);
}

TEST(GuardTests, KnownHallucinations) {
  // Each listed phrase must be recognised as it is written.
  for (const char* phrase : {
           "Thanks for watching",
           "Thank you for watching",
           "Thank you so much for watching",
           "Please subscribe",
           "Subtitles by the Amara.org community",
           "\u03a5\u03c0\u03cc\u03c4\u03b9\u03c4\u03bb\u03bf\u03b9 \u03b1\u03c0\u03cc "
           "\u03c4\u03b7\u03bd "
           "\u03ba\u03bf\u03b9\u03bd\u03cc\u03c4\u03b7\u03c4\u03b1 \u03c4\u03bf\u03c5 Amara.org",
           "\u03a5\u03c0\u03cc\u03c4\u03b9\u03c4\u03bb\u03bf\u03b9 AUTHORWAVE",
           "\u0395\u03c5\u03c7\u03b1\u03c1\u03b9\u03c3\u03c4\u03ce \u03c0\u03bf\u03c5 "
           "\u03c0\u03b1\u03c1\u03b1\u03ba\u03bf\u03bb\u03bf\u03c5\u03b8\u03ae\u03c3\u03b1\u03c4"
           "\u03b5",
       }) {
    EXPECT_TRUE(is_known_hallucination(phrase)) << phrase;
  }
  // Text that normalises to nothing, whether empty or only dots, is treated as a hallucination.
  EXPECT_TRUE(is_known_hallucination(""));
  EXPECT_TRUE(is_known_hallucination("  ...  "));
  EXPECT_TRUE(is_known_hallucination(". . ."));
  // Case, extra spaces and trailing punctuation do not stop a match, because the text is
  // normalised first.
  EXPECT_TRUE(is_known_hallucination("  THANKS   for Watching! "));
  EXPECT_TRUE(
      is_known_hallucination("\u0395\u03a5\u03a7\u0391\u03a1\u0399\u03a3\u03a4\u038f "
                             "\u03a0\u039f\u03a5 \u03a0\u0391\u03a1\u0391\u039a\u039f"
                             "\u039b\u039f\u03a5\u0398\u0389\u03a3\u0391\u03a4\u0395."));
  // The whole normalised text must equal a phrase, so extra words or a single word from a phrase
  // do not match.
  EXPECT_FALSE(is_known_hallucination("Thanks for watching today"));
  EXPECT_FALSE(is_known_hallucination("thanks"));
}

}  // namespace
}  // namespace mirvel::stt
