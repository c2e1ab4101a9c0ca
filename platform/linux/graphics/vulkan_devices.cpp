// Only the loader's entry point is taken from the library; every other function comes
// through it, so nothing of Vulkan is linked into Mirvel.
#define VK_NO_PROTOTYPES
#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "mirvel/platform/graphics_devices.h"

namespace mirvel::platform {
namespace {

GraphicsDevice::Type type_of(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return GraphicsDevice::Type::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return GraphicsDevice::Type::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return GraphicsDevice::Type::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return GraphicsDevice::Type::Cpu;
    default:
      return GraphicsDevice::Type::Other;
  }
}

class Library {
 public:
  explicit Library(const std::string& name)
      : handle_(::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  void* symbol(const char* name) const {
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
  }

 private:
  void* handle_;
};

class VulkanDevices final : public GraphicsDevices {
 public:
  explicit VulkanDevices(std::string library) : library_(std::move(library)) {}

  std::vector<GraphicsDevice> list() override {
    Library vulkan(library_);
    auto get = reinterpret_cast<PFN_vkGetInstanceProcAddr>(vulkan.symbol("vkGetInstanceProcAddr"));
    if (get == nullptr) return {};
    auto create = reinterpret_cast<PFN_vkCreateInstance>(get(nullptr, "vkCreateInstance"));
    if (create == nullptr) return {};
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Mirvel";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (create(&info, nullptr, &instance) != VK_SUCCESS) return {};

    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(get(instance, "vkDestroyInstance"));
    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        get(instance, "vkEnumeratePhysicalDevices"));
    auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        get(instance, "vkGetPhysicalDeviceProperties"));
    auto memory = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        get(instance, "vkGetPhysicalDeviceMemoryProperties"));
    std::vector<GraphicsDevice> devices;
    if (enumerate != nullptr && properties != nullptr && memory != nullptr) {
      std::uint32_t count = 0;
      std::vector<VkPhysicalDevice> handles;
      VkResult result = VK_INCOMPLETE;
      // The count can grow between the two calls (a device plugged in): ask again then.
      while (result == VK_INCOMPLETE && enumerate(instance, &count, nullptr) == VK_SUCCESS) {
        handles.resize(count);
        result = enumerate(instance, &count, handles.data());
      }
      if (result == VK_SUCCESS) {
        handles.resize(count);
        for (VkPhysicalDevice handle : handles)
          devices.push_back(describe(handle, properties, memory));
      }
    }
    if (destroy != nullptr) destroy(instance, nullptr);
    return devices;
  }

 private:
  static GraphicsDevice describe(VkPhysicalDevice handle,
                                 PFN_vkGetPhysicalDeviceProperties properties,
                                 PFN_vkGetPhysicalDeviceMemoryProperties memory) {
    VkPhysicalDeviceProperties props{};
    properties(handle, &props);
    VkPhysicalDeviceMemoryProperties heaps{};
    memory(handle, &heaps);
    GraphicsDevice device;
    device.type = type_of(props.deviceType);
    device.name.assign(props.deviceName, ::strnlen(props.deviceName, sizeof props.deviceName));
    for (std::uint32_t i = 0; i < heaps.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
      if ((heaps.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0) {
        device.local_memory =
            std::max<std::uint64_t>(device.local_memory, heaps.memoryHeaps[i].size);
      }
    }
    return device;
  }

  std::string library_;
};

}  // namespace

std::shared_ptr<GraphicsDevices> vulkan_graphics_devices(std::string library) {
  return std::make_shared<VulkanDevices>(std::move(library));
}

}  // namespace mirvel::platform
