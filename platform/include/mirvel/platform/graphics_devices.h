// The graphics devices of the machine as its Vulkan driver reports them. The Vulkan loader is
// loaded when they are asked for, so Mirvel runs on a machine without it (no devices then).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mirvel::platform {

struct GraphicsDevice {
  // Vulkan's physical device types; Cpu is a software device that runs on the processor.
  enum class Type { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };
  Type type = Type::Other;
  std::uint64_t local_memory = 0;  // bytes of the largest heap of the device's own memory
  std::string name;
};

class GraphicsDevices {
 public:
  virtual ~GraphicsDevices() = default;
  // Every device in the loader's order (the order in which the engine numbers them); none
  // when there is no loader or no driver, or the driver fails.
  virtual std::vector<GraphicsDevice> list() = 0;
};

// Through the Vulkan loader in the named shared library.
std::shared_ptr<GraphicsDevices> vulkan_graphics_devices(std::string library = "libvulkan.so.1");

}  // namespace mirvel::platform
