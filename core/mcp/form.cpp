/*
 * Decodes request text for the server. utf8_lossy checks UTF-8 one sequence at a time and replaces
 * each bad subsequence. form_decode turns plus signs and percent escapes into bytes and then
 * passes them through utf8_lossy. query_pairs splits on "&" and "=" and decodes each side.
 * cookie_values returns views into the caller's text, so its results live only as long as that
 * text. append_percent_encoded goes the other way and escapes each byte that the caller's
 * predicate rejects.
 */
#include "core/mcp/form.h"

#include <cstdint>

namespace mirvel {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Returns -1 for any non-digit, so callers can test both characters of an escape before decoding
// them.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Reads bytes as unsigned so the lead-byte comparisons work whatever the signedness of char.
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < n) {
    const std::uint8_t lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must lie in; the ranges
    // exclude overlong forms, surrogates and code points above U+10FFFF.
    std::size_t length = 0;
    // Any continuation byte is allowed by default; the lead bytes E0, ED, F0 and F4 narrow this
    // range below.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Lead bytes 80..C1 and F5..FF start no sequence, so each becomes its own replacement.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = i + 1;
    bool ok = k < n && at(k) >= low && at(k) <= high;
    if (ok) {
      ++k;
      while (k < i + length) {
        // After the second byte, every remaining byte must be a continuation byte in 80..BF.
        if (k >= n || at(k) < 0x80 || at(k) > 0xBF) {
          ok = false;
          break;
        }
        ++k;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      // The valid prefix read so far is one maximal subpart: one replacement for it.
      out += kReplacement;
      // k is the byte that broke the sequence, so that byte is read again as a possible lead. For
      // E2 82 41, E2 82 gives one replacement and 41 then gives "A". For E0 80, 80 is below the
      // narrowed low bound A0, so E0 gives a replacement and 80 gives another.
      i = k;
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      // The decoded byte can be anything; for example, a lone %FF is replaced later by utf8_lossy.
      bytes.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(bytes);
}

QueryPairs query_pairs(std::string_view text) {
  QueryPairs pairs;
  std::size_t start = 0;
  // The test is <= so the piece after the last "&" is still visited. "a=1&&b" gives (a,1) and
  // (b,""), and empty text gives no pairs.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(form_decode(piece), std::string());
      } else {
        pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

const std::string* first_pair(const QueryPairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs) {
    // The pointer points into pairs and is valid only while that vector is unchanged.
    if (n == name) return &v;
  }
  return nullptr;
}

namespace {

std::string_view trim_spaces_and_tabs(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::vector<std::string_view> cookie_values(std::string_view text, std::string_view name) {
  std::vector<std::string_view> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trim_spaces_and_tabs(text.substr(start, end - start));
    const std::size_t eq = piece.find('=');
    // Names are compared after trimming, with case kept.
    if (eq != std::string_view::npos && trim_spaces_and_tabs(piece.substr(0, eq)) == name) {
      std::string_view value = trim_spaces_and_tabs(piece.substr(eq + 1));
      // The size test keeps a lone double quote as the value instead of stripping it.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      values.push_back(value);
    }
    start = end + 1;
  }
  return values;
}

void append_percent_encoded(std::string& out, std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high and low nibbles index kHex, so byte 0x2F becomes %2F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace mirvel
