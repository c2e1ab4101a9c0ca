#include "core/tunnel/authtoken.h"

#include "core/unicode.h"

namespace mirvel {
namespace {

// A C0 control, DEL, or a C1 control (U+0080 to U+009F, written 0xC2 0x80..0x9F).
bool has_control_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && at + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[at + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> checked_ngrok_authtoken(std::string_view input) {
  const std::string_view token = unicode::trim_white_space(input);
  // Trimmed text of at least one byte is one run exactly when no white space is inside.
  if (token.size() < kNgrokAuthtokenMinBytes || unicode::split_white_space(token).size() != 1 ||
      has_control_character(token)) {
    return fail(Error::localized("err.ngrok.not_a_token"));
  }
  return std::string(token);
}

}  // namespace mirvel
