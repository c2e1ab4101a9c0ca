/*
 * Serves a scripted HTTP/1.1 fake on the loopback address, with one accept thread and one thread
 * for each connection. Each connection thread parses requests off its socket with read_request,
 * which undoes chunked coding and parses multipart bodies. It sends "/_fake/" paths to control and
 * records every other request. It answers with the first queued Reply whose path fits, or with
 * contract_reply when none fits. mutex_ guards the recorded requests, the reply queue, the flags
 * and the connection list, and changed_ wakes waiters on each new request and on stop. start must
 * run before stop can do anything beyond setting stopping_.
 */
#include "fake_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

namespace mirvel::fake {

namespace {

// Limits on what one request may make the server buffer: 64 KiB of head and 256 MiB of body,
// whether the body is sent with Content-Length or as chunks.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 256u << 20;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares ASCII letters without regard to case, so "Content-Length" equals "content-length".
// Strings of different lengths never match.
bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips spaces and tabs from both ends, and also a trailing carriage return, which a header line
// split on bare newlines would keep.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Gives the value of the first header whose name matches without regard to case; any later
// duplicates are ignored.
std::optional<std::string> find_in(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equals_ci(k, name)) return v;
  }
  return std::nullopt;
}

// Parameters of a header value such as `form-data; name="file"; filename="a.wav"`.
std::optional<std::string> header_param(std::string_view value, std::string_view param) {
  // Walks the value one ';' at a time and compares the keys exactly, without regard to case. For
  // `form-data; name="file"; filename="a.wav"`, asking for "name" gives "file", because the key
  // "filename" does not equal "name", and asking for "filename" gives "a.wav". It returns none if
  // the parameter is missing or a segment has no '='.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(value.substr(i, eq - i));
    std::size_t j = eq + 1;
    std::string v;
    // A quoted value runs to the next unescaped quote, and a backslash keeps the character after
    // it, so `\"` adds a quote to the value. An unquoted value runs to the next ';' and is
    // trimmed.
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j++];
      }
      ++j;  // closing quote
    } else {
      while (j < value.size() && value[j] != ';') v += value[j++];
      v = std::string(trim(v));
    }
    if (equals_ci(key, param)) return v;
    i = value.find(';', j);
  }
  return std::nullopt;
}

