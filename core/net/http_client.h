// The HTTP client of the core: one request at a time per call, any number of calls at once
// on one client. Calls block the calling thread until the exchange ends, so they belong on
// a worker or a task of the runtime, never on the main thread.
//
// A call fails as a whole only when no response arrived (no connection, TLS, time-out,
// cancellation). Once the status line and headers are in, the call succeeds, and a body
// that then breaks off is reported with the response, so that callers can still tell the
// status apart from the failure to read what followed it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/net/multipart.h"

namespace mirvel::net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first header with this name, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;

  static Request get(std::string url);
  static Request post(std::string url, std::string_view content_type, std::string body);
  // A POST of a JSON text with the content type "application/json".
  static Request post_json(std::string url, std::string json_text);
  // A POST of a finished multipart form.
  static Request post_form(std::string url, MultipartForm form);

  Request& add_header(std::string name, std::string value);
  // The header Authorization with "Bearer " and the token.
  Request& bearer_auth(std::string_view token);
  // The header Range asking for everything from the byte offset on ("bytes=1000-").
  Request& range_from(std::uint64_t offset);
};

// The status line and headers of the final response (after any redirects).
struct ResponseHead {
  int status = 0;
  Headers headers;

  // The Content-Type header, or the empty text.
  std::string_view content_type() const;
  std::optional<std::uint64_t> content_length() const;
};

struct Response : ResponseHead {
  // What arrived of the body; all of it unless body_error is set.
  std::string body;
  // Why the body could not be read to its end (connection lost, time-out, too large).
  std::optional<Error> body_error;

  // The body, or the reason it could not be read.
  Result<std::string> bytes() const;
  // The body as UTF-8 text, decoded by the charset of the content type (UTF-8 when none
  // is named), or the reason it could not be read.
  Result<std::string> text() const;
  // The body read as strict JSON; an unreadable body or a text that is not JSON fails with
  // "error decoding response body" and the reason as its cause.
  Result<json::Value> json() const;
};

struct ClientOptions {
  // The whole exchange: connecting, sending, waiting and reading the body.
  std::optional<std::chrono::milliseconds> timeout;
  // Establishing the connection (TCP and TLS).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // The longest wait for the next bytes once connected (the reply head or body data).
  std::optional<std::chrono::milliseconds> read_timeout;
  // Redirects followed per request; 0 follows none.
  int max_redirects = 10;
};

// Progress of a response body: bytes received so far and the announced length, if any.
using ProgressCallback =
    std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

struct CallOptions {
  // Raised by another thread to end the call; checked at least every 100 ms and before
  // every piece of the body.
  const std::atomic<bool>* cancel = nullptr;
  ProgressCallback on_progress;
  // send(): a larger body is cut off and reported as body_error.
  std::size_t max_body_bytes = 64u << 20;
};

// Receives a response as it arrives. Either callback may return false to end the call
// (stream() then fails with "the receiver stopped the transfer").
struct StreamHandler {
  std::function<bool(const ResponseHead&)> on_head;
  std::function<bool(std::string_view)> on_data;
};

// The text of the innermost cause when a call ended because its cancel flag was raised.
inline constexpr std::string_view kCancelledText = "the request was cancelled";
// Whether an error of this client (or any of its causes) is a cancellation.
bool is_cancelled(const Error& error);

// The text with every occurrence of the secret replaced by "[redacted]", for error texts
// that quote what a peer answered (some echo the key they refused). Secrets shorter than
// 8 bytes are not looked for: they would match ordinary words.
std::string redact_secret(std::string text, std::string_view secret);

class HttpClient {
 public:
  // Fails when the HTTP library cannot be set up.
  static Result<std::shared_ptr<const HttpClient>> create(ClientOptions options = {});

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const ClientOptions& options() const;

  // Sends the request and reads the whole body. Fails only when no response arrived:
  // "request to {url} failed: {reason}" (the URL without user information or query).
  Result<Response> send(const Request& request, const CallOptions& call = {}) const;

  // Sends the request and hands the response to the handler as it arrives. A failure
  // before the head arrived reads like send()'s; one after it reads "could not read the
  // response body from {url}: {reason}".
  Result<void> stream(const Request& request, const StreamHandler& handler,
                      const CallOptions& call = {}) const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends the request and ends the transfer as soon as the reply's head is in: the status,
// or the failure when no reply arrived. For callers that judge a reply by its status alone.
Result<int> request_status(const HttpClient& client, const Request& request);

}  // namespace mirvel::net
