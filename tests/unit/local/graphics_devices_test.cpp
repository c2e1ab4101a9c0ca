// The graphics devices through the real Vulkan loader: Mesa's software device is listed for
// what it is, and a machine without the loader has no devices.
#include <gtest/gtest.h>

#include <algorithm>

#include "mirvel/platform/graphics_devices.h"

namespace mirvel::platform {
namespace {

TEST(VulkanDevices, ListsTheSoftwareDeviceAsOneOnTheProcessor) {
  auto devices = vulkan_graphics_devices()->list();
  auto software = std::find_if(devices.begin(), devices.end(), [](const GraphicsDevice& device) {
    return device.name.rfind("llvmpipe", 0) == 0;
  });
  ASSERT_NE(software, devices.end())
      << "no llvmpipe Vulkan device: install the Debian packages libvulkan1 and "
         "mesa-vulkan-drivers";
  EXPECT_EQ(software->type, GraphicsDevice::Type::Cpu);
  EXPECT_GT(software->local_memory, 0u);
}

TEST(VulkanDevices, NoLoaderNoDevices) {
  EXPECT_TRUE(vulkan_graphics_devices("libmirvel-no-such-vulkan.so.1")->list().empty());
}

}  // namespace
}  // namespace mirvel::platform
