// Text decoding shared by the AI-client server: bytes read as UTF-8 with bad sequences
// replaced, the name/value pairs of a query string or a URL-encoded form body and the
// cookies of a "Cookie" header; and the percent-encoding that goes the other way.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvel {

// The bytes as UTF-8, each maximal ill-formed subsequence (an overlong form, a surrogate,
// a code point above U+10FFFF, a cut-off sequence, a stray continuation byte) replaced by
// one U+FFFD. Valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// One name or value of a query string or form body: "+" becomes a space, "%" and two
// hexadecimal digits (either case) become that byte, any other "%" stays as it is; the
// result is read as UTF-8 with `utf8_lossy`.
std::string form_decode(std::string_view text);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The text split at every "&" (empty pieces skipped), each piece at its first "=" (no "="
// gives an empty value), names and values decoded with `form_decode`. Order and repeated
// names are kept.
QueryPairs query_pairs(std::string_view text);

// The value of the first pair named exactly `name`, or null.
const std::string* first_pair(const QueryPairs& pairs, std::string_view name);

// The values of every cookie named exactly `name` in the text of "Cookie" headers: the text
// split at every ";", each piece trimmed of spaces and tabs and split at its first "=", the
// value trimmed again and taken out of one pair of double quotes around it. Pieces without
// "=" are skipped; nothing is decoded. A browser may send several cookies of one name (set
// for other paths or by another program on the same host), so all of them are answered.
std::vector<std::string_view> cookie_values(std::string_view text, std::string_view name);

// Appends the text to `out` with every byte that `keep` refuses written as "%" and two
// upper-case hexadecimal digits.
void append_percent_encoded(std::string& out, std::string_view text, bool (*keep)(unsigned char));

}  // namespace mirvel
