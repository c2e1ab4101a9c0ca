// The commands Mirvel answers: every catalogue command whose body is part of the program.
// A name without a body here is unknown to the pages ("Command {name} not found").
#pragma once

#include <memory>

#include "app/commands/dispatch.h"

namespace mirvel::app {

std::shared_ptr<const CommandTable> application_commands();

}  // namespace mirvel::app
