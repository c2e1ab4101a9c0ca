// The focused element through AT-SPI2: the application of the foreground window's process
// is found on the accessibility bus, and in its active window the element with the
// focused state. Its role, ARIA role, states and interfaces are put in the terms of the
// target classification. Without a session bus, or for an application that is not on the
// accessibility bus, the layer counts as unavailable.
#pragma once

#include <mutex>

#include "mirvel/platform/accessibility.h"

namespace mirvel::platform {

class AtspiAccessibility : public Accessibility {
 public:
  AtspiAccessibility() = default;
  // Every call to an application waits at most until `deadline` (and half a second).
  FocusProbe focused_element(WindowHandle window, const WindowInfo& info,
                             std::chrono::steady_clock::time_point deadline) override;

 private:
  std::mutex mutex_;
  int init_result_ = -1;  // atspi_init's answer; -1 before the first call
};

}  // namespace mirvel::platform
