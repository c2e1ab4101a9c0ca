#include "app/run.h"

#include <pthread.h>

#include <utility>

#include "app/mcp_server.h"
#include "app/shift_shortcuts.h"
#include "core/i18n.h"
#include "core/log.h"

namespace mirvel::app {

platform::CloseDecision on_window_event(const App& app, const std::string& label) {
  if (label == kMainWindow) {
    // Closing only hides: the page keeps its state for the next showing.
    (void)app.shell().hide(kMainWindow);
    return platform::CloseDecision::prevent;
  }
  if (label == kApproveWindow) {
    // Closing the approval window answers the waiting sign-in: no.
    deny_pending_mcp_access(app);
  }
  return platform::CloseDecision::allow;
}

void on_second_instance(const App& app, const platform::SecondInstance&) {
  show_main_window(app);
}

void on_run_event(const App& app, RunEvent event) {
  switch (event) {
    case RunEvent::Exit:
      // The Shift shortcuts go back to the user whatever the hotkey was.
      apply_shift_shortcuts(0);
      // The local speech server is stopped here; were Mirvel to die without this, the
      // server's process would still end with it.
      stop_local_engine(app);
      break;
  }
}

int run_app(const AppHandle& app, std::shared_ptr<const CommandTable> commands,
            const SetupOptions& options) {
  platform::Shell& shell = app->shell();
  shell.set_command_handler(command_handler(app, std::move(commands)));
  shell.set_close_request_handler([weak = WeakAppHandle(app)](const std::string& label) {
    AppHandle app = weak.lock();
    return app ? on_window_event(*app, label) : platform::CloseDecision::allow;
  });
  shell.set_second_instance_handler(
      [weak = WeakAppHandle(app)](const platform::SecondInstance& launch) {
        if (AppHandle app = weak.lock()) on_second_instance(*app, launch);
      });

  bool ready = false;
  int code = shell.run([&] {
    ready = true;
    if (auto done = setup(app, options); !done) {
      const std::string reason = done.error().chain_text();
      write_log_line("Failed to setup app: " + reason);
      app->remove_tray();
      // The log may be out of reach (a full disk among the causes): the user is told here,
      // and the program ends once the message is closed.
      shell.show_error_message(translate(current_language(), "app.start_failed"), reason);
      app->exit(1);
    }
  });
  if (!ready) {
    // The launch went to a running Mirvel (0), or the shell could not start at all.
    if (code != 0) write_log_line("error while running Mirvel: the desktop shell did not start");
    return code;
  }
  on_run_event(*app, RunEvent::Exit);
  return code;
}

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread;
  auto body = [](void* data) -> void* {
    (*static_cast<const std::function<void()>*>(data))();
    return nullptr;
  };
  if (ok) ok = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace mirvel::app
