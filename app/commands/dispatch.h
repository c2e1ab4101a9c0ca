// The command bridge's entry point: the catalogue of the 57 commands the pages may call
// (name, arguments in decoding order, whether it runs on the main thread or as a task, and
// whether it receives the application state), the table of the commands whose bodies are
// part of the program, and the handler that decodes a call, runs its body where the
// catalogue says and settles the page's call with an answer or a rejection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "app/app.h"
#include "app/commands/args.h"
#include "core/error.h"
#include "core/i18n.h"
#include "core/json.h"
#include "mirvel/platform/shell.h"

namespace mirvel::app {

enum class Runs { Main, Task };

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  Runs runs = Runs::Main;
  bool takes_state = true;
};

// The 57 commands, in the order of the pages' reference table.
std::span<const CommandSpec> command_catalogue();
const CommandSpec* find_command_spec(std::string_view name);

// Why a command did not answer, and in which form its text reaches the page.
struct Refusal {
  enum class Form {
    Translated,  // the error and its causes, localized links in the interface language
    Plain,       // the outermost error's own (English) text alone
    Key,         // the outermost localized link in the interface language, without causes
    Text,        // a finished text the command composed itself
  };
  Form form = Form::Translated;
  Error error;
  std::string text;

  // The rejection text, rendered in `language`.
  std::string render(Language language) const;
};

Refusal refuse(Error error);        // Translated
Refusal refuse_plain(Error error);  // Plain
Refusal refuse_key(Error error);    // Key
Refusal refuse_text(std::string text);

using CommandOutcome = tl::expected<json::ordered_json, Refusal>;

struct CommandContext {
  AppHandle app;
  std::shared_ptr<AppState> state;  // null for the commands that take none
  std::string window;               // label of the calling window
};

using CommandBody = std::function<CommandOutcome(CommandContext& context, const Args& args)>;

// The commands the program answers: a catalogue command and its body.
class CommandTable {
 public:
  struct Entry {
    const CommandSpec* spec = nullptr;
    CommandBody body;
  };

  // Adds the body of a catalogue command. False, adding nothing, for a name outside the
  // catalogue or one that has a body already.
  bool add(std::string_view name, CommandBody body);
  const Entry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// One call of a page. False for a name the table does not hold (nothing runs; the shell
// rejects the call). Otherwise true, after a main-thread command has run, or at once for a
// task command, which decodes, runs and settles from a task of the runtime.
bool invoke_handler(const AppHandle& app, const std::shared_ptr<const CommandTable>& table,
                    const platform::CommandCall& call, const Payload& payload,
                    platform::Responder responder);

// `invoke_handler` as the shell's command handler.
platform::CommandHandler command_handler(AppHandle app, std::shared_ptr<const CommandTable> table);

// The rejection of a command that needs the application state before setup registered it.
std::string state_not_managed_text(std::string_view command);

}  // namespace mirvel::app
