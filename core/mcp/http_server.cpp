#include "core/mcp/http_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/mcp/form.h"
#include "core/mcp/http_message.h"
#include "core/mcp/routes.h"
#include "core/unicode.h"
#include "mirvel/platform/tcp.h"

namespace mirvel {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Peers that wait for a place (see McpServerOptions::max_connections) wait in the system's
// queue; with a short one, many peers that reconnect at once would fill it and a new
// client's connection would only be retried a second later.
constexpr int kBacklog = 1024;
constexpr milliseconds kAcceptWait{20};
constexpr milliseconds kAcceptErrorPause{100};
// Responses up to this size go out in one send with their head.
constexpr std::size_t kSingleSendBytes = 256 * 1024;

// How long the accept thread waits for an evicted connection to give up its place.
constexpr milliseconds kEvictionWait{1000};

// One accepted connection, shared by its thread and (while it reads its request) the list
// of connections that may be evicted.
struct Connection {
  platform::TcpStream stream;
  SteadyClock::time_point accepted = SteadyClock::now();
  bool evicted = false;  // under the handler's mutex
};

// What every connection of one listener shares.
struct ConnectionHandler {
  std::shared_ptr<OAuthState> oauth;
  std::shared_ptr<const McpHandler> handler;
  McpServerOptions options;
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable changed;
  // Connections whose thread has not yet ended, evicted ones included.
  std::size_t open = 0;
  // Evicted connections whose thread has not yet ended.
  std::size_t leaving = 0;
  // Connections still reading their request, oldest first.
  std::list<std::shared_ptr<Connection>> reading;

  // Makes room for `connection` and counts it in; false when it is to be closed at once
  // (every place is taken by a connection that has its request, or none came free).
  bool admit(const std::shared_ptr<Connection>& connection) {
    std::unique_lock lock(mutex);
    if (open - leaving >= options.max_connections) {
      if (reading.empty()) return false;
      // The one that has waited longest without its whole request goes; its thread sees
      // the end of its stream at once and closes it.
      std::shared_ptr<Connection> victim = std::move(reading.front());
      reading.pop_front();
      victim->evicted = true;
      victim->stream.stop_receiving();
      ++leaving;
    }
    if (open >= options.max_connections &&
        !changed.wait_for(lock, kEvictionWait, [&] { return open < options.max_connections; })) {
      return false;
    }
    ++open;
    reading.push_back(connection);
    return true;
  }

  // The connection has read its request (or failed to): it can no longer be evicted.
  // Whether it was evicted before.
  bool done_reading(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    if (!connection->evicted) std::erase(reading, connection);
    return connection->evicted;
  }

  // The connection's thread ends (its socket is closed).
  void release(const std::shared_ptr<Connection>& connection) {
    {
      std::lock_guard lock(mutex);
      --open;
      if (connection->evicted) --leaving;
    }
    changed.notify_all();
  }
};

// The time left before a deadline, at most `cap`; zero or less when it has passed.
milliseconds time_left(SteadyClock::time_point deadline, milliseconds cap) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
  return std::min(left, cap);
}

enum class ReadStatus { Ok, End, Failed };

// Reads the body: first the bytes that came with the head, then the connection, through a
// buffer of kBodyBufferBytes; every wait bounded by the I/O time-out and the deadline.
// `Stream` is the connection: a socket, or the bytes of a request held in memory.
template <class Stream>
class BodyReader {
 public:
  using Status = ReadStatus;

  BodyReader(Stream& stream, std::string initial, SteadyClock::time_point deadline,
             milliseconds io_timeout)
      : stream_(stream), data_(std::move(initial)), deadline_(deadline), io_timeout_(io_timeout) {}

  // Makes at least one byte available. End: the peer closed; Failed: an error or time-out.
  Status fill() {
    if (pos_ < data_.size()) return Status::Ok;
    const milliseconds wait = time_left(deadline_, io_timeout_);
    if (wait.count() <= 0) return Status::Failed;
    data_.resize(kBodyBufferBytes);
    pos_ = 0;
    auto n = stream_.receive(std::span<char>(data_.data(), data_.size()), wait);
    if (!n) {
      data_.clear();
      return Status::Failed;
    }
    data_.resize(*n);
    return *n == 0 ? Status::End : Status::Ok;
  }

