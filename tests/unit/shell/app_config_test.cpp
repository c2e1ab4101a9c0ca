#include "core/assets/app_config.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "core/version.h"

namespace mirvel::assets {
namespace {

const platform::WindowConfig* window(const AppConfig& config, std::string_view label) {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

TEST(AppConfig, Identity) {
  const AppConfig& config = app_config();
  EXPECT_EQ(config.product_name, "Mirvel");
  EXPECT_EQ(config.version, "0.1.7");
  EXPECT_EQ(config.version, program_version());  // the build's one version text
  EXPECT_EQ(config.identifier, "com.tallowmere.app");
  EXPECT_EQ(config.package_name, "tallowmere");
  EXPECT_EQ(config.frontend_folder, "../ui");
  EXPECT_TRUE(config.global_bridge);
}

TEST(AppConfig, MainAndOverlayWindows) {
  const AppConfig& config = app_config();
  ASSERT_EQ(config.windows.size(), 2u);
  const auto* main = window(config, "main");
  const auto* overlay = window(config, "overlay");
  ASSERT_TRUE(main && overlay);

  EXPECT_EQ(main->page, "index.html");
  EXPECT_EQ(main->title, "Mirvel");
  EXPECT_EQ(main->size, (platform::LogicalSize{920, 680}));
  EXPECT_EQ(main->min_size, (platform::LogicalSize{520, 400}));
  EXPECT_FALSE(main->max_size);
  EXPECT_TRUE(main->center);
  EXPECT_FALSE(main->create_at_start);
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(main->resizable && main->decorations && main->focus && main->shadow);
  EXPECT_FALSE(main->transparent || main->always_on_top || main->skip_taskbar);

  EXPECT_EQ(overlay->page, "overlay.html");
  EXPECT_EQ(overlay->title, "Mirvel overlay");
  EXPECT_EQ(overlay->size, (platform::LogicalSize{320, 64}));
  EXPECT_FALSE(overlay->min_size || overlay->max_size);
  EXPECT_FALSE(overlay->center);
  EXPECT_TRUE(overlay->create_at_start);
  EXPECT_FALSE(overlay->visible || overlay->resizable || overlay->decorations || overlay->focus ||
               overlay->shadow);
  EXPECT_TRUE(overlay->transparent && overlay->always_on_top && overlay->skip_taskbar);
}

TEST(AppConfig, UpdaterAndCapability) {
  const AppConfig& config = app_config();
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(config.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(config.updater.endpoints[0].ends_with("/latest.json"));
  EXPECT_TRUE(config.updater.require_signed_version);
  EXPECT_EQ(config.updater.install_mode, "passive");

  // The key is a whole minisign public-key file: its comment line and its key line.
  ASSERT_EQ(config.updater.pubkey.size(), 152u);
  ASSERT_GE(sodium_init(), 0);
  std::string file(config.updater.pubkey.size(), '\0');
  size_t length = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(),
                              config.updater.pubkey.c_str(), config.updater.pubkey.size(), nullptr,
                              &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  file.resize(length);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
  std::string key_line = file.substr(file.find('\n') + 1);
  EXPECT_EQ(key_line.size(), 57u);  // "RW" + 54 base64 characters + line feed
  EXPECT_TRUE(key_line.starts_with("RW"));

  EXPECT_EQ(config.capability.windows, (std::vector<std::string>{"main", "overlay", "approve"}));
  EXPECT_TRUE(config.capability.local_pages_only);
}

TEST(AppConfig, ShellConfigCarriesWindowsAssetsAndIcon) {
  platform::ShellConfig shell = shell_config({"--flag"});
  EXPECT_EQ(shell.identifier, "com.tallowmere.app");
  EXPECT_EQ(shell.product_name, "Mirvel");
  EXPECT_TRUE(shell.single_instance);
  EXPECT_EQ(shell.args, std::vector<std::string>{"--flag"});
  EXPECT_EQ(shell.windows.size(), 2u);
  ASSERT_TRUE(shell.assets);
  EXPECT_TRUE(shell.assets("/index.html").has_value());
  ASSERT_GT(shell.icon_png.size(), 8u);
  EXPECT_EQ(shell.icon_png.substr(1, 3), "PNG");
}

}  // namespace
}  // namespace mirvel::assets
