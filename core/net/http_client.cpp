/*
 * Implements the client over libcurl. Each call takes an easy/multi handle pair from the small
 * pool in Impl, configures it, and drives it on the calling thread with its own multi loop. The
 * callbacks on_header, on_body, on_progress and on_connected write into a Transfer on the stack.
 * That Transfer records the final head, the byte counts, the last activity and why the transfer
 * stopped, and the loop reads it for cancellation and read time-outs. Afterwards the pair returns
 * to the pool, and the Transfer decides whether a failure reads as a request error (no head yet)
 * or a body error; send and request_status are handlers over stream.
 */
#include "core/net/http_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "core/net/charset.h"
#include "core/net/url.h"

namespace mirvel::net {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

// libcurl hands over header lines with their line ending, so CR and LF are stripped at the end
// only.
std::string_view trim_header_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Characters allowed in a header name; a colon, a space or any byte outside this set makes
// check_header refuse the name.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header that would split into two lines could smuggle a second header or request.
Result<void> check_header(const Header& h) {
  bool name_ok = !h.name.empty();
  for (char c : h.name) name_ok = name_ok && is_token_char(c);
  // The explicit length 3 puts the NUL byte into the set; a string_view built from the literal
  // alone would end before it.
  bool value_ok = h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  if (!name_ok || !value_ok) return fail_message("invalid header `" + h.name + "`");
  return {};
}

std::once_flag g_global_once;
CURLcode g_global_result = CURLE_OK;

Result<void> global_init() {
  // call_once runs curl_global_init once per process, and the kept result makes every later create
  // report the same failure.
  std::call_once(g_global_once, [] { g_global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_global_result != CURLE_OK) {
    return fail_message(std::string("could not set up the HTTP client: ") +
                        curl_easy_strerror(g_global_result));
  }
  return {};
}

// One easy handle with the multi handle that drives it. The multi handle keeps the
// connection cache, so a pair that goes back to the pool keeps its connections for the
// next request of the same client.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Either pointer may still be null when take() failed halfway; the easy handle is cleaned up
  // before its multi handle.
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Loopback peers (the local speech server, test stand-ins) are never reached through a
// proxy from the environment, whatever no_proxy says.
std::string no_proxy_list() {
  std::string list = "127.0.0.1,localhost,::1";
  // The lowercase name is checked first, and only the first non-empty variable is added.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      // "*" (no proxy for any host) only works as the whole list.
      if (std::string_view(v) == "*") return "*";
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

// The state of one call, shared with libcurl's callbacks.
struct Transfer {
  const StreamHandler* handler = nullptr;
  const CallOptions* call = nullptr;
  bool follow = false;

  ResponseHead head;  // the response whose head is being read
  // Set only for the final head; on_body drops everything that arrives before it.
  bool head_delivered = false;
  bool stopped_by_receiver = false;
  bool cancelled = false;
  // Set by on_connected; the read time-out in stream is measured only after this.
  bool connected = false;
  std::uint64_t received = 0;
  // The Content-Length of the final head, passed to on_progress.
  std::optional<std::uint64_t> total;
  Clock::time_point last_activity = Clock::now();
  // The last counters seen by on_progress, so that a periodic call with unchanged counts does not
  // count as activity.
  curl_off_t last_up = 0;
  curl_off_t last_down = 0;

  // Relaxed ordering is enough, since only the flag itself is read.
  bool cancel_raised() const {
    return call->cancel != nullptr && call->cancel->load(std::memory_order_relaxed);
  }
};

int parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  std::size_t space = line.find(' ');
  // "HTTP/2 200": the space is at 6, the size 10 reaches 6 + 4, and the digits 2, 0, 0 give 200. A
  // malformed line gives 0, which on_header treats as an interim head.
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    char c = line[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Without following, every 3xx is final; 304 and a redirect with no Location are final as well.
bool is_followed_redirect(const Transfer& t) {
  return t.follow && t.head.status >= 300 && t.head.status < 400 && t.head.status != 304 &&
         find_header(t.head.headers, "location").has_value();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  t->last_activity = Clock::now();
  // Each status line (interim, redirect, final) starts a new head, so the headers of the previous
  // one are dropped.
  if (line.starts_with("HTTP/")) {
    t->head.status = parse_status_line(line);
    t->head.headers.clear();
    return len;
  }
  std::string_view content = trim_header_space(line);
  if (content.empty()) {
    // End of one response head. Interim (1xx) heads and redirects that libcurl follows are
    // not the answer; the receiver sees only the final head.
    if (t->head.status < 200 || is_followed_redirect(*t)) return len;
    t->head_delivered = true;
    t->total = t->head.content_length();
    if (t->handler->on_head && !t->handler->on_head(t->head)) {
      t->stopped_by_receiver = true;
      // Returning less than len makes libcurl abort; stopped_by_receiver lets stream name the
      // reason.
      return 0;
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->head.headers.empty()) {
    // An old-style folded continuation of the previous header.
    t->head.headers.back().value += ' ';
    t->head.headers.back().value += content;
    return len;
  }
  std::size_t colon = content.find(':');
  // Lines without a colon are ignored.
  if (colon == std::string_view::npos) return len;
  t->head.headers.push_back(Header{std::string(trim_header_space(content.substr(0, colon))),
                                   std::string(trim_header_space(content.substr(colon + 1)))});
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  t->last_activity = Clock::now();
  if (!t->head_delivered) return len;  // the body of a redirect that is being followed
  // Checked before each piece, so no data reaches the handler after the flag is seen raised.
  if (t->cancel_raised()) {
    t->cancelled = true;
    return 0;
  }
  t->received += len;
  if (t->handler->on_data && !t->handler->on_data(std::string_view(data, len))) {
    t->stopped_by_receiver = true;
    return 0;
  }
  // Progress is reported only after the receiver took the piece.
  if (t->call->on_progress) t->call->on_progress(t->received, t->total);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl calls this periodically even when idle, so activity is noted only when a counter
  // moved.
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = Clock::now();
  }
  if (t->cancel_raised()) {
    t->cancelled = true;
    // A non-zero return makes libcurl abort the transfer.
    return 1;
  }
  return 0;
}

// Called once the connection stands (new or reused), right before the request goes out:
// from here on the read time-out counts.
int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_activity = Clock::now();
  // Lets the request go out unchanged.
  return CURL_PREREQFUNC_OK;
}

std::string ms_text(milliseconds ms) {
  return std::to_string(ms.count()) + " ms";
}

// The reason of a failed exchange in words of our own: libcurl's texts carry timings and
// addresses that change from run to run.
std::string describe_failure(CURLcode rc, CURL* easy, const Transfer& t,
                             const ClientOptions& options, const char* errbuf) {
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  auto with_errno = [&](std::string text) {
    // The OS error text is added only when libcurl recorded an errno.
    if (os_errno != 0) text += ": " + std::string(std::strerror(static_cast<int>(os_errno)));
    return text;
  };
  auto library_text = [&]() {
    // The error buffer holds libcurl's detailed text for this transfer; without it, the generic
    // text of the code is used.
    return (errbuf != nullptr && errbuf[0] != '\0') ? std::string(errbuf)
                                                    : std::string(curl_easy_strerror(rc));
  };
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      // The connect time-out is blamed only when no connection stood and it was not longer than
      // the whole time-out. Connect 5000 ms with a timeout of 30000 ms gives "could not connect
      // within 5000 ms"; connect 60000 ms gives "timed out after 30000 ms".
      if (!t.connected && options.connect_timeout &&
          (!options.timeout || *options.connect_timeout <= *options.timeout)) {
        return "could not connect within " + ms_text(*options.connect_timeout);
      }
      if (options.timeout) return "timed out after " + ms_text(*options.timeout);
      return "timed out";
    case CURLE_COULDNT_CONNECT:
      return with_errno("could not connect");
    case CURLE_COULDNT_RESOLVE_HOST:
      return "could not resolve the host name";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "could not resolve the proxy name";
    case CURLE_GOT_NOTHING:
      return "the server closed the connection without answering";
    case CURLE_PARTIAL_FILE:
      return "the connection closed before the whole body arrived";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return with_errno("the connection broke");
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "the URL scheme is not http or https";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "TLS failure: " + library_text();
    default:
      return library_text();
  }
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    // The first match wins; later headers of the same name are not seen.
    if (equals_ascii_ci(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request Request::post(std::string url, std::string_view content_type, std::string body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back(Header{"Content-Type", std::string(content_type)});
  r.body = std::move(body);
  return r;
}

Request Request::post_json(std::string url, std::string json_text) {
  return post(std::move(url), "application/json", std::move(json_text));
}

Request Request::post_form(std::string url, MultipartForm form) {
  std::string content_type = form.content_type();
  // The content type is read before take_body consumes the form.
  return post(std::move(url), content_type, std::move(form).take_body());
}

Request& Request::add_header(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value)});
  return *this;
}

Request& Request::bearer_auth(std::string_view token) {
  return add_header("Authorization", "Bearer " + std::string(token));
}

Request& Request::range_from(std::uint64_t offset) {
  return add_header("Range", "bytes=" + std::to_string(offset) + "-");
}

std::string_view ResponseHead::content_type() const {
  return find_header(headers, "content-type").value_or(std::string_view());
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  auto v = find_header(headers, "content-length");
  // At most 19 digits, so n stays below 2^64; a sign, a space or any other non-digit gives none.
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

Result<std::string> Response::bytes() const {
  // body_error wins even though body holds what did arrive.
  if (body_error) return fail(*body_error);
  return body;
}

Result<std::string> Response::text() const {
  if (body_error) return fail(*body_error);
  return decode_text(body, content_type());
}

Result<json::Value> Response::json() const {
  if (body_error) return fail(Error::context("error decoding response body", *body_error));
  auto value = json::parse(body);
  if (!value) return fail(Error::context("error decoding response body", value.error()));
  return value;
}

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.size() < 8) return text;
  static constexpr std::string_view kMark = "[redacted]";
  // The search resumes right after the inserted mark: "abcdefghabcdefgh" becomes
  // "[redacted]abcdefgh", and the next search from 10 finds the second copy.
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kMark.size())) {
    text.replace(at, secret.size(), kMark);
  }
  return text;
}

