// The transcript guards: answers the user did not say (the vocabulary prompt read back,
// Greek for English speech, stock phrases of video subtitles) are caught here, and the
// recording is asked again where that helps.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/stt/transcriber.h"

namespace mirvel::stt {

struct GuardedTranscript {
  std::string text;                 // the transcript to use; may be empty
  std::vector<std::string> notes;   // what the guards did, in order, for the log
  std::vector<std::string> models;  // model_name of every successful call, in call order
};

// A text must be longer than this (characters after normalising) to count as an echo.
inline constexpr std::size_t kEchoLength = 20;
// At or above this share of Greek words a transcript is treated as Greek.
inline constexpr double kGreekShareThreshold = 0.2;
// A mean token log-probability below this counts as unsure.
inline constexpr double kConfidenceThreshold = -0.1;
// The language hint that, with a Greek transcript, triggers the language retry.
inline constexpr std::string_view kEnglishCode = "en";

// The monotonic clock the guards time the language retry with (tests pass their own).
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Runs one recording through the primary transcriber and, depending on the answer, drops
// it (local echo), asks again without the prompt (cloud echo), or asks the guard
// transcriber without a language hint and keeps the better answer. Any failing call ends
// the whole operation with its error. Blocks; run it on a worker.
Result<GuardedTranscript> transcribe_with_guards(const Transcriber& primary,
                                                 const Transcriber& guard, WavBytes wav,
                                                 const TranscribeOptions& options,
                                                 const MonotonicClock& clock = {});

// Whether the transcript is the prompt read back: both normalised, the transcript longer
// than 20 characters and inside the prompt, or the prompt longer than 20 characters and
// inside the transcript.
bool is_prompt_echo(std::string_view text, std::string_view prompt);

// The share (0 to 1) of words that are Greek: words are runs without white space; a word
// counts when it has Greek characters or other letters, and is Greek when its Greek
// characters are at least as many as its other letters.
double greek_word_share(std::string_view text);

// True for an empty transcript and for the stock phrases that models produce from silence
// (closing lines and subtitle credits of videos), compared after normalising.
bool is_known_hallucination(std::string_view text);

// Lower case (full mapping, final sigma), only letters, numbers, white space and ".",
// runs of white space as one blank, and no "." or blank at either end.
std::string normalize_for_match(std::string_view text);

}  // namespace mirvel::stt
