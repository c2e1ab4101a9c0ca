#include "core/stt/vocabulary.h"

#include <unicode/utf8.h>

#include "core/unicode.h"

namespace mirvel::stt {

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    (void)c;
    ++n;
  }
  return n;
}

std::vector<std::string> split_vocabulary_terms(std::string_view prompt,
                                                std::optional<std::size_t> longest) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  while (start <= prompt.size() && terms.size() < kMaxVocabularyTerms) {
    std::size_t end = prompt.find_first_of(",;:\n", start);
    std::string_view piece =
        prompt.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Trailing dots and blanks go until neither is left at the end, so that a piece made
    // only of blanks and dots (". ..") ends up empty; dots elsewhere stay.
    piece = unicode::trim_white_space(piece);
    for (std::size_t before = piece.size() + 1; piece.size() != before;) {
      before = piece.size();
      while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
      piece = unicode::trim_white_space(piece);
    }
    if (!piece.empty() && (!longest || count_chars(piece) <= *longest)) {
      terms.emplace_back(piece);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return terms;
}

}  // namespace mirvel::stt
