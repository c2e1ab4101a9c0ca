#include "tray/ayatana_tray.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <utility>

namespace mirvel::platform {

namespace {

// The indicator shows mnemonic labels (an underscore marks the access key), so a literal
// underscore is written twice.
std::string mnemonic_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

class AyatanaTray final : public Tray {
 public:
  explicit AyatanaTray(TrayConfig config) : config_(std::move(config)) {}

  ~AyatanaTray() override {
    if (indicator_) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
  }

  ShellStatus start() {
    std::string icon_name = "mirvel";
    if (!config_.icon_png.empty()) {
      // The indicator takes icons by name from a folder: the PNG goes into one of the
      // user's runtime folder, written afresh at every start (one Mirvel runs at a time).
      icon_dir_ = std::string(g_get_user_runtime_dir()) + "/mirvel-tray";
      if (g_mkdir_with_parents(icon_dir_.c_str(), 0700) != 0) {
        return shell_error("cannot make the folder " + icon_dir_ + " for the tray icon");
      }
      std::string path = icon_dir_ + "/mirvel-tray.png";
      GError* error = nullptr;
      if (!g_file_set_contents(path.c_str(), config_.icon_png.data(),
                               static_cast<gssize>(config_.icon_png.size()), &error)) {
        std::string text = error ? error->message : "cannot write the tray icon";
        if (error) g_error_free(error);
        return shell_error(text);
      }
      icon_name = "mirvel-tray";
    }
    indicator_ = app_indicator_new(("mirvel-" + config_.id).c_str(), icon_name.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return shell_error("the tray icon could not be made");
    if (!icon_dir_.empty()) app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator_, icon_name.c_str(), "Mirvel");
    app_indicator_set_title(indicator_, config_.tooltip.c_str());
    if (auto set = set_menu(config_.menu); !set) return set;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  const std::string& id() const override { return config_.id; }

  ShellStatus set_menu(const TrayMenu& menu) override {
    GtkWidget* first = nullptr;
    GtkWidget* built = build(menu, &first);
    gtk_widget_show_all(built);
    // The middle-click item is let go first: taking a new menu, the indicator walks up from
    // that item to see whether it is in the menu, and from an item of the old menu it would
    // walk off the old menu's top into nothing (a Gtk-CRITICAL from gtk_widget_get_parent).
    app_indicator_set_secondary_activate_target(indicator_, nullptr);
    // The indicator takes the new menu and lets the old one go.
    app_indicator_set_menu(indicator_, GTK_MENU(built));
    // A middle click on the icon chooses the first item ("open").
    if (first) app_indicator_set_secondary_activate_target(indicator_, first);
    return {};
  }

  ShellStatus set_tooltip(const std::string& text) override {
    app_indicator_set_title(indicator_, text.c_str());
    return {};
  }

 private:
  struct Activation {
    AyatanaTray* tray;
    std::string id;
  };

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    if (activation->tray->config_.on_menu) activation->tray->config_.on_menu(activation->id);
  }

  GtkWidget* build(const TrayMenu& menu, GtkWidget** first) {
    GtkWidget* shell = gtk_menu_new();
    for (const TrayItem& item : menu) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case TrayItem::Kind::Separator:
          widget = gtk_separator_menu_item_new();
          break;
        case TrayItem::Kind::Check:
          widget = gtk_check_menu_item_new_with_mnemonic(mnemonic_escaped(item.text).c_str());
          // Set before the signal is connected: setting it activates the item.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
        case TrayItem::Kind::Submenu:
          widget = gtk_menu_item_new_with_mnemonic(mnemonic_escaped(item.text).c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build(item.items, nullptr));
          break;
        case TrayItem::Kind::Item:
          widget = gtk_menu_item_new_with_mnemonic(mnemonic_escaped(item.text).c_str());
          break;
      }
      gtk_widget_set_sensitive(widget, item.enabled);
      if (item.kind == TrayItem::Kind::Item || item.kind == TrayItem::Kind::Check) {
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(&AyatanaTray::on_activate),
            new Activation{this, item.id},
            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
            static_cast<GConnectFlags>(0));
        if (first && *first == nullptr) *first = widget;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
    return shell;
  }

  TrayConfig config_;
  AppIndicator* indicator_ = nullptr;
  std::string icon_dir_;
};

}  // namespace

TrayFactory ayatana_tray_factory() {
  return [](TrayConfig config) -> ShellResult<std::unique_ptr<Tray>> {
    auto tray = std::make_unique<AyatanaTray>(std::move(config));
    if (auto started = tray->start(); !started) return shell_error(started.error());
    return std::unique_ptr<Tray>(std::move(tray));
  };
}

}  // namespace mirvel::platform
