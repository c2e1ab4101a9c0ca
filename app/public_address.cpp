#include "app/public_address.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "app/app_state.h"
#include "app/mcp_server.h"
#include "core/i18n.h"
#include "core/log.h"
#include "core/mcp/error_text.h"
#include "core/secret.h"
#include "core/tunnel/authtoken.h"
#include "core/tunnel/reasons.h"

namespace mirvel::app {

namespace {

// The text of a failed save for the page: its outermost message alone.
std::string outermost_text(const Error& error) {
  if (const LocalizedKey* key = error.localized_key()) {
    return render_localized(*key, current_language());
  }
  return error.text();
}

}  // namespace

std::optional<std::string> set_public_address(const AppHandle& app,
                                              const std::shared_ptr<AppState>& state, bool on) {
  if (on) {
    auto saved = read_secret(kNgrokAuthtokenEntry);
    if (!saved) return error_chain_text(saved.error());
    if (!*saved) return translate(current_language(), "err.ngrok.save_first");
  }
  auto written = state->write_settings([on](Settings& settings) { settings.mcp_tunnel = on; });
  if (!written) return outermost_text(written.error());
  state->address_changed.store(false);
  write_log_line(on ? "mcp: public address on" : "mcp: public address off");
  restart_mcp_server(app, state);
  return std::nullopt;
}

void toggle_public_address_from_tray(const AppHandle& app) {
  std::shared_ptr<AppState> state = app->state();
  if (!state) return;
  const bool on = !state->read_settings([](const Settings& s) { return s.mcp_tunnel; });
  if (auto error = set_public_address(app, state, on)) {
    write_log_line(std::string("mcp: could not turn the public address ") + (on ? "on" : "off") +
                   ": " + *error);
    emit_mcp_tunnel_changed(app, state);
  }
}

std::optional<std::string> save_ngrok_token(const AppHandle& app,
                                            const std::shared_ptr<AppState>& state,
                                            std::string_view token) {
  auto checked = checked_ngrok_authtoken(token);
  if (!checked) return localized_error_text(current_language(), checked.error());
  if (auto stored = save_secret(kNgrokAuthtokenEntry, *checked); !stored) {
    return error_chain_text(stored.error());
  }
  write_log_line("mcp: ngrok authtoken saved");
  if (state->read_settings([](const Settings& s) { return s.mcp_tunnel; })) {
    restart_mcp_server(app, state);
  } else {
    emit_mcp_tunnel_changed(app, state);
  }
  return std::nullopt;
}

std::optional<std::string> remove_ngrok_token(const AppHandle& app,
                                              const std::shared_ptr<AppState>& state) {
  if (auto deleted = delete_secret(kNgrokAuthtokenEntry); !deleted) {
    return error_chain_text(deleted.error());
  }
  write_log_line("mcp: ngrok authtoken removed");
  bool was_on = false;
  auto written = state->write_settings([&](Settings& settings) {
    was_on = settings.mcp_tunnel;
    settings.mcp_tunnel = false;
  });
  if (!written) return outermost_text(written.error());
  if (was_on) {
    restart_mcp_server(app, state);
  } else {
    emit_mcp_tunnel_changed(app, state);
  }
  return std::nullopt;
}

void on_tunnel_state_changed(const AppHandle& app, const std::shared_ptr<AppState>& state,
                             const TunnelState& fresh) {
  if (std::holds_alternative<TunnelConnecting>(fresh)) {
    write_log_line("mcp: connecting to ngrok");
  } else if (const auto* online = std::get_if<TunnelOnline>(&fresh)) {
    const std::string& url = online->url;
    state->oauth->set_public_origin(url, /*published=*/true);
    auto saved = state->write_settings_if_changed([&](Settings& settings) {
      if (url_changed(settings.mcp_tunnel_url, url)) state->address_changed.store(true);
      if (settings.mcp_tunnel_url == url) return false;
      settings.mcp_tunnel_url = url;
      return true;
    });
    if (!saved) {
      write_log_line("could not save settings.json: " +
                     error_chain_text(saved.error(), Language::English));
    }
    write_log_line("mcp: reachable from the internet at " + url);
  } else {
    // The log is read by whoever helps, so the reason is always in English.
    const TunnelStatus status = tunnel_status_view(fresh, Language::English);
    write_log_line("mcp: the tunnel is down: " + status.reason.value_or(""));
  }
  state->tunnel_online.store(std::holds_alternative<TunnelOnline>(fresh));
  emit_mcp_tunnel_changed(app, state);
}

McpInfo build_mcp_info(AppState& state) {
  McpInfo info;
  std::optional<TunnelState> tunnel;
  {
    std::lock_guard lock(state.tunnel_mutex);
    if (state.tunnel_handle) tunnel = state.tunnel_handle->state();
  }
  std::lock_guard listener_lock(state.listener_mutex);
  if (state.mcp_listener) {
    info.public_url = "http://127.0.0.1:" + std::to_string(state.mcp_listener->port()) + "/mcp";
  }
  std::shared_lock error_lock(state.serving_error_mutex);
  info.public_error = state.serving_error;
  state.read_settings([&](const Settings& settings) {
    info.tunnel_enabled = settings.mcp_tunnel;
    auto saved = read_secret(kNgrokAuthtokenEntry);
    info.tunnel_token_saved = saved && saved->has_value();
    return 0;
  });
  if (tunnel) {
    if (const auto* online = std::get_if<TunnelOnline>(&*tunnel)) {
      info.tunnel_url = online->url + "/mcp";
    }
    info.tunnel = tunnel_status_view(*tunnel, current_language());
    info.tunnel_address_changed = state.address_changed.load();
  }
  return info;
}

}  // namespace mirvel::app
