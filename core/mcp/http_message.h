// One HTTP/1.1 request as the AI-client server reads it, one response as it writes it,
// and the small pieces of their text form: the header list, the status line's reason
// phrase and the head of a response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvel {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // the first word of the request line, case kept
  std::string target;  // the second word
  std::string path;    // the target up to its first "?"; never percent-decoded
  std::string query;   // the target after its first "?"; empty when there is none
  HeaderList headers;  // names trimmed and lower-cased, values trimmed; arrival order
  std::string body;    // bytes; empty when too large
  bool body_too_large = false;

  // The value of the first header with this (lower-case) name, or null.
  const std::string* header(std::string_view name) const;
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";
inline constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

struct HttpResponse {
  std::uint16_t status = 200;
  std::string_view content_type = kTextPlain;  // written only when the body is not empty
  HeaderList headers;                          // names are fixed lower-case texts
  std::string body;
};

// A response with this status, no header and an empty body.
HttpResponse empty_response(std::uint16_t status);

// "OK", "Not Found", ...; "Error" for a status without its own phrase.
std::string_view reason_phrase(std::uint16_t status);

// The header lines of a head (everything after the request line), each split at its first
// ":" into a trimmed, lower-cased name and a trimmed value; lines without ":" are skipped.
HeaderList header_list(const std::vector<std::string_view>& lines);

// The first "mcp-protocol-version" header's value, or none.
std::optional<std::string> check_mcp_protocol_version(const HeaderList& headers);

// The head of a response: status line, content-type (only with a body), the response's
// headers with control characters removed from their values, content-length and
// "connection: close", then the empty line.
std::string response_head(const HttpResponse& response);

// The text without the characters below U+0020, U+007F and U+0080 to U+009F.
std::string strip_control_characters(std::string_view text);

}  // namespace mirvel
