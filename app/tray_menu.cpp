#include "app/tray_menu.h"

#include <limits>
#include <utility>

#include "app/app_state.h"
#include "app/public_address.h"
#include "core/log.h"
#include "core/secret.h"

namespace mirvel::app {

namespace {

using platform::TrayItem;
using Kind = platform::TrayItem::Kind;

TrayItem item(Kind kind, std::string id, std::string text, bool enabled = true,
              bool checked = false) {
  TrayItem out;
  out.kind = kind;
  out.id = std::move(id);
  out.text = std::move(text);
  out.enabled = enabled;
  out.checked = checked;
  return out;
}

TrayItem separator() {
  TrayItem out;
  out.kind = Kind::Separator;
  return out;
}

// The store's tray labels double "&", the accelerator mark of menus elsewhere; the tray
// here shows its texts as written, so the mark is taken back out.
std::string plain_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (std::size_t i = 0; i < label.size(); ++i) {
    out += label[i];
    if (label[i] == '&' && i + 1 < label.size() && label[i + 1] == '&') ++i;
  }
  return out;
}

bool token_saved() {
  auto token = read_secret(kNgrokAuthtokenEntry);
  return token && token->has_value();
}

// The version of the update on offer, or none.
std::optional<std::string> update_version_on_offer(const AppState& state) {
  return available_update_version(state.update);
}

}  // namespace

std::optional<ProjectMenu> list_tray_projects(const Store& store,
                                              std::optional<std::int64_t> selected_project_id) {
  auto list = list_projects(store);
  if (!list) return std::nullopt;
  std::optional<std::int64_t> selected;
  if (selected_project_id) {
    auto exists = project_exists(store, *selected_project_id);
    if (exists && *exists) selected = selected_project_id;
  }
  return project_menu_items(list->projects, selected, kTrayProjects);
}

platform::TrayMenu build_tray_menu(Language language, bool public_on, bool token_saved_now,
                                   const std::optional<ProjectMenu>& projects,
                                   const std::optional<std::string>& update_version) {
  platform::TrayMenu menu;
  menu.push_back(item(Kind::Item, "open", translate(language, "tray.open")));

  if (projects) {
    std::string name;
    for (const auto& [id, label] : projects->items) {
      if (projects->selected && id == *projects->selected) name = plain_label(label);
    }
    if (!projects->selected) name = translate(language, "overlay.no_project");
    TrayItem target = item(Kind::Submenu, "target",
                           translate_with_args(language, "tray.target", {{"name", name}}));
    target.items.push_back(item(Kind::Check, "project:none",
                                translate(language, "side.target.none"), true,
                                !projects->selected.has_value()));
    for (const auto& [id, label] : projects->items) {
      bool checked = projects->selected && *projects->selected == id;
      target.items.push_back(
          item(Kind::Check, "project:" + std::to_string(id), plain_label(label), true, checked));
    }
    if (projects->more) {
      target.items.push_back(separator());
      target.items.push_back(
          item(Kind::Item, "projects", translate(language, "tray.projects.all")));
    }
    menu.push_back(std::move(target));
  }

  menu.push_back(item(Kind::Check, "public", translate(language, "tray.public"),
                      public_on || token_saved_now, public_on));
  menu.push_back(separator());
  if (update_version) {
    menu.push_back(
        item(Kind::Item, "update",
             translate_with_args(language, "tray.update", {{"version", *update_version}})));
  }
  menu.push_back(item(Kind::Item, "quit", translate(language, "tray.quit")));
  return menu;
}

std::string build_tray_tooltip(const Settings& settings, bool reachable,
                               const std::optional<std::string>& update_version) {
  Language language = language_of_setting(settings.ui_language);
  std::string key(hotkey_or_default(settings.hotkey).label);
  std::string text = translate_with_args(
      language, settings.hands_free ? "tray.tooltip.hold_or_tap" : "tray.tooltip.hold",
      {{"key", key}});
  if (reachable) text += "\n" + translate(language, "tray.tooltip.reachable");
  if (update_version) {
    text +=
        "\n" + translate_with_args(language, "tray.tooltip.update", {{"version", *update_version}});
  }
  return text;
}

