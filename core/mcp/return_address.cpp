/*
 * Works on the authority and host of addresses and Host headers: it splits them, compares them
 * ignoring ASCII case, recognizes this computer's loopback names and finds hidden characters.
 * ascii_authority splits off the host with authority_host. It converts a non-ASCII host through
 * one shared ICU UTS #46 processor, falls back to percent-encoding when that fails, and
 * percent-encodes the rest after the host.
 */
#include "core/mcp/return_address.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/mcp/form.h"

namespace mirvel {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string percent_encode_non_ascii(std::string_view text) {
  std::string out;
  // The predicate keeps bytes below 0x80. Each byte of a multi-byte character is encoded on its
  // own, so "é" becomes two %XX escapes.
  append_percent_encoded(out, text, [](unsigned char c) { return c < 0x80; });
  return out;
}

struct CloseIdna {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The processing of UTS #46 that browsers apply to a host (nontransitional, with the
// bidirectional and joiner rules); none when ICU cannot make it. One instance serves every
// thread: ICU's UIDNA is immutable once opened.
const UIDNA* idna() {
  // A function-local static is initialised once, even across threads. A failed open stores null,
  // and every later call then gets null without trying again.
  static const std::unique_ptr<UIDNA, CloseIdna> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_FAILURE(status)) {
      if (opened != nullptr) uidna_close(opened);
      return std::unique_ptr<UIDNA, CloseIdna>();
    }
    return std::unique_ptr<UIDNA, CloseIdna>(opened);
  }();
  return instance.get();
}

// The host's IDNA ASCII form; none when it has no valid one.
std::optional<std::string> idna_ascii(std::string_view host) {
  const UIDNA* processing = idna();
  // The 1000-byte cap keeps the size cast in range. A result too long for the 1024-byte buffer
  // makes ICU report a failure status.
  if (processing == nullptr || host.size() > 1000) return std::nullopt;
  std::array<char, 1024> out{};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length =
      uidna_nameToASCII_UTF8(processing, host.data(), static_cast<std::int32_t>(host.size()),
                             out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
  // UTS #46 problems such as bidi, ContextJ or bad labels are reported in info.errors without
  // setting a failure status. Any of them means the host has no ASCII form.
  if (U_FAILURE(status) || info.errors != 0 || length <= 0) return std::nullopt;
  std::string ascii(out.data(), static_cast<std::size_t>(length));
  if (!is_ascii(ascii)) return std::nullopt;
  return ascii;
}

}  // namespace

std::string_view uri_authority(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  std::string_view rest = scheme == std::string_view::npos ? uri : uri.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?"));
}

std::string_view authority_host(std::string_view authority) {
  // A bracketed IPv6 host keeps its brackets, so "[::1]:80" gives "[::1]".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return authority;
    return authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Only A to Z are folded; all other bytes must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_loopback_host(std::string_view host) {
  // For example, "LOCALHOST.:8080" leaves ".:8080", then ":8080", and the digits make it true.
  // "localhost:" also passes, because an empty port has no non-digit. "localhost.example" leaves
  // "example" and fails.
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host.size() < name.size() || !ascii_iequals(host.substr(0, name.size()), name)) continue;
    std::string_view rest = host.substr(name.size());
    if (rest.starts_with('.')) rest.remove_prefix(1);
    if (rest.empty()) return true;
    if (!rest.starts_with(':')) continue;
    rest.remove_prefix(1);
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

bool hides_characters(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    // U8_NEXT yields a negative value for a malformed sequence, so bytes that are not UTF-8 count
    // as hiding. Cf covers marks such as right-to-left overrides and zero-width joiners.
    if (c < 0 || u_charType(c) == U_CONTROL_CHAR || u_charType(c) == U_FORMAT_CHAR) return true;
  }
  return false;
}

std::string ascii_authority(std::string_view authority) {
  if (is_ascii(authority)) return std::string(authority);
  const std::string_view host = authority_host(authority);
  // The rest is the ":port" part, or empty. When an opening "[" has no "]", the host is the whole
  // authority and the rest is empty.
  const std::string_view rest = authority.substr(host.size());
  std::string shown;
  if (is_ascii(host)) {
    shown = std::string(host);
  } else if (std::optional<std::string> ascii = idna_ascii(host)) {
    shown = std::move(*ascii);
  } else {
    // A host with no valid IDNA form is still shown readably, with each non-ASCII byte written as
    // an escape.
    shown = percent_encode_non_ascii(host);
  }
  return shown + percent_encode_non_ascii(rest);
}

}  // namespace mirvel
