#include "app/commands/table.h"

#include "app/commands/groups.h"

namespace mirvel::app {

std::shared_ptr<const CommandTable> application_commands() {
  auto table = std::make_shared<CommandTable>();
  add_logbook_commands(*table);
  add_project_commands(*table);
  add_settings_commands(*table);
  add_overlay_commands(*table);
  add_key_commands(*table);
  add_price_commands(*table);
  add_local_commands(*table);
  add_summary_commands(*table);
  add_data_commands(*table);
  add_mcp_commands(*table);
  add_feedback_commands(*table);
  add_update_commands(*table);
  return table;
}

}  // namespace mirvel::app