bool is_cancelled(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->source()) {
    // Walks the whole cause chain; localized errors never count, even with the same text.
    if (!e->localized_key() && e->text() == kCancelledText) return true;
  }
  return false;
}

struct HttpClient::Impl {
  ClientOptions options;
  // The environment is read once, when the client is built; later changes are not seen.
  std::string no_proxy = no_proxy_list();
  std::mutex mutex;
  std::vector<std::unique_ptr<Handles>> idle;

  // The lock covers only the pool, so new pairs are made without blocking other calls; on failure
  // the half-built pair is freed by its destructor.
  Result<std::unique_ptr<Handles>> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handles>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    if (!h->multi || !h->easy) return fail_message("could not set up the HTTP client");
    return h;
  }

  void give_back(std::unique_ptr<Handles> h) {
    // The reset drops every option, including callback data and the error buffer that point into
    // the finished call's stack, but the multi handle keeps its connections.
    curl_easy_reset(h->easy);
    // Beyond four idle pairs, h is destroyed on return, closing its connections.
    std::lock_guard lock(mutex);
    // A few pairs cover the requests that overlap in practice; more would only hold
    // connections open.
    if (idle.size() < 4) idle.push_back(std::move(h));
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const {
  return impl_->options;
}

Result<std::shared_ptr<const HttpClient>> HttpClient::create(ClientOptions options) {
  RETURN_IF_ERROR(global_init());
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // Build one pair now, so that a client that exists can make requests.
  ASSIGN_OR_RETURN(auto first, impl->take());
  // A client always starts with one idle pair.
  impl->give_back(std::move(first));
  return std::shared_ptr<const HttpClient>(new HttpClient(std::move(impl)));
}

Result<void> HttpClient::stream(const Request& request, const StreamHandler& handler,
                                const CallOptions& call) const {
  ASSIGN_OR_RETURN(auto url, parse_url(request.url));
  // Headers are checked before any handle is taken.
  for (const auto& h : request.headers) RETURN_IF_ERROR(check_header(h));
  const std::string shown_url = redacted_url(request.url);
  auto request_error = [&](std::string reason) {
    return Error::context("request to " + shown_url + " failed", Error::message(std::move(reason)));
  };
  auto body_error = [&](std::string reason) {
    return Error::context("could not read the response body from " + shown_url,
                          Error::message(std::move(reason)));
  };

  ASSIGN_OR_RETURN(auto handles, impl_->take());
  CURL* easy = handles->easy;
  CURLM* multi = handles->multi;
  const ClientOptions& options = impl_->options;

  Transfer t;
  t.handler = &handler;
  t.call = &call;
  // A value of 0 or less follows no redirects, so every 3xx becomes the answer.
  t.follow = options.max_redirects > 0;

  // Stays valid until give_back resets the easy handle, which happens before this frame ends.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, url.text.c_str());
  // Keeps libcurl from using signals for its time-outs, since calls run on several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes as the first URL.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, impl_->no_proxy.c_str());
  // Through a proxy the tunnel's own "200 Connection established" must not pass for the
  // answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (t.follow) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  if (options.timeout) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout->count()));
  }
  if (options.connect_timeout) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout->count()));
  }

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else {
    // libcurl keeps this pointer, which stays valid because the request outlives the call.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The size is set explicitly so that a body with NUL bytes goes out whole; libcurl reads the
    // body from the request without copying it.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    // A POST without a body sends an empty one rather than waiting for data.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }

  struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, SlistFree> header_list;
  auto append = [&](const std::string& line) {
    // curl_slist_append returns the head of the list, which is the same pointer once the list
    // exists; releasing first keeps reset from freeing the list it just grew. On failure the old
    // list stays owned.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next) {
      header_list.release();
      header_list.reset(next);
    }
    return next != nullptr;
  };
  // No "Expect: 100-continue" pause before large uploads, and no form content type that
  // the caller did not ask for.
  bool ok = append("Expect:");
  // An empty "Content-Type:" removes the form content type that libcurl would add for a body.
  if (request.body && !find_header(request.headers, "content-type"))
    ok = ok && append("Content-Type:");
  for (const auto& h : request.headers) ok = ok && append(h.name + ": " + h.value);
  if (!ok) {
    // The pair is not yet added to the multi handle, so it goes straight back to the pool.
    impl_->give_back(std::move(handles));
    return fail(request_error("out of memory"));
  }
  // The list must live until the transfer ends; it is freed when this function returns, after
  // give_back.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);

  // Each round performs what is ready, ends on completion, cancellation or read time-out, and
  // otherwise waits at most 100 ms.
  curl_multi_add_handle(multi, easy);
  std::optional<CURLcode> result;
  bool read_timed_out = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // Only the DONE message of this easy handle sets the result.
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
      }
      // Finished with no DONE message, which counts as a receive error.
      if (!result) result = CURLE_RECV_ERROR;
      break;
    }
    // Checked every round, so a raised flag is seen within about the 100 ms wait.
    if (t.cancel_raised()) {
      t.cancelled = true;
      break;
    }
    auto wait = milliseconds(100);
    if (options.read_timeout && t.connected) {
      auto idle = std::chrono::duration_cast<milliseconds>(Clock::now() - t.last_activity);
      if (idle >= *options.read_timeout) {
        read_timed_out = true;
        break;
      }
      // The wait ends just past the read deadline: with a read time-out of 250 ms and 200 ms idle,
      // it is min(100, 51) = 51 ms.
      wait = std::min(wait, *options.read_timeout - idle + milliseconds(1));
    }
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  // When the loop broke early, removing the handle abandons the transfer.
  curl_multi_remove_handle(multi, easy);

  std::optional<std::string> reason;
  // Cancellation, read time-out and receiver stop come first, because each of them also leaves
  // libcurl with an error code of its own or none.
  if (t.cancelled) {
    reason = std::string(kCancelledText);
  } else if (read_timed_out) {
    reason = "no data received for " + ms_text(*options.read_timeout);
  } else if (t.stopped_by_receiver) {
    reason = "the receiver stopped the transfer";
  } else if (result && *result != CURLE_OK) {
    reason = describe_failure(*result, easy, t, options, errbuf);
  }
  bool head_seen = t.head_delivered;
  // Even a clean end without a final head fails.
  if (!reason && !head_seen) reason = "no response arrived";
  impl_->give_back(std::move(handles));
  // The wording depends on whether the head was delivered, not on the kind of failure.
  if (reason) return fail(head_seen ? body_error(*reason) : request_error(*reason));
  return {};
}

