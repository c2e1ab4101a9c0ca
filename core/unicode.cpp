/*
 * Thin wrappers over ICU's UTF-8 macros and character properties that trim, split, check and
 * lower-case UTF-8 text; the string_view results point into the caller's text.
 */
#include "core/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace mirvel::unicode {

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());

  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // A negative c marks an ill-formed sequence. Trimming stops there, so bad bytes and everything
    // after them are kept.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    // U8_PREV steps back one code point but never before start, so it cannot reach into the
    // trimmed prefix.
    U8_PREV(s, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative code point for an ill-formed or truncated sequence.
    if (c < 0) return false;
  }
  return true;
}

std::string lower_case(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale gives the language-independent mapping; ICU applies the Final_Sigma
  // context there, and the Turkish or Lithuanian rules never.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  out.reserve(text.size());
  s.toUTF8String(out);
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  std::vector<std::string_view> words;
  // The offset of the current word, or -1 between words.
  int32_t start = -1;
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // An ill-formed byte gives c < 0 and so counts as part of a word; " a b" gives "a" and "b".
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      words.push_back(
          text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (start >= 0) words.push_back(text.substr(static_cast<std::size_t>(start)));
  return words;
}

}  // namespace mirvel::unicode
