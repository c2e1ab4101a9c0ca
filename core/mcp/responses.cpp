/*
 * Builds the HttpResponse values that the sign-in handlers return. json_response sets the JSON
 * body and the "no-store" header, and oauth_error_response goes through it. error_redirect uses
 * append_query to build the target and redirect_response to send it. html_page_response and
 * waiting_page share one private page builder, which HTML-escapes every text it inserts and adds
 * headers that stop framing and loading of anything else.
 */
#include "core/mcp/responses.h"

#include "core/mcp/form.h"

namespace mirvel {

namespace {

// An indent of -1 gives compact output, and ensure_ascii false keeps non-ASCII text as UTF-8. The
// replace handler writes U+FFFD for bytes that are not UTF-8 instead of throwing.
std::string compact(const SortedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// These are the bytes append_query leaves as they are; every other byte of a value is
// percent-encoded.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

HttpResponse text_response(std::uint16_t status, std::string_view message) {
  HttpResponse response;
  response.status = status;
  response.content_type = kTextPlain;
  response.body = std::string(message);
  return response;
}

HttpResponse json_response(std::uint16_t status, const SortedJson& value) {
  HttpResponse response;
  response.status = status;
  response.content_type = kApplicationJson;
  response.headers.emplace_back("cache-control", "no-store");
  response.body = compact(value);
  return response;
}

HttpResponse oauth_error_response(const OAuthError& error) {
  SortedJson body = SortedJson::object();
  body["error"] = error.error;
  body["error_description"] = error.error_description;
  // Only "server_error" gives 500. Every other code, unknown ones among them, gives 400.
  return json_response(error.error == "server_error" ? 500 : 400, body);
}

HttpResponse method_not_allowed(std::string_view allowed) {
  HttpResponse response;
  response.status = 405;
  response.headers.emplace_back("allow", std::string(allowed));
  return response;
}

HttpResponse redirect_response(std::string_view target) {
  HttpResponse response;
  response.status = 302;
  response.headers.emplace_back("location", std::string(target));
  response.headers.emplace_back("cache-control", "no-store");
  return response;
}

// Both quote characters are escaped, so the result can sit in a quoted attribute as well as in
// text. For example, `a<b"` becomes `a&lt;b&quot;`.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

// The sign-in page: the message and, when given, the code to compare with Mirvel's window.
HttpResponse sign_in_page(std::uint16_t status, std::string_view message,
                          const std::optional<std::string>& refresh, std::string_view code) {
  std::string page = R"(<!doctype html><html lang="en"><head><meta charset="utf-8">)";
  if (refresh) {
    // The address goes inside a double-quoted attribute. "/x?a=1&b=2" is written as
    // "/x?a=1&amp;b=2", and the browser reads it back as the original.
    page += R"(<meta http-equiv="refresh" content="2;url=)";
    page += html_escape(*refresh);
    page += R"(">)";
  }
  page +=
      R"(<meta name="viewport" content="width=device-width, initial-scale=1"><title>Mirvel</title>)"
      R"(<style>body{font:16px/1.5 system-ui,sans-serif;max-width:28rem;margin:18vh auto;)"
      R"(padding:0 1rem;text-align:center}#code{font:700 2rem/1.2 ui-monospace,monospace;)"
      R"(letter-spacing:.25em}</style></head><body><h1>Mirvel</h1><p>)";
  page += html_escape(message);
  page += "</p>";
  // html_page_response passes an empty code, so its pages have no code paragraph.
  if (!code.empty()) {
    page += "<p>";
    page += html_escape(kWaitingCodeMessage);
    page += R"(</p><p id="code">)";
    page += html_escape(code);
    page += "</p>";
  }
  page += "</body></html>";

  HttpResponse response;
  response.status = status;
  response.content_type = kTextHtml;
  response.headers.emplace_back("cache-control", "no-store");
  // "default-src 'none'" blocks scripts, images and fetches. The inline style is allowed only for
  // the page's own <style> block. Framing is refused by both this header and x-frame-options.
  response.headers.emplace_back(
      "content-security-policy",
      "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  response.headers.emplace_back("x-frame-options", "DENY");
  response.headers.emplace_back("referrer-policy", "no-referrer");
  response.body = std::move(page);
  return response;
}

}  // namespace

HttpResponse html_page_response(std::uint16_t status, std::string_view message,
                                const std::optional<std::string>& refresh) {
  return sign_in_page(status, message, refresh, {});
}

std::string append_query(
    std::string_view address,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& parameters) {
  std::string out(address);
  for (const auto& [name, value] : parameters) {
    if (!value) continue;
    out.push_back(out.find('?') == std::string::npos ? '?' : '&');
    out += name;
    out.push_back('=');
    append_percent_encoded(out, *value, unreserved);
  }
  return out;
}

HttpResponse error_redirect(std::string_view return_address,
                            const std::optional<std::string>& state, std::string_view error) {
  // An absent state is left out. A present but empty state still gives "state=".
  return redirect_response(
      append_query(return_address, {{"error", std::string(error)}, {"state", state}}));
}

HttpResponse waiting_page(std::string_view id, std::string_view code) {
  // The id is inserted as given, and sign_in_page only HTML-escapes it inside the refresh
  // attribute.
  return sign_in_page(200, kWaitingMessage, "/authorize/wait?id=" + std::string(id), code);
}

}  // namespace mirvel