// Used only when the Reply sets no reason phrase; any code not listed here gets "Status".
std::string_view standard_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Loops because send may write only part of the data. MSG_NOSIGNAL makes a closed peer give an
// error instead of SIGPIPE. It returns false on any error other than EINTR or on a zero-byte send.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes into the buffer; false at the end of the stream or on an error.
bool read_more(int fd, std::string& buffer) {
  char chunk[16384];
  for (;;) {
    // Returns after the first successful recv, so each call adds at most 16384 bytes. EINTR
    // retries, and zero (peer closed) or an error gives false.
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f');
}

// One request off the connection; none when the peer closed or sent something unusable.
std::optional<RecordedRequest> read_request(int fd, std::string& buffer) {
  std::size_t head_end;
  // The buffer may already hold bytes left from the previous request on this connection. The size
  // check runs before each read, so the head can grow past 64 KiB by up to one chunk before the
  // request is dropped.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHead || !read_more(fd, buffer)) return std::nullopt;
  }
  std::string_view head(buffer.data(), head_end);
  RecordedRequest r;
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // The target lies between the first and the last space. "GET /a?b=1 HTTP/1.1" gives method
  // "GET", target "/a?b=1" and path "/a". A line with only one space makes s1 equal s2 and is
  // rejected.
  std::size_t s1 = request_line.find(' ');
  std::size_t s2 = request_line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return std::nullopt;
  r.method = std::string(request_line.substr(0, s1));
  r.target = std::string(request_line.substr(s1 + 1, s2 - s1 - 1));
  r.path = r.target.substr(0, r.target.find('?'));
  // Header lines start after the request line's CRLF. Lines without a colon are dropped, and names
  // keep their case and order.
  std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
    }
    at = end + 2;
  }
  // Removes only the head and its blank line. Any body bytes already received stay at the front of
  // the buffer for the body readers below.
  buffer.erase(0, head_end + 4);
  // Clients that wait for a go-ahead before a large body get it at once.
  auto expect = find_in(r.headers, "expect");
  if (expect && equals_ci(*expect, "100-continue") &&
      !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return std::nullopt;
  }

  auto encoding = find_in(r.headers, "transfer-encoding");
  // For a chunked body, each chunk size line is read as hex and the chunk data is appended to
  // r.body. A zero size ends the body, after which the trailer lines are skipped up to the empty
  // line.
  if (encoding && equals_ci(*encoding, "chunked")) {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer.find("\r\n")) == std::string::npos) {
        if (!read_more(fd, buffer)) return std::nullopt;
      }
      std::size_t size = 0;
      std::size_t i = 0;
      // Hex digits are read up to the first non-hex character, so "1a;ext\r\n" gives 26 and the
      // extension is ignored. The size is checked against kMaxBody after each digit, so a long run
      // of digits cannot overflow.
      for (; i < eol && is_hex(buffer[i]); ++i) {
        char c = lower(buffer[i]);
        size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (size > kMaxBody) return std::nullopt;
      }
      // A size line that does not start with a hex digit makes the whole request unusable.
      if (i == 0) return std::nullopt;
      buffer.erase(0, eol + 2);
      if (size == 0) {
        // Trailers, if any, end with an empty line.
        for (;;) {
          std::size_t end;
          while ((end = buffer.find("\r\n")) == std::string::npos) {
            if (!read_more(fd, buffer)) return std::nullopt;
          }
          buffer.erase(0, end + 2);
          if (end == 0) break;
        }
        break;
      }
      // Waits for the chunk data plus the CRLF that follows it. The data goes into the body and
      // both are erased from the buffer.
      while (buffer.size() < size + 2) {
        if (!read_more(fd, buffer)) return std::nullopt;
      }
      r.body.append(buffer, 0, size);
      buffer.erase(0, size + 2);
    }
  } else if (auto length = find_in(r.headers, "content-length")) {
    // The value must be all decimal digits; "12" gives 12, and a sign, a space or anything past
    // 256 MiB drops the request. With neither Content-Length nor chunked coding, the body stays
    // empty.
    std::size_t n = 0;
    for (char c : *length) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::size_t>(c - '0');
      if (n > kMaxBody) return std::nullopt;
    }
    // Any bytes past n stay in the buffer as the start of the next request.
    while (buffer.size() < n) {
      if (!read_more(fd, buffer)) return std::nullopt;
    }
    r.body = buffer.substr(0, n);
    buffer.erase(0, n);
  }

  // Compares only the first 19 characters, the length of "multipart/form-data", so a type with a
  // boundary parameter still matches. If the parse fails, multipart stays true, the parts are
  // emptied and the reason is kept.
  auto type = find_in(r.headers, "content-type");
  if (type && equals_ci(std::string_view(*type).substr(0, std::min<std::size_t>(type->size(), 19)),
                        "multipart/form-data")) {
    r.multipart = true;
    if (!parse_multipart(*type, r.body, r.parts, r.multipart_error)) r.parts.clear();
  }
  return r;
}

// Needs "Bearer " with that exact case plus at least one more character; the key itself is not
// checked.
bool has_bearer(const RecordedRequest& r) {
  auto auth = r.header("authorization");
  return auth && auth->size() > 7 && auth->compare(0, 7, "Bearer ") == 0;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

nlohmann::ordered_json request_json(const RecordedRequest& r) {
  // nlohmann's dump throws on invalid UTF-8, so a body that is binary (audio, say) is left out of
  // the JSON while its size is still reported.
  auto valid_utf8 = [](const std::string& s) {
    try {
      (void)nlohmann::json(s).dump();
      return true;
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  };
  nlohmann::ordered_json j;
  j["method"] = r.method;
  j["target"] = r.target;
  j["path"] = r.path;
  j["headers"] = nlohmann::ordered_json::array();
  // Each header becomes a two-element array of name and value, in the order sent, so duplicates
  // survive.
  for (const auto& [k, v] : r.headers) j["headers"].push_back({k, v});
  if (valid_utf8(r.body)) j["body"] = r.body;
  j["body_size"] = r.body.size();
  if (r.multipart) {
    j["parts"] = nlohmann::ordered_json::array();
    for (const auto& p : r.parts) {
      nlohmann::ordered_json part;
      part["name"] = p.name;
      part["file_name"] = p.file_name ? nlohmann::ordered_json(*p.file_name) : nullptr;
      part["content_type"] = p.content_type ? nlohmann::ordered_json(*p.content_type) : nullptr;
      if (valid_utf8(p.data)) part["data"] = p.data;
      part["size"] = p.data.size();
      j["parts"].push_back(part);
    }
  }
  return j;
}

// Every field falls back to the Reply default when it is absent. A "cut" value other than the two
// known ones leaves Cut::None, and header values that are not strings are skipped.
Reply reply_from_json(const nlohmann::json& j) {
  Reply r;
  r.status = j.value("status", 200);
  r.reason = j.value("reason", std::string());
  r.content_type = j.value("content_type", std::string("application/json"));
  r.body = j.value("body", std::string());
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.body_delay = std::chrono::milliseconds(j.value("body_delay_ms", 0));
  r.path = j.value("path", std::string());
  std::string cut = j.value("cut", std::string("none"));
  if (cut == "before_reply") r.cut = Reply::Cut::BeforeReply;
  if (cut == "mid_body") r.cut = Reply::Cut::MidBody;
  if (j.contains("headers") && j["headers"].is_object()) {
    for (const auto& [k, v] : j["headers"].items()) {
      if (v.is_string()) r.headers.emplace_back(k, v.get<std::string>());
    }
  }
  return r;
}

}  // namespace

// Returns a copy of the value, or none when no header of that name was sent.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return find_in(headers, name);
}

