// The ngrok client as the tunnel uses it: a service connection opened with an authtoken,
// an HTTP endpoint on it that forwards to a local URL, the endpoint's public URL, and how
// the forwarding ended.
//
// Every operation blocks the calling thread, and the client runs all of its callbacks (the
// heartbeat) on that thread while one of its operations is under way, so that one thread
// owns everything of one tunnel. `cancel` may be called from any other thread: the call
// under way and every later one end at once with an error.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "mirvel/platform/child_process.h"
#include "mirvel/platform/io_result.h"

namespace mirvel::platform {

// What the client tells the service about the program that uses it.
struct NgrokClientInfo {
  std::string name;
  std::string version;
};

// A failure of the client or the service: its message and the messages of its causes,
// outermost first. The service's texts carry its error codes (such as ERR_NGROK_105).
struct NgrokError {
  std::string message;
  std::vector<std::string> causes;
};

template <class T>
using NgrokResult = tl::expected<T, NgrokError>;

// Called with the latency of an answered heartbeat, or with none for a missed one.
using NgrokHeartbeat = std::function<void(std::optional<std::chrono::milliseconds>)>;

// How the forwarding of an endpoint ended.
struct NgrokForwardEnd {
  enum class Kind {
    TaskFailed,  // the forwarding task itself failed (message: its failure)
    Error,       // the forwarding ended with an error (message: the error)
    Closed,      // the forwarding ended without an error (no message)
  };
  Kind kind = Kind::Closed;
  std::string message;
};

// A published endpoint that forwards to a local URL. Dropping it closes the endpoint.
class NgrokForwarder {
 public:
  virtual ~NgrokForwarder() = default;
  // The public URL with its scheme, possibly ending in "/".
  virtual std::string url() const = 0;
  // Blocks until the forwarding ends (or the client is cancelled: then `Error`).
  virtual NgrokForwardEnd wait() = 0;
};

// An open service connection. Dropping it closes the connection.
class NgrokSession {
 public:
  virtual ~NgrokSession() = default;
  // Creates an HTTP endpoint without any option (no domain, no address: the service
  // chooses the public URL) and starts forwarding its requests to `target`, an "http://"
  // URL without a path.
  virtual NgrokResult<std::unique_ptr<NgrokForwarder>> forward_http(const std::string& target) = 0;
};

class NgrokClient {
 public:
  virtual ~NgrokClient() = default;
  // Makes the client ready for use. A failure (for example a missing helper program)
  // means that no connection can be tried; the text tells why.
  virtual IoResult<void> start() = 0;
  // Opens a service connection. `on_heartbeat` runs on the thread of a later operation of
  // this connection, never after the connection was dropped.
  virtual NgrokResult<std::unique_ptr<NgrokSession>> connect(const std::string& authtoken,
                                                             const NgrokClientInfo& info,
                                                             NgrokHeartbeat on_heartbeat) = 0;
  // Ends the operation under way and makes every later one fail at once. Any thread;
  // never blocks.
  virtual void cancel() = 0;
};

// Makes a client for one tunnel; a failure tells why none can be had.
using NgrokClientFactory = std::function<IoResult<std::unique_ptr<NgrokClient>>()>;

// The real client: a Node.js helper program (tools/tunnel-sidecar) that uses the npm
// package @ngrok/ngrok, started as a child that ends with Mirvel and spoken to in JSON
// lines over its standard input and output. The authtoken only ever travels that way.
struct NodeNgrokOptions {
  std::filesystem::path helper_dir;         // holds tunnel-sidecar.js and its node_modules
  std::filesystem::path log_file;           // the helper's standard error
  std::filesystem::path node;               // empty: "node", else "nodejs", found on PATH
  std::string server_address;               // "host:port" of the service; empty: its default
  std::shared_ptr<ProcessSpawner> spawner;  // none: the system's
};

// The file name of the helper program in its folder.
inline constexpr const char* kNgrokHelperScript = "tunnel-sidecar.js";

// The start failure of the real client when neither node nor nodejs is on PATH, which the
// pages turn into a note naming the Debian package.
inline constexpr std::string_view kNodeNotFoundText = "Node.js (node) was not found on PATH";

NgrokClientFactory node_ngrok_client_factory(NodeNgrokOptions options);

}  // namespace mirvel::platform
