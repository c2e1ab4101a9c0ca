// The responses of the authorization server and of the AI-client endpoint: plain text,
// JSON, OAuth errors, 405, redirects (with parameters appended to a return address) and
// the small HTML page a browser shows during a sign-in. Handlers build an HttpResponse
// with these and the server writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mcp/http_message.h"

namespace mirvel {

// The JSON objects of the authorization server keep their keys in ascending byte order.
using SortedJson = nlohmann::json;

// An OAuth error: a short code ("invalid_request") and an English sentence.
struct OAuthError {
  std::string error;
  std::string error_description;
};

// The status with "text/plain; charset=utf-8", no header, the message as body.
HttpResponse text_response(std::uint16_t status, std::string_view message);
// The status with "application/json", "cache-control: no-store", the value as compact JSON
// (text that is not UTF-8 written with U+FFFD).
HttpResponse json_response(std::uint16_t status, const SortedJson& value);
// 500 for "server_error", else 400; {"error":...,"error_description":...} as json_response.
HttpResponse oauth_error_response(const OAuthError& error);
// 405 with the header "allow" and an empty body.
HttpResponse method_not_allowed(std::string_view allowed);
// 302 with "location" and "cache-control: no-store", empty body.
HttpResponse redirect_response(std::string_view target);
// The sign-in page with its message (HTML-escaped) and, when given, a refresh after 2 s to
// the address (escaped as an attribute value); the headers forbid framing, scripts and
// loading anything else.
HttpResponse html_page_response(std::uint16_t status, std::string_view message,
                                const std::optional<std::string>& refresh);
// A redirect to the return address with `error` = the code and `state` when present.
HttpResponse error_redirect(std::string_view return_address,
                            const std::optional<std::string>& state, std::string_view error);
// The waiting page of a sign-in: 200, refreshing to "/authorize/wait?id=" + id, with the
// sign-in's comparison code under kWaitingCodeMessage (in the element with id "code").
HttpResponse waiting_page(std::string_view id, std::string_view code);

inline constexpr std::string_view kWaitingMessage =
    "Open Mirvel on your PC and press Allow. This page continues by itself.";
inline constexpr std::string_view kWaitingCodeMessage = "Allow only if Mirvel shows the same code:";

// The address with each present parameter appended ("?" before the first when the address
// has no "?" yet, "&" otherwise), values percent-encoded but for letters, digits and
// "-._~"; absent values are skipped entirely.
std::string append_query(
    std::string_view address,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& parameters);

// The text with "&", "<", ">", '"' and "'" written as character references.
std::string html_escape(std::string_view text);

}  // namespace mirvel
