// HTTP status codes as people read them: the code with its standard reason phrase.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirvel {

// The standard reason phrase of a status code ("Too Many Requests" for 429); none for a
// code that has no registered phrase.
std::optional<std::string_view> http_reason_phrase(unsigned status);

// The code, a blank and its reason phrase: "429 Too Many Requests"; "<unknown status
// code>" in place of the phrase for a code that has none (every code above 511 among them).
std::string http_status_text(unsigned status);

}  // namespace mirvel
