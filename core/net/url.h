// Absolute http and https URLs: checking them, their parts, and a form fit for messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mirvel::net {

struct Url {
  std::string scheme;      // "http" or "https", lower case
  std::string host;        // as written, without brackets for IPv6
  std::uint16_t port = 0;  // the explicit port, else the scheme's default
  bool explicit_port = false;
  std::string path;   // "/" at least
  std::string query;  // without "?"; empty when there is none
  std::string text;   // the whole URL in its normalised form
};

// Parses an absolute http or https URL. Anything else fails with "invalid URL: " and the
// parser's reason ("invalid URL: Bad scheme"); the URL itself is not repeated, since a URL
// may carry a token.
Result<Url> parse_url(std::string_view text);

// The URL for messages and log lines: scheme, host, port and path only, so that user
// information, query strings and fragments (which may carry secrets) never show.
// "(invalid URL)" when the text does not parse.
std::string redacted_url(std::string_view text);

}  // namespace mirvel::net
