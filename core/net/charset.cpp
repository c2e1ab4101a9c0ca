/*
 * Finds the charset parameter of a Content-Type value and turns reply bytes into UTF-8 text with
 * ICU. decode_text asks content_type_charset for the name. Bytes that are already valid UTF-8,
 * under a UTF-8 or absent charset, are returned as they are. Otherwise decode_with runs an ICU
 * converter for the named charset, and when that fails it decodes the bytes as UTF-8 with
 * substitutes.
 */
#include "core/net/charset.h"

#include <memory>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include "core/unicode.h"

namespace mirvel::net {

namespace {

bool is_token_space(char c) {
  return c == ' ' || c == '\t';
}

// Strips only spaces and tabs from both ends.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && is_token_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_token_space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only ASCII A-Z, so "UTF-8" equals "utf-8" while all other bytes must match exactly; texts
// of different lengths never match.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Decodes through ICU; an empty result on a converter failure tells the caller to fall
// back to UTF-8.
std::optional<std::string> decode_with(const char* charset, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(charset, &status));
  if (U_FAILURE(status) || !conv) return std::nullopt;
  // Every byte gives at most two UTF-16 units; substitutes replace what does not decode.
  std::vector<UChar> wide(bytes.size() * 2 + 1);
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()),
                            bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Each UTF-16 unit becomes at most three UTF-8 bytes (a surrogate pair of two units becomes
  // four), so n times three always fits.
  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), n, 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::optional<std::string> content_type_charset(std::string_view content_type) {
  // Parameters follow the media type, each after a ";".
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_spaces(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos &&
        equals_ascii_ci(trim_spaces(param.substr(0, eq)), "charset")) {
      std::string_view value = trim_spaces(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // An empty value such as charset="" counts as none, which decode_text then reads as UTF-8.
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    // Moves semi to the next ";" of the whole text: in "text/html; a=b; charset=x", semi 9 and
    // next 4 give 14.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return std::nullopt;
}

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  auto charset = content_type_charset(content_type);
  bool utf8 = !charset || equals_ascii_ci(*charset, "utf-8") || equals_ascii_ci(*charset, "utf8");
  if (utf8 && unicode::is_valid_utf8(bytes)) return std::string(bytes);
  // Keeps the UTF-16 buffer of decode_with, twice the byte count plus one, within int32_t.
  if (bytes.size() > 0x3FFFFFFF) return {};  // beyond what one ICU call takes; never a reply
  if (!utf8) {
    // A name that ICU does not know, or a failed conversion, falls through to decoding as UTF-8.
    if (auto text = decode_with(charset->c_str(), bytes)) return *text;
  }
  return decode_with("UTF-8", bytes).value_or(std::string());
}

}  // namespace mirvel::net
