// The update commands: the status record, a check on request and the installation of the
// offered version. None refuses on its own account: failures end up in the status.
#include "app/update.h"
#include "app/app_state.h"
#include "app/commands/groups.h"
#include "core/status.h"

namespace mirvel::app {

namespace {

CommandOutcome update_info(CommandContext& context, const Args&) {
  return update_info_value(update_info_snapshot(context.state->update));
}

CommandOutcome update_check(CommandContext& context, const Args&) {
  check_for_update(context.state->update, context.app);
  return update_info_value(update_info_snapshot(context.state->update));
}

CommandOutcome update_install_command(CommandContext& context, const Args&) {
  return update_info_value(update_install(context.app, *context.state));
}

}  // namespace

void add_update_commands(CommandTable& table) {
  table.add("update_info", update_info);
  table.add("update_check", update_check);
  table.add("update_install", update_install_command);
}

}  // namespace mirvel::app
