// The public address of the AI-client server: the user's switch for publishing it through
// the ngrok tunnel, the authtoken kept in the keyring, what the application does with each
// state the tunnel reports, and the status record the settings page shows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "core/status.h"
#include "core/tunnel/tunnel.h"

namespace mirvel::app {

struct AppState;

// Saves the switch `mcp_tunnel` and serves again as it now asks. Switching on needs a
// saved authtoken. The error is a text for the page, in the interface language.
std::optional<std::string> set_public_address(const AppHandle& app,
                                              const std::shared_ptr<AppState>& state, bool on);

// The tray's item "public": turns the switch the other way; a failure is logged and the
// unchanged state announced again. Runs on a one-shot thread.
void toggle_public_address_from_tray(const AppHandle& app);

// Checks the authtoken's form and keeps it in the keyring; a running tunnel restarts with
// it. The error is a text for the page.
std::optional<std::string> save_ngrok_token(const AppHandle& app,
                                            const std::shared_ptr<AppState>& state,
                                            std::string_view token);

// Deletes the authtoken from the keyring and turns the switch off.
std::optional<std::string> remove_ngrok_token(const AppHandle& app,
                                              const std::shared_ptr<AppState>& state);

// What the application does with a new state of the tunnel: the log, the public origin of
// sign-in, the last public address in the settings, the flags of the tray and the change
// event. On the tunnel's thread; takes neither handle mutex.
void on_tunnel_state_changed(const AppHandle& app, const std::shared_ptr<AppState>& state,
                             const TunnelState& fresh);

// The status of serving for the settings page.
McpInfo build_mcp_info(AppState& state);

}  // namespace mirvel::app
