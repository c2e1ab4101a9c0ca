// Graphics devices for tests: the list the test sets, and how often it was asked for.
#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include "mirvel/platform/graphics_devices.h"

namespace mirvel::platform::fake {

class FakeGraphicsDevices final : public GraphicsDevices {
 public:
  explicit FakeGraphicsDevices(std::vector<GraphicsDevice> devices = {})
      : devices_(std::move(devices)) {}

  std::vector<GraphicsDevice> list() override {
    ++asked;
    return devices_;
  }

  std::atomic<int> asked{0};

 private:
  std::vector<GraphicsDevice> devices_;
};

}  // namespace mirvel::platform::fake
