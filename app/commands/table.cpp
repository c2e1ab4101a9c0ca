#include "app/commands/table.h"

namespace mirvel::app {

std::shared_ptr<const CommandTable> application_commands() {
  auto table = std::make_shared<CommandTable>();
  // Each group of commands adds its bodies here as it becomes part of the program.
  return table;
}

}  // namespace mirvel::app
