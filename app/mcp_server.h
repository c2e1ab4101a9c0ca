// The AI-client server in the application: the one operation that starts and stops it as
// the settings ask (`restart_mcp_server`), the handler of "/mcp" messages over the store,
// the chat client that get_summary writes with, and the glue of a sign-in: the approval
// hook, the approval window and its denial when the window is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "core/llm/chat.h"
#include "core/mcp/mcp_handler.h"
#include "core/mcp/oauth_state.h"
#include "core/tunnel/tunnel.h"

namespace mirvel::app {

struct AppState;

// A running publication of the listener on a public address; dropping it stops it and
// returns when it has ended.
class PublicTunnel {
 public:
  virtual ~PublicTunnel() = default;
  // A copy of the state the tunnel is in now.
  virtual TunnelState state() const { return TunnelConnecting{}; }
};

// Publishes the listener's local port with the authtoken and reports what becomes of it
// through the application; null when nothing could be started.
using TunnelStarter = std::function<std::unique_ptr<PublicTunnel>(
    const AppHandle& app, const std::shared_ptr<AppState>& state, const std::string& authtoken,
    std::uint16_t port)>;

// The starter of a build without a tunnel client: it logs that no public address can be
// made and starts nothing.
TunnelStarter no_tunnel_starter();

// The starter of the ngrok tunnel: a tunnel thread with clients of `make_client` whose
// states go to `on_tunnel_state_changed`. `sleeper` none: the real clock.
TunnelStarter ngrok_tunnel_starter(platform::NgrokClientFactory make_client,
                                   std::shared_ptr<TunnelSleeper> sleeper = nullptr);

// Stops the running tunnel and listener, then serves again as the settings `mcp_tunnel`
// and `mcp_public_port` and the saved authtoken ask: nothing, the listener on the
// configured port with the public origin on 127.0.0.1, or the listener on a port of the
// system's choice published through the tunnel. Why nothing serves goes to
// `serving_error` (translated), every listener failure to the log as well. Ends by
// announcing "mcp-tunnel-changed". Serialised by the two handle mutexes; never fails.
void restart_mcp_server(const AppHandle& app, const std::shared_ptr<AppState>& state);

// Has the tray refreshed on the main thread and announces "mcp-tunnel-changed".
void emit_mcp_tunnel_changed(const AppHandle& app, const std::shared_ptr<AppState>& state);

// The client of the selected provider for writing day summaries, or none when it cannot
// be built (no API key, for instance); the reason is dropped.
std::optional<llm::ChatClient> mcp_chat_client(const std::shared_ptr<AppState>& state);

// The handler the listener hands "/mcp" messages to: the history tools over the store,
// get_summary writing with `mcp_chat_client`. Called on many connection threads at once;
// each waits for its own answer.
class AppMcpHandler : public McpHandler {
 public:
  explicit AppMcpHandler(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  std::optional<std::string> handle(std::string_view body) const override;

 private:
  std::shared_ptr<AppState> state_;
};

// The approval hook of the OAuth state: logs the request, has the main thread open the
// approval window, and answers none (the user answers later).
ApprovalHook request_mcp_approval(WeakAppHandle app);

// Opens the window "approve", or reloads, shows and focuses it when it is open; denies the
// waiting sign-in when the window cannot be built. Main thread.
void open_approval_window(const App& app);

// Denies the waiting sign-in, if any, and logs it: the approval window was closed.
void deny_pending_mcp_access(const App& app);

}  // namespace mirvel::app
