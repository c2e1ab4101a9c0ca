#include "app/commands/dispatch.h"

#include <exception>
#include <utility>

#include "app/app_state.h"
#include "core/runtime/runtime.h"

namespace mirvel::app {

namespace {

using K = ArgKind;
constexpr Runs M = Runs::Main;
constexpr Runs T = Runs::Task;

const std::vector<CommandSpec>& catalogue() {
  static const std::vector<CommandSpec> commands = {
      {"list_entries",
       {{"filter", K::Filter}, {"cursor", K::OptionalCursor}, {"limit", K::OptionalInteger}},
       M},
      {"day_totals", {{"filter", K::Filter}, {"from", K::Text}, {"to", K::Text}}, M},
      {"dashboard", {{"from", K::Text}, {"to", K::Text}}, M},
      {"update_entry", {{"id", K::Integer}, {"text", K::Text}}, M},
      {"delete_entry", {{"id", K::Integer}}, M},
      {"move_entries", {{"ids", K::IntegerList}, {"projectId", K::OptionalInteger}}, M},
      {"list_projects", {}, M},
      {"get_selected_project", {}, M},
      {"set_selected_project", {{"id", K::OptionalInteger}}, M},
      {"create_project", {{"name", K::Text}, {"color", K::Text}}, M},
      {"rename_project", {{"id", K::Integer}, {"name", K::Text}}, M},
      {"set_project_color", {{"id", K::Integer}, {"color", K::Text}}, M},
      {"delete_project", {{"id", K::Integer}}, M},
      {"get_settings", {}, M},
      {"save_settings", {{"settings", K::SettingsObject}}, M},
      {"get_status", {}, M},
      {"list_providers", {}, M},
      {"list_hotkeys", {}, M, false},
      {"list_input_devices", {}, T, false},
      {"overlay_ready", {}, M, false},
      {"overlay_drawn", {{"seq", K::Unsigned}}, M, false},
      {"overlay_fit", {{"width", K::Number}, {"pill", K::Number}}, M, false},
      {"overlay_pick", {{"entryId", K::Integer}, {"projectId", K::OptionalInteger}}, M},
      {"overlay_done", {{"token", K::Unsigned}}, M},
      {"overlay_cycle_project", {}, M},
      {"send_feedback",
       {{"message", K::Text}, {"email", K::Text}, {"reasons", K::TextList}, {"source", K::Text}},
       T},
      {"set_api_key", {{"provider", K::Text}, {"key", K::Text}}, T},
      {"clear_api_key", {{"provider", K::Text}}, M},
      {"list_prices", {}, M},
      {"set_price", {{"model", K::Text}, {"price", K::OptionalPrice}}, M},
      {"local_info", {}, M},
      {"set_local_stt", {{"on", K::Boolean}}, M},
      {"set_local_gpu", {{"on", K::Boolean}}, M},
      {"set_local_model", {{"model", K::Text}}, M},
      {"local_cancel", {{"what", K::Text}}, M},
      {"local_retry", {}, M},
      {"local_remove_files", {}, M},
      {"mcp_info", {}, T},
      {"set_ngrok_token", {{"token", K::Text}}, T},
      {"clear_ngrok_token", {}, T},
      {"set_mcp_tunnel", {{"on", K::Boolean}}, T},
      {"mcp_clients", {}, M},
      {"mcp_remove_client", {{"id", K::NullableText}}, M},
      {"mcp_pending_approval", {}, M},
      {"mcp_decide", {{"id", K::Text}, {"allow", K::Boolean}}, M},
      {"update_info", {}, M},
      {"update_check", {}, T},
      {"update_install", {}, T},
      {"list_summaries", {{"project", K::OptionalInteger}, {"from", K::Text}, {"to", K::Text}}, M},
      {"summarise_day",
       {{"project", K::OptionalInteger}, {"day", K::Text}, {"force", K::Boolean}},
       T},
      {"default_summary_prompt", {}, M, false},
      {"suggest_summary_prompt", {{"projectId", K::Integer}}, T},
      {"set_summary_prompt", {{"projectId", K::Integer}, {"prompt", K::Text}}, M},
      {"export_data", {}, T},
      {"pick_import_file", {}, T},
      {"import_data", {{"path", K::Text}}, T},
      {"open_data_dir", {}, M},
  };
  return commands;
}

// Decodes, runs and settles one call; on whichever thread the catalogue says.
void run_call(const AppHandle& app, const CommandTable::Entry& entry, const std::string& window,
              const Payload& payload, platform::Responder& responder) {
  const CommandSpec& spec = *entry.spec;
  CommandContext context{app, nullptr, window};
  if (spec.takes_state) {
    context.state = app->state();
    if (!context.state) {
      responder.reject(state_not_managed_text(spec.name));
      return;
    }
  }
  auto args = decode_args(spec.name, spec.args, payload);
  if (!args) {
    responder.reject(std::move(args).error());
    return;
  }
  CommandOutcome outcome = entry.body(context, *args);
  if (outcome) {
    responder.resolve(json::write_compact(*outcome));
  } else {
    // Rendered now, so that a language switched meanwhile is the one the page reads.
    responder.reject(outcome.error().render(current_language()));
  }
}

// `run_call`, with a body that throws answered as an error: on the main thread a throw
// would end the process, on a task it would leave the page waiting.
void run_call_caught(const AppHandle& app, const CommandTable::Entry& entry,
                     const std::string& window, const Payload& payload,
                     platform::Responder& responder) {
  try {
    run_call(app, entry, window, payload, responder);
  } catch (const std::exception& error) {
    responder.reject(runtime::JoinError{runtime::JoinError::Kind::Panicked, error.what()}.text());
  } catch (...) {
    responder.reject(runtime::JoinError{runtime::JoinError::Kind::Panicked, {}}.text());
  }
}

}  // namespace

std::span<const CommandSpec> command_catalogue() {
  return catalogue();
}

const CommandSpec* find_command_spec(std::string_view name) {
  for (const CommandSpec& spec : catalogue()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::string Refusal::render(Language language) const {
  switch (form) {
    case Form::Translated:
      return localized_error_text(language, error);
    case Form::Plain:
      return error.text();
    case Form::Key:
      if (const LocalizedKey* key = error.localized_key()) return render_localized(*key, language);
      return error.text();
    case Form::Text:
      return text;
  }
  return text;
}

Refusal refuse(Error error) {
  return Refusal{Refusal::Form::Translated, std::move(error), {}};
}
Refusal refuse_plain(Error error) {
  return Refusal{Refusal::Form::Plain, std::move(error), {}};
}
Refusal refuse_key(Error error) {
  return Refusal{Refusal::Form::Key, std::move(error), {}};
}
Refusal refuse_text(std::string text) {
  return Refusal{Refusal::Form::Text, Error{}, std::move(text)};
}

bool CommandTable::add(std::string_view name, CommandBody body) {
  const CommandSpec* spec = find_command_spec(name);
  if (spec == nullptr || !body || entries_.contains(name)) return false;
  entries_.emplace(std::string(name), Entry{spec, std::move(body)});
  return true;
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string state_not_managed_text(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

bool invoke_handler(const AppHandle& app, const std::shared_ptr<const CommandTable>& table,
                    const platform::CommandCall& call, const Payload& payload,
                    platform::Responder responder) {
  const CommandTable::Entry* entry = table->find(call.name);
  if (entry == nullptr) return false;
  if (entry->spec->runs == Runs::Main) {
    run_call_caught(app, *entry, call.window, payload, responder);
    return true;
  }
  // The task keeps the table (and with it the entry) alive; nothing waits for it.
  (void)app->runtime().spawn(
      [app, table, entry, window = call.window, payload, responder]() mutable {
        run_call_caught(app, *entry, window, payload, responder);
      });
  return true;
}

platform::CommandHandler command_handler(AppHandle app, std::shared_ptr<const CommandTable> table) {
  return [app = std::move(app), table = std::move(table)](const platform::CommandCall& call,
                                                          platform::Responder responder) {
    return invoke_handler(app, table, call, Payload{call.args_json, call.bytes_payload},
                          std::move(responder));
  };
}

}  // namespace mirvel::app
