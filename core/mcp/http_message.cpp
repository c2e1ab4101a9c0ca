/*
 * Holds the text pieces of HTTP/1.1 for the server: header lookup on a list whose names are
 * already lower-cased, reason phrases, parsing raw header lines into that list, and assembly of a
 * response head. Header values are written through strip_control_characters, so a CR or LF inside
 * a value cannot end its line early. Every head ends with content-length and "connection: close",
 * so each connection carries one response.
 */
#include "core/mcp/http_message.h"

#include <cctype>

#include "core/unicode.h"

namespace mirvel {

// The match is exact and case-sensitive, so callers must pass lower-case names, as header_list
// produced.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

HttpResponse empty_response(std::uint16_t status) {
  HttpResponse response;
  response.status = status;
  return response;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

HeaderList header_list(const std::vector<std::string_view>& lines) {
  HeaderList headers;
  for (std::string_view line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The name is trimmed before it is lower-cased, so " Host :" and "host" end up equal.
    std::string name(unicode::trim_white_space(line.substr(0, colon)));
    // Only ASCII letters matter: every name the server looks up is ASCII.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers.emplace_back(std::move(name),
                         std::string(unicode::trim_white_space(line.substr(colon + 1))));
  }
  return headers;
}

std::optional<std::string> check_mcp_protocol_version(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    // Returns the first value exactly as sent; no version is compared here.
    if (name == "mcp-protocol-version") return value;
  }
  return std::nullopt;
}

std::string strip_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL are single bytes in UTF-8, so they are dropped one byte at a time.
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string response_head(const HttpResponse& response) {
  std::string head = "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += reason_phrase(response.status);
  head += "\r\n";
  // With an empty body, no content-type line is written, but "content-length: 0" still is.
  if (!response.body.empty()) {
    head += "content-type: ";
    head += response.content_type;
    head += "\r\n";
  }
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += strip_control_characters(value);
    head += "\r\n";
  }
  head += "content-length: ";
  head += std::to_string(response.body.size());
  head += "\r\nconnection: close\r\n\r\n";
  return head;
}

}  // namespace mirvel
