#include "core/net/url.h"

#include <memory>

#include <curl/curl.h>

namespace mirvel::net {

namespace {

struct UrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  CurlText t;
  if (curl_url_get(u, which, &t.p, flags) != CURLUE_OK || t.p == nullptr) return {};
  return t.p;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlCloser> u(curl_url());
  if (!u) return fail_message("invalid URL: out of memory");
  std::string owned(text);
  // A NUL byte would cut the text short without the parser noticing.
  if (owned.find('\0') != std::string::npos) return fail_message("invalid URL: Bad URL");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0);
  if (rc != CURLUE_OK) return fail_message(std::string("invalid URL: ") + curl_url_strerror(rc));
  Url url;
  url.scheme = part(u.get(), CURLUPART_SCHEME);
  if (url.scheme != "http" && url.scheme != "https") {
    return fail_message("invalid URL: the scheme is not http or https");
  }
  url.host = part(u.get(), CURLUPART_HOST);
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  if (url.host.empty()) return fail_message("invalid URL: No host part in the URL");
  std::string port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  url.port = static_cast<std::uint16_t>(port.empty() ? 0 : std::stoul(port));
  url.explicit_port = !part(u.get(), CURLUPART_PORT).empty();
  url.path = part(u.get(), CURLUPART_PATH);
  if (url.path.empty()) url.path = "/";
  url.query = part(u.get(), CURLUPART_QUERY);
  url.text = part(u.get(), CURLUPART_URL);
  return url;
}

std::string redacted_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return "(invalid URL)";
  std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  std::string port = url->explicit_port ? ":" + std::to_string(url->port) : "";
  return url->scheme + "://" + host + port + url->path;
}

}  // namespace mirvel::net
