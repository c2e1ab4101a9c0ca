#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/commands/groups.h"
#include "app/public_address.h"
#include "core/log.h"
#include "core/mcp/oauth_endpoints.h"
#include "core/status.h"

namespace mirvel::app {

namespace {

// Told to the page when the file kept the clients that were just removed: the removal
// holds in memory, and the next successful save of the file keeps it.
json::ordered_json client_list(OAuthState& oauth) {
  json::ordered_json rows = json::ordered_json::array();
  for (const ClientInfo& client : oauth.list_clients()) rows.push_back(client_info_value(client));
  return rows;
}

CommandOutcome answer(std::optional<std::string> error) {
  if (error) return tl::unexpected(refuse_text(std::move(*error)));
  return json::ordered_json(nullptr);
}

}  // namespace

void add_mcp_commands(CommandTable& table) {
  table.add("mcp_info", [](CommandContext& context, const Args&) -> CommandOutcome {
    return mcp_info_value(build_mcp_info(*context.state));
  });

  table.add("set_mcp_tunnel", [](CommandContext& context, const Args& args) -> CommandOutcome {
    return answer(set_public_address(context.app, context.state, args.boolean("on")));
  });

  table.add("set_ngrok_token", [](CommandContext& context, const Args& args) -> CommandOutcome {
    return answer(save_ngrok_token(context.app, context.state, args.text("token")));
  });

  table.add("clear_ngrok_token", [](CommandContext& context, const Args&) -> CommandOutcome {
    return answer(remove_ngrok_token(context.app, context.state));
  });

  table.add("mcp_clients", [](CommandContext& context, const Args&) -> CommandOutcome {
    return client_list(*context.state->oauth);
  });

  table.add("mcp_remove_client", [](CommandContext& context, const Args& args) -> CommandOutcome {
    OAuthState& oauth = *context.state->oauth;
    const std::optional<std::string> id = args.nullable_text("id");
    const bool saved = id ? oauth.remove_client(*id) : oauth.remove_all_clients();
    write_log_line("mcp: access removed");
    // The page shows this in the interface language: the client stays listed, since a
    // restart would give it its access back.
    if (!saved) return tl::unexpected(refuse_key(Error::localized("err.mcp.remove_not_saved")));
    return client_list(oauth);
  });

  table.add("mcp_pending_approval", [](CommandContext& context, const Args&) -> CommandOutcome {
    const std::optional<PendingApproval> pending = pending_approval(*context.state->oauth);
    if (!pending) return json::ordered_json(nullptr);
    return pending_approval_value(*pending);
  });

  table.add("mcp_decide", [](CommandContext& context, const Args& args) -> CommandOutcome {
    OAuthState& oauth = *context.state->oauth;
    const std::string& id = args.text("id");
    const bool allow = args.boolean("allow");
    const std::optional<PendingApproval> pending = pending_approval(oauth);
    if (pending && pending->id == id) {
      answer_approval(oauth, id, allow);
      write_log_line(allow ? "mcp: access allowed" : "mcp: access denied");
    }
    // Destroying raises no close request, so a sign-in left unanswered here stays waiting.
    platform::Shell& shell = context.app->shell();
    if (shell.has_window(kApproveWindow)) (void)shell.destroy(kApproveWindow);
    emit_to_all(*context.app, "mcp-clients-changed");
    return json::ordered_json(nullptr);
  });
}

}  // namespace mirvel::app
