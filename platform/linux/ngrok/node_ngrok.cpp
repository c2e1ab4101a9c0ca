// The helper is one child per client. Every blocking operation waits on the helper's socket
// and on an eventfd that `cancel` writes, so a cancel ends any wait at once; events of the
// helper (heartbeats included) are read and handled on the thread of that operation.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "mirvel/platform/ngrok.h"

namespace mirvel::platform {
namespace {

using nlohmann::json;

constexpr const char* kCancelled = "cancelled";
// How long a helper may take to close its connection when Mirvel lets it go.
constexpr int kCloseGraceMs = 1000;

// The first match of `name` in the folders of PATH that is an executable file.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view folders(path);
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string exit_text(const std::optional<ExitStatus>& status) {
  if (!status) return "the ngrok helper closed its output";
  if (status->signalled)
    return "the ngrok helper was ended by signal " + std::to_string(status->value);
  return "the ngrok helper ended with exit status " + std::to_string(status->value);
}

// What waiting for the helper brought.
struct Gone {
  std::string text;  // the helper ended, or closed its output
};
struct Cancelled {};
using Event = std::variant<json, Gone, Cancelled>;

class NodeNgrokClient;

class NodeForwarder final : public NgrokForwarder {
 public:
  NodeForwarder(NodeNgrokClient& client, int id, std::string url)
      : client_(client), id_(id), url_(std::move(url)) {}
  std::string url() const override { return url_; }
  NgrokForwardEnd wait() override;

 private:
  NodeNgrokClient& client_;
  int id_;
  std::string url_;
};

class NodeSession final : public NgrokSession {
 public:
  NodeSession(NodeNgrokClient& client, int id) : client_(client), id_(id) {}
  ~NodeSession() override;
  NgrokResult<std::unique_ptr<NgrokForwarder>> forward_http(const std::string& target) override;