Result<Response> HttpClient::send(const Request& request, const CallOptions& call) const {
  Response response;
  bool head_seen = false;
  bool too_large = false;
  StreamHandler handler;
  handler.on_head = [&](const ResponseHead& head) {
    // Copies the head into the ResponseHead part of the response.
    static_cast<ResponseHead&>(response) = head;
    head_seen = true;
    return true;
  };
  handler.on_data = [&](std::string_view data) {
    // Checked before appending, so the body never exceeds max_body_bytes.
    if (response.body.size() + data.size() > call.max_body_bytes) {
      too_large = true;
      return false;
    }
    response.body.append(data);
    return true;
  };
  auto done = stream(request, handler, call);
  if (!done) {
    // Without a head, the call fails as a whole.
    if (!head_seen) return fail(std::move(done).error());
    // The size limit replaces stream's "the receiver stopped the transfer" with the actual reason.
    if (too_large) {
      response.body_error =
          Error::context("could not read the response body from " + redacted_url(request.url),
                         Error::message("the body is larger than " +
                                        std::to_string(call.max_body_bytes) + " bytes"));
    } else {
      response.body_error = std::move(done).error();
    }
  }
  return response;
}

Result<int> request_status(const HttpClient& client, const Request& request) {
  std::optional<int> status;
  StreamHandler handler;
  handler.on_head = [&](const ResponseHead& head) {
    status = head.status;
    // Returning false ends the transfer right after the head, and stream then fails; the status
    // still wins below.
    return false;
  };
  handler.on_data = [](std::string_view) { return false; };
  auto exchanged = client.stream(request, handler);
  if (status) return *status;
  if (!exchanged) return fail(std::move(exchanged).error());
  return fail_message("no reply from " + request.url);
}

}  // namespace mirvel::net
