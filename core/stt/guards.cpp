/*
 * Implements the transcript guards. Text is decoded into code points with ICU, and
 * normalize_for_match lower-cases and filters it, which gives the echo check and the stock-phrase
 * check a common form; greek_word_share sorts words by script. transcribe_with_guards chains these
 * checks: one primary call, then, for cloud transcribers only, an optional retry without the
 * prompt and an optional retry on the guard transcriber without the language hint. It collects
 * notes and model names along the way. Local transcribers get only the echo check.
 */
#include "core/stt/guards.h"

#include <array>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace mirvel::stt {

namespace {

// The stock phrases, as written; they are normalised like the transcript before the
// comparison. The subtitle credits are the lines speech models learned from subtitled
// videos and produce for silence or noise.
constexpr std::array<std::string_view, 8> kStockPhrases{
    "Thanks for watching",
    "Thank you for watching",
    "Thank you so much for watching",
    "Please subscribe",
    "Subtitles by the Amara.org community",
    "Υπότιτλοι από την κοινότητα του Amara.org",
    "Υπότιτλοι AUTHORWAVE",
    "Ευχαριστώ που παρακολουθήσατε",
};

// Code points of a UTF-8 text; a malformed byte reads as U+FFFD.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  // U8_NEXT moves i past the whole sequence, or past the bad bytes, so the loop always advances; c
  // is negative for a malformed sequence.
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    f(c < 0 ? UChar32{0xFFFD} : c);
  }
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  // A code point that cannot be encoded sets error and is dropped rather than written.
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