std::vector<std::string> RecordedRequest::part_names() const {
  std::vector<std::string> names;
  for (const auto& p : parts) names.push_back(p.name);
  return names;
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::text_parts() const {
  std::vector<std::pair<std::string, std::string>> out;
  // A part with a file name gives that name instead of its data, so binary file contents never
  // enter the pairs.
  for (const auto& p : parts) out.emplace_back(p.name, p.file_name ? *p.file_name : p.data);
  return out;
}

// Leaves content_type at the default "application/json".
Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string content_type, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

// With boundary "X" and the body `--X\r\nContent-Disposition: form-data;
// name="a"\r\n\r\nhi\r\n--X--\r\n`, at starts at 3 and steps past the CRLF to 5. The part data
// runs from after the blank line to the next "\r\n--X", giving "hi". at then jumps past that CRLF
// and delimiter onto "--", which closes the body.
bool parse_multipart(std::string_view content_type, std::string_view body,
                     std::vector<FormPart>& parts, std::string& error) {
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty()) {
    error = "no boundary in the content type";
    return false;
  }
  const std::string delimiter = "--" + *boundary;
  if (body.substr(0, delimiter.size()) != delimiter) {
    error = "the body does not start with the delimiter";
    return false;
  }
  std::size_t at = delimiter.size();
  for (;;) {
    // After the closing "--", only a single CRLF or the end of the body may follow.
    if (body.substr(at, 2) == "--") {
      if (body.substr(at + 2) != "\r\n" && at + 2 != body.size()) {
        error = "bytes after the closing delimiter";
        return false;
      }
      return true;
    }
    if (body.substr(at, 2) != "\r\n") {
      error = "no line end after a delimiter";
      return false;
    }
    at += 2;
    std::size_t head_end = body.find("\r\n\r\n", at);
    // A part ends at the first CRLF followed by the delimiter; its data never includes that CRLF.
    std::size_t next = body.find("\r\n" + delimiter, at);
    if (next == std::string_view::npos) {
      error = "a part is not closed by a delimiter";
      return false;
    }
    FormPart part;
    std::size_t data_start;
    if (body.substr(at, 2) == "\r\n") {
      data_start = at + 2;  // a part without headers
    } else {
      // The headers' blank line must come before the next delimiter. Otherwise it would belong to
      // a later part.
      if (head_end == std::string_view::npos || head_end > next) {
        error = "a part has no end of its headers";
        return false;
      }
      std::string_view head = body.substr(at, head_end - at);
      std::size_t line_at = 0;
      while (line_at <= head.size()) {
        std::size_t end = head.find("\r\n", line_at);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(line_at, end - line_at);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          part.headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(trim(line.substr(colon + 1))));
        }
        line_at = end + 2;
      }
      data_start = head_end + 4;
    }
    auto disposition = find_in(part.headers, "content-disposition");
    if (!disposition || !equals_ci(std::string_view(*disposition).substr(0, 9), "form-data")) {
      error = "a part has no form-data disposition";
      return false;
    }
    auto name = header_param(*disposition, "name");
    if (!name) {
      error = "a part has no name";
      return false;
    }
    part.name = *name;
    part.file_name = header_param(*disposition, "filename");
    part.content_type = find_in(part.headers, "content-type");
    part.data = std::string(body.substr(data_start, next - data_start));
    parts.push_back(std::move(part));
    // Skips the CRLF and the delimiter, so the loop next sees either "--" or the CRLF that opens
    // the next part.
    at = next + 2 + delimiter.size();
  }
}

