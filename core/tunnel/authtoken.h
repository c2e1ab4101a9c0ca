// The form an ngrok authtoken must have before Mirvel stores it. Only the form is checked
// here; whether the service accepts the token shows when the tunnel connects.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace mirvel {

// The shortest authtoken accepted, in bytes.
inline constexpr std::size_t kNgrokAuthtokenMinBytes = 20;

// The token as it is stored: the input without white space at either end. It must have at
// least 20 bytes and no white space or control character (U+0000 to U+001F, U+007F to
// U+009F) inside; otherwise the localized error "err.ngrok.not_a_token".
Result<std::string> checked_ngrok_authtoken(std::string_view input);

}  // namespace mirvel