  // Exactly n bytes, appended to `out` (or thrown away when `out` is null). False when
  // the stream ends or fails first.
  bool read_exact(std::uint64_t n, std::string* out) {
    while (n > 0) {
      if (fill() != Status::Ok) return false;
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(n, data_.size() - pos_));
      if (out != nullptr) out->append(data_, pos_, take);
      pos_ += take;
      n -= take;
    }
    return true;
  }

  // Up to n bytes thrown away, stopping early at the end of the stream or on an error.
  void discard_up_to(std::uint64_t n) {
    while (n > 0 && fill() == Status::Ok) {
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(n, data_.size() - pos_));
      pos_ += take;
      n -= take;
    }
  }

  // One line up to and including its LF, or what comes before the end of the stream.
  // Failed on an error, or when the line grows beyond `max` bytes.
  Status read_line(std::string& line, std::size_t max) {
    line.clear();
    for (;;) {
      const Status status = fill();
      if (status == Status::End) return Status::Ok;  // the line may be empty: end of stream
      if (status == Status::Failed) return Status::Failed;
      const std::size_t lf = data_.find('\n', pos_);
      const std::size_t end = lf == std::string::npos ? data_.size() : lf + 1;
      line.append(data_, pos_, end - pos_);
      pos_ = end;
      if (line.size() > max) return Status::Failed;
      if (lf != std::string::npos) return Status::Ok;
    }
  }

 private:
  Stream& stream_;
  std::string data_;
  std::size_t pos_ = 0;
  SteadyClock::time_point deadline_;
  milliseconds io_timeout_;
};

// An unsigned number in the given base with an optional leading "+"; none for an empty
// text, a lone sign, any other character or an overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    const auto b = static_cast<std::uint64_t>(base);
    if (value >
        (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(digit)) / b) {
      return std::nullopt;
    }
    value = value * b + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A request that could be read, or the status of its refusal.
using ReadResult = std::variant<HttpRequest, std::uint16_t>;

// Reads a chunked body into `request` (or marks it too large). A status on refusal.
template <class Stream>
std::optional<std::uint16_t> read_chunked(BodyReader<Stream>& reader, HttpRequest& request) {
  std::uint64_t total = 0;
  std::string line;
  for (;;) {
    if (reader.read_line(line, kMaxChunkLineBytes) != ReadStatus::Ok) return 400;
    if (!unicode::is_valid_utf8(line)) return 400;
    std::string_view size_text = unicode::trim_white_space(line);
    const std::size_t semicolon = size_text.find(';');
    if (semicolon != std::string_view::npos) size_text = size_text.substr(0, semicolon);
    const auto size = parse_unsigned(size_text, 16);
    if (!size) return 400;
    if (*size == 0) break;
    if (*size > kMaxDiscardedBodyBytes - std::min<std::uint64_t>(total, kMaxDiscardedBodyBytes)) {
      // The total passes what is ever read: stop at once.
      request.body.clear();
      request.body_too_large = true;
      return std::nullopt;
    }
    total += *size;
    if (!reader.read_exact(*size, total <= kMaxBodyBytes ? &request.body : nullptr)) return 400;
    if (!reader.read_exact(2, nullptr)) return 400;  // the CR LF after the data, unchecked
  }
  // Trailer lines are read and thrown away up to an empty one or the end of the stream.
  std::size_t trailer_bytes = 0;
  for (;;) {
    if (reader.read_line(line, kMaxChunkLineBytes) != ReadStatus::Ok) return 400;
    if (line.empty()) break;
    if (!unicode::is_valid_utf8(line)) return 400;
    trailer_bytes += line.size();
    if (trailer_bytes > kMaxTrailerBytes) return 400;
    if (unicode::trim_white_space(line).empty()) break;
  }
  if (total > kMaxBodyBytes) {
    request.body.clear();
    request.body_too_large = true;
  }
  return std::nullopt;
}

