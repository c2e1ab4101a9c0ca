/*
 * Turns raw ngrok tunnel errors into short localized status texts. Error text is lower-cased and
 * matched against known codes and phrases in a fixed order, and only the limit and unknown cases
 * attach a detail line taken from the error. tunnel_status_view maps each tunnel state to its
 * status, and url_changed compares stored and fresh URLs without their trailing slashes.
 */
#include "core/tunnel/reasons.h"

#include <array>
#include <type_traits>

#include "core/unicode.h"

namespace mirvel {
namespace {

// The needles are matched as plain substrings, so the caller must pass lower-cased text and
// lower-case needles.
bool contains_any(std::string_view lower, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (lower.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// The first `limit` characters (code points) of UTF-8 text; a byte that starts no
// character counts with the one before it.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // A continuation byte neither counts nor ends the cut, so the cut never falls inside a
    // character.
    if ((byte & 0xC0) == 0x80) continue;
    if (count == limit) return text.substr(0, at);
    ++count;
  }
  return text;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

// The text is lower-cased first, so "ERR_NGROK_105" matches as well.
bool is_tunnel_auth_error(std::string_view text) {
  return contains_any(unicode::lower_case(text),
                      {"err_ngrok_105", "err_ngrok_106", "err_ngrok_107", "authentication failed"});
}

// Picks the first line that is not blank after trimming and does not start with "rpc error",
// ignoring case. For "rpc error: code = X\n  ERR_NGROK_105 bad token\r\n" it gives "ERR_NGROK_105
// bad token", cut to kTunnelDetailLimit characters.
std::string tunnel_error_text(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    line = unicode::trim_white_space(line);
    if (!line.empty() && unicode::lower_case(line).rfind("rpc error", 0) != 0) {
      return std::string(first_characters(line, kTunnelDetailLimit));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "unknown error";
}

std::string tunnel_error_key(std::string_view text, Language language) {
  const std::string lower = unicode::lower_case(text);
  auto with_detail = [&](std::string_view key) {
    return translate_with_args(language, key, {{"detail", tunnel_error_text(text)}});
  };
  // The checks run in this order and the first match wins. Text naming both "err_ngrok_108" and
  // "limit", for instance, gives the sessions text, not the limit one.
  if (is_tunnel_auth_error(text)) return translate(language, "tunnel.err.authtoken");
  if (contains_any(lower, {"err_ngrok_334", "is already online"})) {
    return translate(language, "tunnel.err.in_use");
  }
  if (contains_any(lower, {"err_ngrok_108"})) return translate(language, "tunnel.err.sessions");
  if (contains_any(lower, {"bandwidth", "limit", "exceeded", "quota"})) {
    return with_detail("tunnel.err.limit");
  }
  if (contains_any(lower, {"tcp connection", "tls handshake", "dns", "timed out", "os error",
                           "connection reset", "closed by ngrok"})) {
    return translate(language, "tunnel.err.offline");
  }
  return with_detail("tunnel.err.unknown");
}

TunnelStatus tunnel_status_view(const TunnelState& state, Language language) {
  return std::visit(
      [language](const auto& s) -> TunnelStatus {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, TunnelConnecting>) {
          return TunnelStatus::connecting();
        } else if constexpr (std::is_same_v<S, TunnelOnline>) {
          return TunnelStatus::online(s.url);
        } else if constexpr (std::is_same_v<S, TunnelFailed>) {
          return TunnelStatus::failed(tunnel_error_key(s.error, language), s.retrying);
        } else if (s.detail == platform::kNodeNotFoundText) {
          return TunnelStatus::failed(translate(language, "tunnel.err.no_node"), s.retrying);
        } else {
          return TunnelStatus::failed(
              translate_with_args(language, "tunnel.err.start", {{"detail", s.detail}}),
              s.retrying);
        }
      },
      state);
}

bool url_changed(std::string_view stored, std::string_view fresh) {
  if (stored.empty()) return false;
  return without_trailing_slashes(stored) != without_trailing_slashes(fresh);
}

}  // namespace mirvel
