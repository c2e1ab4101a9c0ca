// The tray icon's menu and tooltip: what they hold (plain data, built whole from the
// settings, the projects, the saved ngrok authtoken and the update on offer), how they are
// kept current, and what a click on the icon or on an item does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "core/error.h"
#include "core/i18n.h"
#include "core/settings.h"
#include "core/store/projects.h"
#include "core/store/store.h"
#include "mirvel/platform/tray.h"

namespace mirvel::app {

struct AppState;

// Projects the submenu lists at most.
inline constexpr std::size_t kTrayProjects = 5;

// The model of the project submenu: none when there are no projects or they cannot be
// read. A selected project counts only when it still exists.
std::optional<ProjectMenu> list_tray_projects(const Store& store,
                                              std::optional<std::int64_t> selected_project_id);

// The whole menu, top to bottom: "open", the submenu "target" (with the model), the check
// item "public", a separator, "update" (with a version on offer) and "quit".
platform::TrayMenu build_tray_menu(Language language, bool public_on, bool token_saved,
                                   const std::optional<ProjectMenu>& projects,
                                   const std::optional<std::string>& update_version);

// The hint line (with the hotkey's label), then "\n" + the reachable line when `reachable`,
// then "\n" + the update line when a version is on offer.
std::string build_tray_tooltip(const Settings& settings, bool reachable,
                               const std::optional<std::string>& update_version);

// The menu for these settings: the projects from the state's store, whether an ngrok
// authtoken is saved, the update on offer.
platform::TrayMenu tray_menu_for(const AppState& state, const Settings& settings);

// Builds the menu and puts it on the icon "tray" (nothing without one); a menu that cannot
// be put in place is logged and the old one stays. Main thread.
void rebuild_tray_menu(const App& app, const Settings& settings);
// Sets the tooltip of the icon "tray" (nothing without one). Main thread.
void refresh_tray_tooltip(const App& app, const Settings& settings, bool reachable);

// For the main thread: tooltip, then menu, under the settings read lock.
std::function<void()> refresh_tray_closure(AppHandle app, std::shared_ptr<AppState> state);
// For the main thread: copies the settings, then rebuilds the menu and the tooltip.
std::function<void()> refresh_tray_from_state_closure(AppHandle app);

// A click on the icon: the left button released shows the main window.
void on_tray_click(const AppHandle& app, const platform::TrayClick& click);
// A chosen menu item, by its id. Main thread.
void on_tray_menu_event(const AppHandle& app, const std::string& id);
// The body of the one-shot thread of a project item ("project:none", "project:" + id).
void select_project_from_tray(const AppHandle& app, const std::string& id);

// A signed 64-bit decimal integer with an optional "+" or "-"; the error texts are
// "cannot parse integer from empty string", "invalid digit found in string", "number too
// large to fit in target type" and "number too small to fit in target type".
tl::expected<std::int64_t, std::string> parse_decimal_i64(std::string_view text);

}  // namespace mirvel::app