 private:
  NodeNgrokClient& client_;
  int id_;
};

class NodeNgrokClient final : public NgrokClient {
 public:
  explicit NodeNgrokClient(NodeNgrokOptions options) : options_(std::move(options)) {
    cancel_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~NodeNgrokClient() override {
    stop_helper();
    if (cancel_fd_ >= 0) ::close(cancel_fd_);
  }

  IoResult<void> start() override {
    if (cancel_fd_ < 0) return io_error(std::string("eventfd: ") + std::strerror(errno));
    if (cancelled_.load()) return io_error(kCancelled);
    std::filesystem::path node = options_.node;
    if (node.empty()) {
      auto found = find_on_path("node");
      if (!found) found = find_on_path("nodejs");
      if (!found) return io_error(std::string(kNodeNotFoundText));
      node = *found;
    } else if (::access(node.c_str(), X_OK) != 0) {
      return io_error("Node.js was not found at " + node.string());
    }
    const std::filesystem::path script = options_.helper_dir / kNgrokHelperScript;
    std::error_code error;
    if (!std::filesystem::is_regular_file(script, error)) {
      return io_error("the ngrok helper is missing: " + script.string());
    }
    auto spawner = options_.spawner ? options_.spawner : system_process_spawner();
    SpawnOptions spawn;
    spawn.program = node;
    spawn.args = {script.string()};
    spawn.working_dir = options_.helper_dir;
    spawn.log_file = options_.log_file;
    spawn.connect_stdio = true;
    auto child = spawner->spawn(spawn);
    if (!child) return io_error("could not start the ngrok helper: " + child.error());
    child_ = std::move(*child);
    fd_ = child_->take_stdio();
    buffer_.clear();
    if (fd_ < 0) {
      stop_helper();
      return io_error("the ngrok helper has no connection to Mirvel");
    }
    // The helper greets once it has loaded the package, or says why it cannot.
    for (;;) {
      Event event = next_event();
      if (std::holds_alternative<Cancelled>(event)) return io_error(kCancelled);
      if (auto* gone = std::get_if<Gone>(&event)) {
        std::string text = gone->text;
        stop_helper();
        return io_error(text);
      }
      const json& message = std::get<json>(event);
      const std::string kind = message.value("event", "");
      if (kind == "ready") return {};
      if (kind == "fatal") {
        std::string text = "the ngrok helper cannot load @ngrok/ngrok (install it with " +
                           std::string("scripts/setup): ") + message.value("message", "");
        stop_helper();
        return io_error(text);
      }
    }
  }

  NgrokResult<std::unique_ptr<NgrokSession>> connect(const std::string& authtoken,
                                                     const NgrokClientInfo& info,
                                                     NgrokHeartbeat on_heartbeat) override {
    if (cancelled_.load()) return tl::unexpected(NgrokError{kCancelled, {}});
    if (fd_ < 0) {
      // The helper ended since the last connection: a new one for this attempt.
      if (auto started = start(); !started) {
        return tl::unexpected(NgrokError{started.error(), {}});
      }
    }
    const int id = ++last_id_;
    current_id_ = id;
    heartbeat_ = std::move(on_heartbeat);
    json request = {{"op", "connect"},
                    {"id", id},
                    {"authtoken", authtoken},
                    {"name", info.name},
                    {"version", info.version}};
    if (!options_.server_address.empty()) request["server_addr"] = options_.server_address;
    if (auto sent = send(request); !sent) return tl::unexpected(NgrokError{sent.error(), {}});
    auto answer = answer_for(id, {"connected"});
    if (!answer) return tl::unexpected(answer.error());
    return std::unique_ptr<NgrokSession>(std::make_unique<NodeSession>(*this, id));
  }

  void cancel() override {
    cancelled_.store(true);
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(cancel_fd_, &one, sizeof one);
    (void)ignored;
  }

  // --- for the session and the forwarder ---

  NgrokResult<std::unique_ptr<NgrokForwarder>> forward(int id, const std::string& target) {
    if (cancelled_.load()) return tl::unexpected(NgrokError{kCancelled, {}});
    if (auto sent = send({{"op", "forward"}, {"id", id}, {"target", target}}); !sent) {
      return tl::unexpected(NgrokError{sent.error(), {}});
    }
    auto answer = answer_for(id, {"forwarding"});
    if (!answer) return tl::unexpected(answer.error());
    return std::unique_ptr<NgrokForwarder>(
        std::make_unique<NodeForwarder>(*this, id, answer->value("url", "")));
  }

  NgrokForwardEnd wait_forwarding(int id) {
    for (;;) {
      Event event = next_event();
      if (std::holds_alternative<Cancelled>(event)) {
        return NgrokForwardEnd{NgrokForwardEnd::Kind::Error, kCancelled};
      }
      if (auto* gone = std::get_if<Gone>(&event)) {
        return NgrokForwardEnd{NgrokForwardEnd::Kind::TaskFailed, gone->text};
      }
      const json& message = std::get<json>(event);
      if (message.value("id", 0) != id || message.value("event", "") != "ended") continue;
      if (message.value("kind", "") == "closed") return NgrokForwardEnd{};
      return NgrokForwardEnd{NgrokForwardEnd::Kind::Error, message.value("message", "")};
    }
  }

  void close_session(int id) {
    if (current_id_ == id) {
      current_id_ = 0;
      heartbeat_ = nullptr;
    }
    // Not waited for: the helper closes in the background, and a stopping tunnel must not
    // wait for the service.
    if (fd_ >= 0 && !cancelled_.load()) (void)send({{"op", "close"}, {"id", id}});
  }

 private:
  IoResult<void> send(const json& message) {
    if (fd_ < 0) return io_error("the ngrok helper is not running");
    const std::string line = message.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::string text = helper_gone();
        return io_error(text);
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // The helper ended or closed its output: it is let go, and its ending told.
  std::string helper_gone() {
    std::optional<ExitStatus> status;
    if (child_) {
      // It usually ends right after closing its output; a short look for its status.
      for (int i = 0; i < 50 && !status; ++i) {
        auto waited = child_->try_wait();
        if (!waited) break;
        status = *waited;
        if (!status) ::usleep(10000);
      }
    }
    std::string text = exit_text(status);
    stop_helper();
    return text;
  }

  // Waits for the answer to request `id`: one of the events named, or "error". Heartbeats
  // and events of other requests are handled or dropped meanwhile.
  NgrokResult<json> answer_for(int id, std::initializer_list<std::string_view> wanted) {
    for (;;) {
      Event event = next_event();
      if (std::holds_alternative<Cancelled>(event)) {
        return tl::unexpected(NgrokError{kCancelled, {}});
      }
      if (auto* gone = std::get_if<Gone>(&event)) {
        return tl::unexpected(NgrokError{gone->text, {}});
      }
      json message = std::move(std::get<json>(event));
      if (message.value("id", 0) != id) continue;
      const std::string kind = message.value("event", "");
      if (kind == "error") return tl::unexpected(NgrokError{message.value("message", ""), {}});
      for (auto name : wanted) {
        if (kind == name) return message;
      }
    }
  }

  // The next event of the helper other than a heartbeat (those are handed to the callback
  // of the current connection here).
  Event next_event() {
    for (;;) {
      if (cancelled_.load()) return Cancelled{};
      const std::size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        const std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        json message = json::parse(line, nullptr, false);
        if (!message.is_object()) continue;  // not ours: ignored
        if (message.value("event", "") == "heartbeat") {
          if (message.value("id", 0) == current_id_ && current_id_ != 0 && heartbeat_) {
            if (message.value("missed", false)) {
              heartbeat_(std::nullopt);
            } else {
              const auto latency = message.value("latency_ms", 0.0);
              heartbeat_(std::chrono::milliseconds(static_cast<std::int64_t>(latency)));
            }
          }
          continue;
        }
        return message;
      }
      if (fd_ < 0) return Gone{"the ngrok helper is not running"};
      pollfd waits[2] = {{fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
      const int ready = ::poll(waits, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Gone{std::string("poll: ") + std::strerror(errno)};
      }
      if (waits[1].revents != 0) return Cancelled{};
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Gone{helper_gone()};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Lets the helper go: told by the end of its input to close what it has open, then ended
  // for certain after a short grace.
  void stop_helper() {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_WR);
      if (!cancelled_.load() && child_) {
        for (int waited = 0; waited < kCloseGraceMs; waited += 10) {
          auto status = child_->try_wait();
          if (!status || *status) break;
          ::usleep(10000);
        }
      }
      ::close(fd_);
      fd_ = -1;
    }
    if (child_) {
      child_->kill_and_wait();
      child_.reset();
    }
    current_id_ = 0;
    heartbeat_ = nullptr;
  }

  NodeNgrokOptions options_;
  std::unique_ptr<ChildProcess> child_;
  int fd_ = -1;
  int cancel_fd_ = -1;
  std::atomic<bool> cancelled_{false};
  std::string buffer_;
  int last_id_ = 0;
  int current_id_ = 0;
  NgrokHeartbeat heartbeat_;
};

NgrokForwardEnd NodeForwarder::wait() {
  return client_.wait_forwarding(id_);
}

NodeSession::~NodeSession() {
  client_.close_session(id_);
}

NgrokResult<std::unique_ptr<NgrokForwarder>> NodeSession::forward_http(const std::string& target) {
  return client_.forward(id_, target);
}

}  // namespace

NgrokClientFactory node_ngrok_client_factory(NodeNgrokOptions options) {
  return [options]() -> IoResult<std::unique_ptr<NgrokClient>> {
    return std::unique_ptr<NgrokClient>(std::make_unique<NodeNgrokClient>(options));
  };
}

}  // namespace mirvel::platform
