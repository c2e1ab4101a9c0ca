// Unicode character data used across the core (White_Space and friends), through ICU.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirvel::unicode {

// The text without the code points that have the Unicode White_Space property at either
// end (a no-break space or an ideographic space counts as well as blanks and line ends).
// Bytes that are not valid UTF-8 are kept as they are.
std::string_view trim_white_space(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The full Unicode lower-case mapping, independent of language: characters whose lower
// case is longer expand (U+0130 becomes "i" and U+0307), and the Greek capital sigma
// becomes the final small sigma U+03C2 at the end of a word and U+03C3 elsewhere
// (Final_Sigma). Bytes that are not valid UTF-8 become U+FFFD.
std::string lower_case(std::string_view text);

// The maximal runs of code points without the White_Space property, in order; a text of
// white space alone gives none. Bytes that are not valid UTF-8 count as part of a run.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace mirvel::unicode
