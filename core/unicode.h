// Unicode character data used across the core (White_Space and friends), through ICU.
#pragma once

#include <string_view>

namespace mirvel::unicode {

// The text without the code points that have the Unicode White_Space property at either
// end (a no-break space or an ideographic space counts as well as blanks and line ends).
// Bytes that are not valid UTF-8 are kept as they are.
std::string_view trim_white_space(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace mirvel::unicode
