/*
 * Implements the application handle and the free helpers built on it. App holds references to the
 * shell and the runtime, a mutex-guarded shared pointer to the single AppState, and an owned tray
 * icon. The helpers route window queries, events and thread starts through the shell. Only the
 * state slot is locked; the tray members take no lock and depend on the header's main-thread-only
 * rule.
 */
#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace mirvel::app {

App::App(platform::Shell& shell, runtime::Runtime& runtime) : shell_(shell), runtime_(runtime) {}

bool App::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(state_mutex_);
  // A second registration leaves the first state in place, so every holder of the earlier pointer
  // still sees the same object.
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<AppState> App::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void App::set_tray(std::unique_ptr<platform::Tray> tray) {
  tray_ = std::move(tray);
}

platform::Tray* App::tray(std::string_view id) const {
  return tray_ && tray_->id() == id ? tray_.get() : nullptr;
}

void App::remove_tray() {
  tray_.reset();
}

void emit_to_all(const App& app, std::string_view event, std::string payload_json) {
  app.shell().emit_all(event, std::move(payload_json));
}

bool main_window_visible(const App& app) {
  auto visible = app.shell().is_visible(kMainWindow);
  // An empty optional (failed query) and a false answer both give false.
  return visible && *visible;
}

void show_main_window(const App& app) {
  platform::Shell& shell = app.shell();
  if (!shell.has_window(kMainWindow)) return;
  // Each request stands on its own: a window manager that refuses one still gets the next.
  (void)shell.show(kMainWindow);
  (void)shell.unminimize(kMainWindow);
  (void)shell.focus(kMainWindow);
  emit_to_all(app, "main-shown");
}

std::optional<std::uint64_t> main_window_handle(const App& app) {
  if (!app.shell().has_window(kMainWindow)) return std::nullopt;
  auto handle = app.shell().native_handle(kMainWindow);
  if (!handle || *handle == 0) return std::nullopt;
  return *handle;
}

void spawn_one_shot(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace mirvel::app