platform::TrayMenu tray_menu_for(const AppState& state, const Settings& settings) {
  bool saved = token_saved();
  auto projects = list_tray_projects(state.store, settings.selected_project_id);
  return build_tray_menu(language_of_setting(settings.ui_language), settings.mcp_tunnel, saved,
                         projects, update_version_on_offer(state));
}

void rebuild_tray_menu(const App& app, const Settings& settings) {
  platform::Tray* tray = app.tray(kTrayId);
  if (tray == nullptr) return;
  std::shared_ptr<AppState> state = app.state();
  if (!state) return;
  if (auto set = tray->set_menu(tray_menu_for(*state, settings)); !set) {
    write_log_line("could not rebuild the tray menu: " + set.error());
  }
}

void refresh_tray_tooltip(const App& app, const Settings& settings, bool reachable) {
  platform::Tray* tray = app.tray(kTrayId);
  if (tray == nullptr) return;
  std::optional<std::string> version;
  if (std::shared_ptr<AppState> state = app.state()) version = update_version_on_offer(*state);
  (void)tray->set_tooltip(build_tray_tooltip(settings, reachable, version));
}

std::function<void()> refresh_tray_closure(AppHandle app, std::shared_ptr<AppState> state) {
  return [app = std::move(app), state = std::move(state)] {
    // Settings first, store second (the menu reads the projects under the read lock).
    state->read_settings([&](const Settings& settings) {
      refresh_tray_tooltip(*app, settings, state->tunnel_online.load());
      rebuild_tray_menu(*app, settings);
      return 0;
    });
  };
}

std::function<void()> refresh_tray_from_state_closure(AppHandle app) {
  return [app = std::move(app)] {
    std::shared_ptr<AppState> state = app->state();
    if (!state) return;
    Settings settings = state->settings_copy();
    rebuild_tray_menu(*app, settings);
    refresh_tray_tooltip(*app, settings, state->tunnel_online.load());
  };
}

void on_tray_click(const AppHandle& app, const platform::TrayClick& click) {
  if (click.button == platform::TrayButton::Left && click.state == platform::TrayButtonState::Up) {
    show_main_window(*app);
  }
}

void on_tray_menu_event(const AppHandle& app, const std::string& id) {
  if (id == "open" || id == "projects" || id == "update") {
    show_main_window(*app);
  } else if (id == "quit") {
    app->exit(0);
  } else if (id.size() >= 8 && id.starts_with("project:")) {
    spawn_one_shot([app, id] { select_project_from_tray(app, id); });
  } else if (id == "public") {
    spawn_one_shot([app] { toggle_public_address_from_tray(app); });
  }
}

tl::expected<std::int64_t, std::string> parse_decimal_i64(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return tl::unexpected(std::string("invalid digit found in string"));
  }
  // Accumulated towards the sign, so that the lowest value fits.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
    int digit = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
        return tl::unexpected(std::string("number too small to fit in target type"));
      }
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return tl::unexpected(std::string("number too large to fit in target type"));
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

void select_project_from_tray(const AppHandle& app, const std::string& id) {
  std::shared_ptr<AppState> state = app->state();
  if (!state) return;
  auto chosen = [&]() -> tl::expected<std::optional<std::int64_t>, std::string> {
    if (!id.starts_with("project:")) return tl::unexpected(std::string("not a project item"));
    std::string_view rest = std::string_view(id).substr(8);
    if (rest == "none") return std::optional<std::int64_t>{};
    auto parsed = parse_decimal_i64(rest);
    if (!parsed) return tl::unexpected(parsed.error());
    auto exists = project_exists(state->store, *parsed);
    if (!exists || !*exists) return tl::unexpected(std::string("the project is gone"));
    return std::optional<std::int64_t>(*parsed);
  }();
  if (chosen) {
    if (auto error = store_settings(*state, *chosen)) chosen = tl::unexpected(*error);
  }
  if (chosen) {
    write_log_line("tray: project -> " + (chosen->has_value() ? std::to_string(**chosen) : "none"));
  } else {
    write_log_line("tray: could not select " + id + ": " + chosen.error());
  }
  emit_projects_changed(app);
}

}  // namespace mirvel::app
