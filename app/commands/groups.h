// The groups of commands, each adding the bodies of its commands to the table. One source
// file per group (app/commands/<group>.cpp).
#pragma once

#include "app/commands/dispatch.h"

namespace mirvel::app {

void add_logbook_commands(CommandTable& table);   // entries, day totals, dashboard
void add_project_commands(CommandTable& table);   // projects and the new-dictation target
void add_settings_commands(CommandTable& table);  // settings and status
void add_overlay_commands(CommandTable& table);   // the pill's page
void add_key_commands(CommandTable& table);       // providers' API keys
void add_price_commands(CommandTable& table);     // price overrides
void add_local_commands(CommandTable& table);     // the local speech engine
void add_summary_commands(CommandTable& table);   // day summaries and prompts
void add_data_commands(CommandTable& table);      // export, import, data folder
void add_mcp_commands(CommandTable& table);       // AI clients and their sign-in
void add_feedback_commands(CommandTable& table);  // the feedback form
void add_update_commands(CommandTable& table);    // update status, check and installation

}  // namespace mirvel::app
