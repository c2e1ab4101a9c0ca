#include "core/net/status.h"

#include "core/http_status.h"

namespace mirvel::net {

// Negative codes never come from a server; they have no phrase.
std::optional<std::string_view> reason_phrase(int status) {
  if (status < 0) return std::nullopt;
  return http_reason_phrase(static_cast<unsigned>(status));
}

std::string status_text(int status) {
  std::string out = std::to_string(status);
  out += ' ';
  out += reason_phrase(status).value_or("<unknown status code>");
  return out;
}

}  // namespace mirvel::net