template <class Stream>
ReadResult read_request(Stream& stream, const McpServerOptions& options,
                        SteadyClock::time_point head_deadline, SteadyClock::time_point deadline) {
  // 1. The head, up to its blank line.
  std::string buffer;
  std::size_t blank = std::string::npos;
  char chunk[kHeadReceiveBytes];
  for (;;) {
    if (buffer.size() >= 4) {
      blank = buffer.find("\r\n\r\n");
      if (blank != std::string::npos) break;
    }
    if (buffer.size() > kMaxHeadBytes) return std::uint16_t{431};
    const milliseconds wait = time_left(std::min(head_deadline, deadline), options.io_timeout);
    if (wait.count() <= 0) return std::uint16_t{400};
    auto n = stream.receive(std::span<char>(chunk, sizeof chunk), wait);
    if (!n || *n == 0) return std::uint16_t{400};
    buffer.append(chunk, *n);
  }

  // 2. Lines of the head, decoded as UTF-8 with bad sequences replaced.
  const std::string head = utf8_lossy(std::string_view(buffer).substr(0, blank));
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(std::string_view(head).substr(start));
      break;
    }
    lines.push_back(std::string_view(head).substr(start, end - start));
    start = end + 2;
  }

  // 3. The request line: method, target, and whatever follows (ignored).
  HttpRequest request;
  const std::string_view request_line = lines.front();
  const std::size_t first_space = request_line.find(' ');
  if (first_space == std::string_view::npos || first_space == 0) return std::uint16_t{400};
  request.method = std::string(request_line.substr(0, first_space));
  const std::string_view rest = request_line.substr(first_space + 1);
  request.target = std::string(rest.substr(0, rest.find(' ')));
  const std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);

  // 4. Headers.
  request.headers = header_list(std::vector<std::string_view>(lines.begin() + 1, lines.end()));

  // 5. A client that waits for leave to send its body gets it, whatever the route.
  if (const std::string* expect = request.header("expect")) {
    if (ascii_lower(*expect) == "100-continue") {
      (void)stream.send_all("HTTP/1.1 100 Continue\r\n\r\n",
                            time_left(deadline, options.io_timeout));
    }
  }

  // 6. Framing.
  bool chunked = false;
  if (const std::string* encoding = request.header("transfer-encoding")) {
    chunked = ascii_lower(*encoding).find("chunked") != std::string::npos;
  }
  std::optional<std::uint64_t> content_length;
  if (const std::string* length = request.header("content-length")) {
    content_length = parse_unsigned(*length, 10);
    if (!content_length) return std::uint16_t{400};
  }

  // 7. The body.
  BodyReader<Stream> reader(stream, buffer.substr(blank + 4), deadline, options.io_timeout);
  if (chunked) {
    if (auto refused = read_chunked(reader, request)) return *refused;
  } else if (!content_length || *content_length == 0) {
    // No body; whatever follows is never read.
  } else if (*content_length <= kMaxBodyBytes) {
    request.body.reserve(static_cast<std::size_t>(*content_length));
    if (!reader.read_exact(*content_length, &request.body)) return std::uint16_t{400};
  } else {
    reader.discard_up_to(std::min<std::uint64_t>(*content_length, kMaxDiscardedBodyBytes));
    request.body_too_large = true;
  }
  return request;
}

// A connection that delivers the bytes of a request it holds and then ends; what is sent
// to it is dropped.
class MemoryStream {
 public:
  explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}
  platform::IoResult<std::size_t> receive(std::span<char> buffer, milliseconds) {
    const std::size_t n = std::min(buffer.size(), bytes_.size());
    std::copy_n(bytes_.data(), n, buffer.data());
    bytes_.remove_prefix(n);
    return n;
  }
  platform::IoResult<void> send_all(std::string_view, milliseconds) { return {}; }

 private:
  std::string_view bytes_;
};

void write_response(platform::TcpStream& stream, const HttpResponse& response,
                    const McpServerOptions& options) {
  const auto deadline = SteadyClock::now() + options.request_deadline;
  std::string head = response_head(response);
  auto send = [&](std::string_view bytes) {
    // In pieces, so that the deadline bounds a peer that reads slowly.
    constexpr std::size_t kPiece = 64 * 1024;
    while (!bytes.empty()) {
      const milliseconds wait = time_left(deadline, options.io_timeout);
      if (wait.count() <= 0) return false;
      const std::size_t n = std::min(bytes.size(), kPiece);
      if (!stream.send_all(bytes.substr(0, n), wait)) return false;
      bytes.remove_prefix(n);
    }
    return true;
  };
  if (head.size() + response.body.size() <= kSingleSendBytes) {
    head += response.body;
    send(head);
  } else if (send(head)) {
    send(response.body);
  }
}

