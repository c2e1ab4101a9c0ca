// The application configuration: who Mirvel is, the windows the shell makes from
// configuration, how the updater finds and checks an update, and what the pages may ask
// of the shell. All of it is fixed at build time.
#pragma once

#include <string>
#include <vector>

#include "mirvel/platform/shell.h"

namespace mirvel::assets {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // where the update manifest "latest.json" is fetched
  std::string pubkey;  // base64 of a minisign public-key file (comment line and key line)
  bool require_signed_version = true;  // the signature must name the version on offer
  std::string install_mode;            // how the installer runs: "passive"
};

// The pages' permissions: which windows they apply to, and only for pages served from the
// asset table. Of the shell's facilities the pages reach the command call and the event
// subscription; the updater is reached only through the application's commands.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local_pages_only = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string frontend_folder;  // the folder whose files make the asset table
  std::vector<std::string> bundle_icons;
  bool global_bridge = true;  // `invoke` and `listen` on a global object of every page
  std::vector<platform::WindowConfig> windows;
  UpdaterConfig updater;
  Capability capability;
};

const AppConfig& app_config();

// What the shell is built from: identity, the configured windows, the asset table as its
// asset source, "/icon.png" as the windows' icon, and this launch's arguments.
platform::ShellConfig shell_config(std::vector<std::string> args);

}  // namespace mirvel::assets
