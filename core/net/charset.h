// Reply bodies as text: the charset named by a Content-Type value, and decoding by it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirvel::net {

// The value of the `charset` parameter of a Content-Type value (quotes removed), or none.
// "text/html; Charset=\"ISO-8859-7\"" gives ISO-8859-7.
std::optional<std::string> content_type_charset(std::string_view content_type);

// The bytes as UTF-8 text, decoded by the charset that the content type names; UTF-8 when
// it names none or one that is not known. Bytes that do not decode become U+FFFD, so the
// text is always well-formed UTF-8 and decoding never fails.
std::string decode_text(std::string_view bytes, std::string_view content_type);

}  // namespace mirvel::net
