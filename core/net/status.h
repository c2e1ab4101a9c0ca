// HTTP status codes as people read them: the code with its standard reason phrase.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirvel::net {

// The standard reason phrase of a status code ("Too Many Requests" for 429); none for a
// code that has no registered phrase.
std::optional<std::string_view> reason_phrase(int status);

// The code, a blank and its reason phrase: "429 Too Many Requests"; a code without a
// phrase reads "599 <unknown status code>".
std::string status_text(int status);

// Whether the status lies from 200 to 299.
inline bool is_success(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace mirvel::net
