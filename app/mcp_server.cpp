#include "app/mcp_server.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "app/app_state.h"
#include "app/provider_chat.h"
#include "app/public_address.h"
#include "app/tray_menu.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/mcp/error_text.h"
#include "core/mcp/http_server.h"
#include "core/mcp/oauth_endpoints.h"
#include "core/mcp/rpc.h"
#include "core/secret.h"
#include "core/summary/get_summary.h"

namespace mirvel::app {

namespace {

std::string loopback_origin(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

platform::WindowConfig approval_window_config() {
  platform::WindowConfig config;
  config.label = std::string(kApproveWindow);
  config.page = "approve.html";
  config.title = "Mirvel";
  // Tall enough for everything the page can show in either language: a client name of the
  // most characters registration keeps, in the widest letters, and a sign-in through the
  // public address, which says so above the code to compare and its warning.
  config.size = {440, 540};
  config.resizable = false;
  config.minimizable = false;
  config.maximizable = false;
  config.always_on_top = true;
  config.center = true;
  config.visible = true;
  config.focus = true;
  return config;
}

// The ngrok tunnel as the restart holds it.
class NgrokTunnel : public PublicTunnel {
 public:
  explicit NgrokTunnel(Tunnel tunnel) : tunnel_(std::move(tunnel)) {}
  TunnelState state() const override { return tunnel_state(tunnel_); }

 private:
  Tunnel tunnel_;
};

}  // namespace

TunnelStarter ngrok_tunnel_starter(platform::NgrokClientFactory make_client,
                                   std::shared_ptr<TunnelSleeper> sleeper) {
  return [make_client = std::move(make_client), sleeper = std::move(sleeper)](
             const AppHandle& app, const std::shared_ptr<AppState>& state,
             const std::string& authtoken, std::uint16_t port) -> std::unique_ptr<PublicTunnel> {
    // The state owns the tunnel, so the callback must not own the state.
    TunnelChangeCallback on_change =
        [weak_app = WeakAppHandle(app),
         weak_state = std::weak_ptr<AppState>(state)](const TunnelState& fresh) {
          AppHandle handle = weak_app.lock();
          std::shared_ptr<AppState> held = weak_state.lock();
          if (handle && held) on_tunnel_state_changed(handle, held, fresh);
        };
    return std::make_unique<NgrokTunnel>(start_tunnel_thread(
        authtoken, port, std::move(on_change), TunnelDependencies{make_client, sleeper}));
  };
}

TunnelStarter no_tunnel_starter() {
  return [](const AppHandle&, const std::shared_ptr<AppState>&, const std::string&,
            std::uint16_t) -> std::unique_ptr<PublicTunnel> {
    write_log_line("mcp: this build has no tunnel, so there is no public address");
    return nullptr;
  };
}

void restart_mcp_server(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  const auto [tunnel_on, public_port] = state->read_settings([](const Settings& settings) {
    return std::pair{settings.mcp_tunnel, settings.mcp_public_port};
  });
  std::optional<std::string> reason;
  {
    std::lock_guard tunnel_lock(state->tunnel_mutex);
    std::lock_guard listener_lock(state->listener_mutex);
    // The old tunnel goes before the old listener it forwards to.
    state->tunnel_handle.reset();
    state->mcp_listener.reset();
    state->tunnel_online.store(false);

    std::optional<std::uint16_t> port;
    std::optional<std::string> authtoken;
    if (tunnel_on) {
      auto saved = read_secret(kNgrokAuthtokenEntry);
      if (!saved) {
        reason = error_chain_text(saved.error());
      } else if (!*saved) {
        reason = translate(current_language(), "err.ngrok.save_first");
      } else {
        authtoken = std::move(**saved);
        port = 0;
      }
    } else if (public_port) {
      port = *public_port;
    }

    if (port) {
      McpServerOptions options;
      options.loopback_mode = !tunnel_on;
      auto started =
          start_mcp_http(*port, state->oauth, std::make_shared<AppMcpHandler>(state), options);
      if (!started) {
        write_log_line("mcp: could not serve the listener with sign-in: " +
                       error_chain_text(started.error(), Language::English));
        reason = error_chain_text(started.error());
      } else {
        const std::uint16_t bound = started->port();
        write_log_line("mcp: serving " + loopback_origin(bound) + "/mcp with sign-in");
        if (authtoken) {
          // The tunnel sets the public origin once it reports its address.
          if (state->start_tunnel) {
            state->tunnel_handle = state->start_tunnel(app, state, *authtoken, bound);
          }
        } else {
          state->oauth->set_public_origin(loopback_origin(bound));
        }
        state->mcp_listener = std::move(*started);
      }
    }
    std::unique_lock write(state->serving_error_mutex);
    state->serving_error = reason;
  }
  emit_mcp_tunnel_changed(app, state);
}

void emit_mcp_tunnel_changed(const AppHandle& app, const std::shared_ptr<AppState>& state) {
  (void)app->post(refresh_tray_closure(app, state));
  emit_to_all(*app, "mcp-tunnel-changed");
}

std::optional<llm::ChatClient> mcp_chat_client(const std::shared_ptr<AppState>& state) {
  auto client = chat_client_from_settings(state);
  if (!client) return std::nullopt;
  return std::move(*client);
}

std::optional<std::string> AppMcpHandler::handle(std::string_view body) const {
  const std::shared_ptr<AppState>& state = state_;
  const SummaryTool summary = [state](const SummaryArguments& arguments) {
    return get_summary(
        state->store, [state] { return mcp_chat_client(state); }, arguments);
  };
  return handle_mcp_request(body, McpContext{state->store, summary});
}

ApprovalHook request_mcp_approval(WeakAppHandle app) {
  return [app = std::move(app)](const PendingApproval& request) -> std::optional<bool> {
    write_log_line("mcp: a client that returns to " + request.redirect_host + " asks for access");
    if (AppHandle handle = app.lock()) {
      (void)handle->post([handle] { open_approval_window(*handle); });
    }
    return std::nullopt;
  };
}

void open_approval_window(const App& app) {
  platform::Shell& shell = app.shell();
  if (shell.has_window(kApproveWindow)) {
    // The page starts over and shows the new sign-in.
    (void)shell.eval(kApproveWindow, "location.reload()");
    (void)shell.show(kApproveWindow);
    (void)shell.focus(kApproveWindow);
    return;
  }
  if (auto built = shell.create_window(approval_window_config()); !built) {
    write_log_line("mcp: could not open the approval window: " + built.error());
    deny_pending_mcp_access(app);
  }
}

void deny_pending_mcp_access(const App& app) {
  std::shared_ptr<AppState> state = app.state();
  if (!state || !state->oauth) return;
  const std::optional<PendingApproval> pending = pending_approval(*state->oauth);
  if (!pending) return;
  answer_approval(*state->oauth, pending->id, false);
  write_log_line("mcp: access denied (the window was closed)");
}

}  // namespace mirvel::app