void serve_connection(ConnectionHandler& handler, const std::shared_ptr<Connection>& connection) {
  platform::TcpStream& stream = connection->stream;
  const McpServerOptions& options = handler.options;
  ReadResult read = read_request(stream, options, connection->accepted + options.head_deadline,
                                 SteadyClock::now() + options.request_deadline);
  // An evicted connection has given its place to another: it gets no answer.
  if (handler.done_reading(connection)) return;
  HttpResponse response;
  if (auto* refused = std::get_if<std::uint16_t>(&read)) {
    response = empty_response(*refused);
  } else {
    const HttpRequest& request = std::get<HttpRequest>(read);
    const RequestGuard guard{handler.port, options.loopback_mode, handler.oauth->public_origin()};
    if (!request_is_allowed(request, guard)) {
      response = empty_response(403);
    } else {
      response = route_request(*handler.oauth, *handler.handler, request);
    }
  }
  write_response(stream, response, options);
}

// Body of "mcp-http-conn". Any failure ends only this connection.
void connection_thread(std::shared_ptr<ConnectionHandler> handler,
                       std::shared_ptr<Connection> connection) {
  platform::set_current_thread_name("mcp-http-conn");
  try {
    serve_connection(*handler, connection);
  } catch (...) {
    // A handler that threw (out of memory, a bug): the peer sees the connection close.
  }
  // Out of the eviction list before the socket goes, so nothing touches a closed socket.
  (void)handler->done_reading(connection);
  connection->stream.close();
  handler->release(connection);
}

}  // namespace

struct McpHttpServer::Impl {
  std::shared_ptr<ConnectionHandler> handler;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  ~Impl() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }

  void accept_loop(platform::TcpListener listener) {
    platform::set_current_thread_name("mcp-http");
    while (!stop.load()) {
      auto accepted = listener.accept(kAcceptWait);
      if (!accepted) {
        std::this_thread::sleep_for(kAcceptErrorPause);
        continue;
      }
      if (!*accepted) continue;
      auto connection = std::make_shared<Connection>();
      connection->stream = std::move(**accepted);
      if (!handler->admit(connection)) {
        connection->stream.close();  // every place answers a request: the peer may come back
        continue;
      }
      try {
        std::thread(connection_thread, handler, connection).detach();
      } catch (...) {
        // No thread for it: the connection is closed unanswered.
        (void)handler->done_reading(connection);
        connection->stream.close();
        handler->release(connection);
      }
    }
    listener.close();
  }
};

McpHttpServer::McpHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
McpHttpServer::McpHttpServer(McpHttpServer&&) noexcept = default;
McpHttpServer& McpHttpServer::operator=(McpHttpServer&&) noexcept = default;
McpHttpServer::~McpHttpServer() = default;

std::uint16_t McpHttpServer::port() const {
  return impl_->port;
}

std::string McpHttpServer::local_address() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

std::size_t McpHttpServer::open_connections() const {
  std::lock_guard lock(impl_->handler->mutex);
  return impl_->handler->open;
}

std::variant<HttpRequest, std::uint16_t> read_request_from_bytes(std::string_view bytes) {
  MemoryStream stream(bytes);
  const McpServerOptions options;
  const auto now = SteadyClock::now();
  return read_request(stream, options, now + options.head_deadline, now + options.request_deadline);
}

std::string port_unavailable_message(std::uint16_t port) {
  return "port " + std::to_string(port) + " is not available on this PC";
}

Result<McpHttpServer> start_mcp_http(std::uint16_t port, std::shared_ptr<OAuthState> oauth,
                                     std::shared_ptr<const McpHandler> handler,
                                     McpServerOptions options) {
  auto listener = platform::TcpListener::bind_loopback(port, kBacklog);
  if (!listener) {
    Error cause = Error::message(listener.error().text);
    if (listener.error().bind_failed) {
      return fail(Error::message(port_unavailable_message(port)).with_source(std::move(cause)));
    }
    return fail(std::move(cause));
  }
  auto impl = std::make_unique<McpHttpServer::Impl>();
  impl->port = listener->port();
  impl->handler = std::make_shared<ConnectionHandler>();
  impl->handler->oauth = std::move(oauth);
  impl->handler->handler = std::move(handler);
  impl->handler->options = options;
  impl->handler->port = impl->port;
  try {
    impl->thread = std::thread(&McpHttpServer::Impl::accept_loop, impl.get(), std::move(*listener));
  } catch (const std::system_error& e) {
    return fail_message(e.what());
  }
  return McpHttpServer(std::move(impl));
}

}  // namespace mirvel
