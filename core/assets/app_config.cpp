/*
 * Builds the application's fixed configuration once and derives the shell's configuration from it.
 * build() fills in the identity, the main and overlay windows, the updater settings and the pages'
 * capability. app_config() keeps the result in a function-local static, so every caller gets the
 * same object. shell_config() copies the identity and windows from it and adds the asset source,
 * the icon and this launch's arguments.
 */
#include "core/assets/app_config.h"

#include "core/assets/assets.h"
#include "core/version.h"

namespace mirvel::assets {

namespace {

AppConfig build() {
  AppConfig config;
  config.product_name = "Mirvel";
  config.version = std::string(program_version());
  config.identifier = "com.tallowmere.app";
  config.package_name = "tallowmere";
  config.frontend_folder = "../ui";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.png",
                         "icons/icon.ico"};
  config.global_bridge = true;

  platform::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Mirvel";
  main.size = {920, 680};
  main.min_size = platform::LogicalSize{520, 400};
  main.center = true;
  // Like the overlay below, the main window is configured hidden at creation.
  main.visible = false;
  main.focus = true;
  main.resizable = true;
  main.decorations = true;
  main.transparent = false;
  main.always_on_top = false;
  main.skip_taskbar = false;
  main.shadow = true;
  main.create_at_start = false;  // set-up builds it from this entry

  platform::WindowConfig overlay;
  overlay.label = "overlay";
  overlay.page = "overlay.html";
  overlay.title = "Mirvel overlay";
  overlay.size = {320, 64};
  overlay.center = false;  // placed at the bottom of the primary monitor by the pill
  overlay.visible = false;
  overlay.focus = false;
  overlay.resizable = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.shadow = false;
  overlay.create_at_start = true;

  config.windows = {main, overlay};

  config.updater.endpoints = {MIRVEL_UPDATE_ENDPOINT};
  config.updater.pubkey = std::string(update_public_key());  // a build setting
  config.updater.require_signed_version = true;
  config.updater.install_mode = "passive";

  config.capability.identifier = "default";
  // Names a third window label, "approve", alongside the two configured here.
  config.capability.windows = {"main", "overlay", "approve"};
  config.capability.local_pages_only = true;
  return config;
}

}  // namespace

const AppConfig& app_config() {
  // Built on the first call and kept for the life of the process; later calls return the same
  // object.
  static const AppConfig config = build();
  return config;
}

platform::ShellConfig shell_config(std::vector<std::string> args) {
  const AppConfig& config = app_config();
  platform::ShellConfig shell;
  shell.identifier = config.identifier;
  shell.product_name = config.product_name;
  shell.windows = config.windows;
  shell.assets = asset_source();
  // The icon is set only if the asset table has "/icon.png"; otherwise icon_png keeps its default.
  if (auto icon = serve_asset("/icon.png")) shell.icon_png = std::move(icon->bytes);
  shell.single_instance = true;
  shell.args = std::move(args);
  return shell;
}

}  // namespace mirvel::assets
