// The focused element's part of the target classification: its detail text for the log
// and the rule, if any, that makes it an editable text target.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "mirvel/platform/accessibility.h"

namespace mirvel::focus {

struct ProbeResult {
  std::string detail;                 // "uia unavailable", "no focused element" or the fields
  std::optional<std::string> reason;  // "uia edit", "aria textbox", ... or none
};

// "ct=50004 role=textbox class=Entry value_writable=Some(true) text=true text_edit=true
// focusable=true".
std::string element_detail(const platform::FocusedElement& element);

// The first rule that makes the element editable: "uia edit", "aria textbox",
// "uia document", "uia writable value", "uia text-edit pattern", "browser rich text"; none
// otherwise. A document that is not writable stops the search.
std::optional<std::string> element_reason(const platform::FocusedElement& element, bool browser);

// Asks the accessibility layer (none: there is no layer) until `deadline` and applies the
// rules; a layer that did not answer in time counts as unavailable.
ProbeResult probe_focused_element(platform::Accessibility* accessibility,
                                  platform::WindowHandle window, const platform::WindowInfo& info,
                                  bool browser, std::chrono::steady_clock::time_point deadline);

}  // namespace mirvel::focus
