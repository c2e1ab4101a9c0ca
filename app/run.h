// Running the application on the desktop shell: the handlers the shell calls (commands,
// close requests, a later launch, the end of the event loop) and the run itself, from the
// ready event through setup to the exit code.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/commands/dispatch.h"
#include "app/setup.h"
#include "mirvel/platform/shell.h"

namespace mirvel::app {

// A close request: the main window only hides (Mirvel stays in the tray); every other
// window closes.
platform::CloseDecision on_window_event(const App& app, const std::string& label);

// A later launch of the program: the running one shows its main window.
void on_second_instance(const App& app, const platform::SecondInstance& launch);

enum class RunEvent { Exit };
// The event loop is ending. Main thread.
void on_run_event(const App& app, RunEvent event);

// Registers the handlers, runs the event loop with setup at its ready event and gives the
// exit code: 0 after Quit (or when the launch was handed to a running Mirvel), 1 when setup
// failed ("Failed to setup app: " + the error is logged) or the shell could not start.
int run_app(const AppHandle& app, std::shared_ptr<const CommandTable> commands,
            const SetupOptions& options);

// Runs `work` on a thread with a stack of `stack_bytes` and waits for it. False when the
// thread cannot be made.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace mirvel::app