// The checks run in order: bearer key (not needed for /inference), then GET of a path ending in
// /models, then non-POST gets 404, then the POST routes by path suffix, so
// "/v1/audio/transcriptions" and "/x/stt" both get a transcript.
Reply contract_reply(const RecordedRequest& r) {
  const bool inference = r.path == "/inference";
  if (!inference && !has_bearer(r)) {
    return Reply::json(401, R"({"error":{"message":"missing or malformed API key"}})");
  }
  if (r.method == "GET" && ends_with(r.path, "/models")) {
    return Reply::json(200, R"({"object":"list","data":[]})");
  }
  if (r.method != "POST") return Reply::json(404, R"({"error":{"message":"not found"}})");
  if (inference) return Reply::json(200, R"({"text":" fake transcript\n"})");
  if (ends_with(r.path, "/audio/transcriptions") || ends_with(r.path, "/stt")) {
    bool logprobs = false;
    // Logprobs are added only when some part named "include[]" has exactly the data "logprobs". A
    // missing or failed multipart parse leaves no parts, so the plain transcript is sent.
    for (const auto& p : r.parts)
      logprobs = logprobs || (p.name == "include[]" && p.data == "logprobs");
    if (logprobs) {
      return Reply::json(
          200, R"({"text":"fake transcript","logprobs":[{"token":"fake","logprob":-0.01}]})");
    }
    return Reply::json(200, R"({"text":"fake transcript"})");
  }
  if (ends_with(r.path, "/chat/completions")) {
    return Reply::json(200,
                       R"({"id":"fake","object":"chat.completion","choices":[{"index":0,)"
                       R"("message":{"role":"assistant","content":"fake reply"},)"
                       R"("finish_reason":"stop"}],)"
                       R"("usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})");
  }
  if (ends_with(r.path, "/responses")) {
    return Reply::json(
        200, R"({"id":"fake","object":"response","output":[{"type":"message",)"
             R"("role":"assistant","content":[{"type":"output_text","text":"fake reply"}]}],)"
             R"("usage":{"input_tokens":10,"output_tokens":2,"total_tokens":12}})");
  }
  return Reply::json(404, R"({"error":{"message":"not found"}})");
}

FakeProvider::FakeProvider() = default;

FakeProvider::~FakeProvider() {
  stop();
}

// Creates the wake pipe first so that stop can always signal the accept thread. It binds to
// loopback only, and each failure returns the call and errno text.
std::string FakeProvider::start(std::uint16_t port) {
  if (::pipe(wake_pipe_) != 0) return std::string("pipe: ") + std::strerror(errno);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::string("socket: ") + std::strerror(errno);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::string("bind: ") + std::strerror(errno);
  }
  if (::listen(listen_fd_, 64) != 0) return std::string("listen: ") + std::strerror(errno);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The accept thread starts only after every step has succeeded, so a failed start never leaves a
  // thread running.
  accept_thread_ = std::thread([this] { accept_loop(); });
  return {};
}

void FakeProvider::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second call, or a call when no listener was made, only sets stopping_. Either way pause
    // and wait_for_requests still see the flag.
    if (stopping_ || listen_fd_ < 0) {
      stopping_ = true;
      return;
    }
    stopping_ = true;
    for (auto& c : connections_) {
      // Shutting the sockets makes blocked recv and send calls in the connection threads return,
      // so their loops end.
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  changed_.notify_all();
  // The byte on the wake pipe ends the accept thread's poll. notify_all above ends pauses and
  // waits on changed_.
  char byte = 1;
  (void)::write(wake_pipe_[1], &byte, 1);
  if (accept_thread_.joinable()) accept_thread_.join();
  // No new connection can come now; the list only shrinks by the joins below.
  for (auto& c : connections_) {
    if (c.thread.joinable()) c.thread.join();
  }
  connections_.clear();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  listen_fd_ = -1;
}

std::string FakeProvider::base_url(std::string_view prefix) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(prefix);
}

void FakeProvider::push_reply(Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void FakeProvider::set_contract_replies(bool on) {
  std::lock_guard lock(mutex_);
  contract_ = on;
}

void FakeProvider::set_echo(bool on) {
  std::lock_guard lock(mutex_);
  echo_ = on;
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeProvider::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeProvider::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  replies_.clear();
}

// The predicate also returns on stopping_, so the final size check is needed. A wake caused by
// stop with too few requests still gives false.
bool FakeProvider::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n || stopping_; }) &&
         requests_.size() >= n;
}

