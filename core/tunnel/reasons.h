// The tunnel's states as the pages and the log see them: short reasons for the service's
// error texts, in the language of the reader, and the status record of a state.
#pragma once

#include <string>
#include <string_view>

#include "core/i18n.h"
#include "core/status.h"
#include "core/tunnel/tunnel.h"

namespace mirvel {

// A detail shown in a reason is at most this many characters long.
inline constexpr std::size_t kTunnelDetailLimit = 200;

// Whether the service rejected the authtoken: the text contains "err_ngrok_105",
// "err_ngrok_106", "err_ngrok_107" or "authentication failed", in any letter case.
bool is_tunnel_auth_error(std::string_view text);

// The detail of an error text: its first line that is neither blank nor an "rpc error"
// line, trimmed, cut to 200 characters; "unknown error" when there is none.
std::string tunnel_error_text(std::string_view text);

// The reason for an error text in the language: the first matching row of authtoken
// rejected, address in use, too many sessions, plan limit (with the detail), offline,
// anything else (with the detail).
std::string tunnel_error_key(std::string_view text, Language language);

// The record of a state for the pages, the reason in the language. A start that failed for
// want of Node.js names the Debian package to install.
TunnelStatus tunnel_status_view(const TunnelState& state, Language language);

// Whether a newly reported public address differs from the stored one: never for an empty
// stored one, and trailing "/" characters do not count.
bool url_changed(std::string_view stored, std::string_view fresh);

}  // namespace mirvel
