// The accessibility layer's view of the element that has the keyboard focus, in the terms
// of the target classification: a control type, an ARIA role, and which editing
// capabilities the element offers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "mirvel/platform/foreground.h"

namespace mirvel::platform {

// Control type ids of the classification (UI Automation's numbering).
inline constexpr std::int32_t kControlTypeEdit = 50004;
inline constexpr std::int32_t kControlTypeDocument = 50030;

struct FocusedElement {
  std::int32_t control_type = 0;       // 0 when unknown
  std::string aria_role;               // empty when none
  std::string class_name;              // empty when none
  std::optional<bool> value_writable;  // none: the element has no value or cannot tell
  bool text_pattern = false;           // offers its text
  bool text_edit_pattern = false;      // offers text editing
  bool keyboard_focusable = false;
};

struct FocusProbe {
  enum class Status : std::uint8_t {
    Unavailable,       // no accessibility layer to ask, or it did not answer in time
    NoFocusedElement,  // it answered, but knows no focused element
    Found,
  };
  Status status = Status::Unavailable;
  FocusedElement element;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // The focused element of the desktop; `window` and `info` name the foreground window,
  // for layers that look for the focus application by application. Once `deadline` has
  // passed the layer stops asking and answers Unavailable: it does not know.
  virtual FocusProbe focused_element(WindowHandle window, const WindowInfo& info,
                                     std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace mirvel::platform