bool is_white_space(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

bool is_alphabetic(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

bool is_numeric(UChar32 c) {
  auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// These are the Greek and Coptic block and the Greek Extended block.
bool is_greek_block(UChar32 c) {
  return (c >= 0x0370 && c <= 0x03FF) || (c >= 0x1F00 && c <= 0x1FFF);
}

// Full lower-case mapping with the Final_Sigma rule, through UTF-16.
std::string to_lower_full(std::string_view text) {
  std::u16string wide;
  for_each_code_point(text, [&](UChar32 c) {
    // Code points above U+FFFF become a surrogate pair, since u_strToLower works on UTF-16.
    if (c <= 0xFFFF) {
      wide.push_back(static_cast<char16_t>(c));
    } else {
      wide.push_back(static_cast<char16_t>(U16_LEAD(c)));
      wide.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  });
  // Full lower-casing can make text longer, so the buffer gets three times the input length plus
  // one.
  std::u16string lower(wide.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                           static_cast<int32_t>(wide.size()), "", &status);
  // On any failure, including a buffer too small, the input comes back unchanged and not
  // lower-cased.
  if (U_FAILURE(status)) return std::string(text);
  lower.resize(static_cast<std::size_t>(n));
  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    UChar32 c;
    U16_NEXT(lower.data(), i, lower.size(), c);
    append_utf8(out, c);
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for_each_code_point(text, [&](UChar32) { ++n; });
  return n;
}

}  // namespace

// Lower-casing comes first, so the filter below sees the mapped letters.
std::string normalize_for_match(std::string_view text) {
  std::string lower = to_lower_full(text);
  std::string out;
  bool pending_blank = false;
  for_each_code_point(lower, [&](UChar32 c) {
    if (is_white_space(c)) {
      pending_blank = true;
      return;
    }
    // Punctuation other than '.' is removed without leaving a blank, so "don't" becomes "dont";
    // white space only marks a pending blank, which is written before the next character that is
    // kept.
    if (!(is_alphabetic(c) || is_numeric(c) || c == '.')) return;
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    append_utf8(out, c);
  });
  // Dots at the ends go, and with them any blank they leave at an end (". . ." is as empty
  // as "...").
  std::size_t begin = out.find_first_not_of(". ");
  if (begin == std::string::npos) return {};
  std::size_t end = out.find_last_not_of(". ");
  return out.substr(begin, end - begin + 1);
}

bool is_prompt_echo(std::string_view text, std::string_view prompt) {
  std::string t = normalize_for_match(text);
  std::string p = normalize_for_match(prompt);
  // Lengths count code points, not UTF-8 bytes, so two-byte Greek letters count once. An empty
  // prompt never matches.
  if (char_count(t) <= kEchoLength || p.empty()) return false;
  // The transcript is a fragment of the prompt, whatever the prompt's length.
  if (p.find(t) != std::string::npos) return true;
  return char_count(p) > kEchoLength && t.find(p) != std::string::npos;
}

double greek_word_share(std::string_view text) {
  std::size_t counted = 0;
  std::size_t greek = 0;
  // g counts Greek-block code points and o counts other alphabetic ones in the current word;
  // digits and punctuation count toward neither, so "123" is not a word here.
  std::size_t g = 0;
  std::size_t o = 0;
  auto end_word = [&] {
    if (g + o > 0) {
      ++counted;
      // A tie counts as Greek; e.g. "αb" is Greek.
      if (g >= o) ++greek;
    }
    g = o = 0;
  };
  for_each_code_point(text, [&](UChar32 c) {
    if (is_white_space(c)) {
      end_word();
    } else if (is_greek_block(c)) {
      ++g;
    } else if (is_alphabetic(c)) {
      ++o;
    }
  });
  // This closes the last word, since the text need not end in white space.
  end_word();
  return counted == 0 ? 0.0 : static_cast<double>(greek) / static_cast<double>(counted);
}

bool is_known_hallucination(std::string_view text) {
  std::string t = normalize_for_match(text);
  // Text with nothing left after normalising, such as silence or bare punctuation, counts as a
  // hallucination.
  if (t.empty()) return true;
  for (auto phrase : kStockPhrases) {
    // Each phrase is normalised again on every call.
    if (t == normalize_for_match(phrase)) return true;
  }
  return false;
}

Result<GuardedTranscript> transcribe_with_guards(const Transcriber& primary,
                                                 const Transcriber& guard, WavBytes wav,
                                                 const TranscribeOptions& options,
                                                 const MonotonicClock& clock) {
  // An empty std::function falls back to steady_clock.
  auto now = [&] { return clock ? clock() : std::chrono::steady_clock::now(); };
  const std::string prompt = options.prompt.value_or(std::string());
  GuardedTranscript out;

  ASSIGN_OR_RETURN(TranscriptResult current, primary.transcribe(wav, options));
  out.models.push_back(primary.model_name());

  // Local transcriptions only have echoes dropped; the Greek check is not applied.
  if (!primary.is_cloud()) {
    // The local server gets no second request: a retry costs as long as the first.
    if (is_prompt_echo(current.text, prompt)) {
      out.notes.push_back("transcript echoes the prompt, dropped: " + current.text);
      current.text.clear();
    }
    out.text = std::move(current.text);
    return out;
  }

  if (is_prompt_echo(current.text, prompt)) {
    out.notes.push_back("transcript echoes the prompt \u2014 retrying without prompt");
    // The language is kept and the prompt dropped. The retry's text replaces the first one even if
    // it echoes again.
    TranscribeOptions without_prompt{options.language, std::nullopt};
    ASSIGN_OR_RETURN(current, primary.transcribe(wav, without_prompt));
    out.models.push_back(primary.model_name());
    out.notes.push_back("stt retry: " + current.text);
  }

  double share = greek_word_share(current.text);
  bool retry = false;
  // A Greek share alone is not enough: it also takes an English hint or low confidence. Without
  // mean_logprob only the hint can trigger it; e.g. share 0.25, hint "de", mean -0.05 gives no
  // retry.
  if (share >= kGreekShareThreshold) {
    bool english_hint = options.language && *options.language == kEnglishCode;
    bool unsure = current.mean_logprob && *current.mean_logprob < kConfidenceThreshold;
    retry = english_hint || unsure;
  }
  if (retry) {
    auto started = now();
    // The guard keeps the prompt but loses the language hint, so it detects the language itself.
    TranscribeOptions without_language{std::nullopt, options.prompt};
    ASSIGN_OR_RETURN(TranscriptResult again, guard.transcribe(wav, without_language));
    out.models.push_back(guard.model_name());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started).count();
    // The guard's answer is rejected if it echoes or is Greek too; the current transcript,
    // possibly already the no-prompt retry, stays. The timing covers only the guard call.
    if (is_prompt_echo(again.text, prompt) ||
        greek_word_share(again.text) >= kGreekShareThreshold) {
      out.notes.push_back("language guard: " + guard.label() + " also heard Greek (" +
                          std::to_string(ms) + " ms), keeping the first transcript");
    } else {
      out.notes.push_back("language guard: retried as en with " + guard.label() + " (" +
                          std::to_string(ms) + " ms): " + again.text);
      current = std::move(again);
    }
  }
  out.text = std::move(current.text);
  return out;
}

}  // namespace mirvel::stt