bool FakeProvider::pause(std::chrono::milliseconds how_long) {
  if (how_long.count() <= 0) return true;
  std::unique_lock lock(mutex_);
  // Waits on changed_ so that stop cuts a delay short. wait_for returns the predicate, so true
  // here means stopping, and pause returns false.
  return !changed_.wait_for(lock, how_long, [&] { return stopping_; });
}

void FakeProvider::accept_loop() {
  for (;;) {
    // Waits on both the listener and the wake pipe. Any byte on the pipe, or a poll error other
    // than EINTR, ends the loop.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // stop may set the flag while accept4 runs; the new socket is closed and no thread is started.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Finished connections are joined here, so that a long test does not pile them up.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    // std::list never moves its elements, so the Connection pointer given to serve stays valid
    // while other entries are added or erased.
    connections_.emplace_back();
    Connection* c = &connections_.back();
    c->fd = fd;
    c->thread = std::thread([this, c] { serve(c); });
  }
}

// Takes the oldest queued reply whose path is empty or equal to the request path. Replies for
// other paths stay queued in order. contract_reply runs after the lock is released.
Reply FakeProvider::take_reply(const RecordedRequest& request) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if (it->path.empty() || it->path == request.path) {
        Reply r = std::move(*it);
        replies_.erase(it);
        return r;
      }
    }
    if (!contract_) return Reply::json(500, R"({"error":{"message":"no scripted reply"}})");
  }
  return contract_reply(request);
}

// Control requests are never recorded and never use up scripted replies. A body that is one object
// is treated as a list of one, and items in a list that are not objects are skipped.
std::optional<Reply> FakeProvider::control(const RecordedRequest& request) {
  if (request.path.rfind("/_fake/", 0) != 0) return std::nullopt;
  if (request.path == "/_fake/requests" && request.method == "GET") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : requests()) list.push_back(request_json(r));
    return Reply::json(200, list.dump());
  }
  if (request.path == "/_fake/replies" && request.method == "POST") {
    auto j = nlohmann::json::parse(request.body, nullptr, false);
    if (j.is_discarded()) return Reply::json(400, R"({"error":"not JSON"})");
    if (j.is_object()) j = nlohmann::json::array({j});
    for (const auto& item : j) {
      if (item.is_object()) push_reply(reply_from_json(item));
    }
    return Reply::json(200, "{}");
  }
  if (request.path == "/_fake/reset" && request.method == "POST") {
    clear();
    return Reply::json(200, "{}");
  }
  return Reply::json(404, R"({"error":"unknown control path"})");
}

// Handles requests one at a time on a keep-alive connection, and the buffer carries leftover bytes
// between them. The loop ends when a request can't be read, on a cut, on a send failure, on stop
// during a delay, or on "Connection: close".
void FakeProvider::serve(Connection* connection) {
  const int fd = connection->fd;
  std::string buffer;
  for (;;) {
    auto request = read_request(fd, buffer);
    if (!request) break;
    auto control_reply = control(*request);
    if (!control_reply) {
      std::lock_guard lock(mutex_);
      if (echo_) {
        std::printf("fake-provider: %s %s (%zu bytes, %zu parts)\n", request->method.c_str(),
                    request->path.c_str(), request->body.size(), request->parts.size());
        std::fflush(stdout);
      }
      // A copy is recorded before the reply is chosen, and notify_all wakes wait_for_requests.
      requests_.push_back(*request);
    }
    changed_.notify_all();
    Reply reply = control_reply ? std::move(*control_reply) : take_reply(*request);

    if (!pause(reply.delay)) break;
    // Breaking here sends nothing: the socket is shut and closed below.
    if (reply.cut == Reply::Cut::BeforeReply) break;
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " +
        (reply.reason.empty() ? std::string(standard_reason(reply.status)) : reply.reason) + "\r\n";
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    // Content-Length always gives the full body size, even for MidBody. A 10-byte body is
    // announced as 10, but only 5 bytes are sent.
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    if (!send_all(fd, head)) break;
    if (!pause(reply.body_delay)) break;
    if (reply.cut == Reply::Cut::MidBody) {
      send_all(fd, std::string_view(reply.body).substr(0, reply.body.size() / 2));
      break;
    }
    if (!send_all(fd, reply.body)) break;
    auto connection_header = request->header("connection");
    if (connection_header && equals_ci(*connection_header, "close")) break;
  }
  // The lock makes fd = -1 and done visible to stop and accept_loop together. It also keeps stop
  // from shutting a descriptor number after it has been closed here.
  std::lock_guard lock(mutex_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  connection->fd = -1;
  connection->done = true;
}

}  // namespace mirvel::fake
