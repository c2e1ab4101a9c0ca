// The key terms of a vocabulary prompt, for the providers that take terms, not a prompt.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvel::stt {

// The most terms any provider takes.
inline constexpr std::size_t kMaxVocabularyTerms = 100;

// Cuts the prompt at every ",", ";", ":" and line feed, trims each piece of white space
// and of dots at its end (until neither is left there), drops empty pieces and (when `longest` is
// given) pieces of more characters than that, and keeps the first 100 that remain, in order.
std::vector<std::string> split_vocabulary_terms(std::string_view prompt,
                                                std::optional<std::size_t> longest);

// The number of characters (Unicode scalar values) of a UTF-8 text; a byte that is not
// part of a well-formed sequence counts as one.
std::size_t count_chars(std::string_view text);

}  // namespace mirvel::stt
