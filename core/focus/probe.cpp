/*
 * Turns the accessibility layer's answer about the focused element into the two things the
 * classification needs: a detail text for the log and, when a rule matches, the reason the element
 * counts as editable text. probe_focused_element asks the layer once. It maps each non-found
 * status to a fixed detail with no reason. Only for a found element does it build the detail with
 * element_detail and the reason with element_reason.
 */
#include "core/focus/probe.h"

#include <algorithm>
#include <cctype>

namespace mirvel::focus {

using platform::FocusedElement;
using platform::FocusProbe;

namespace {

std::string optional_bool_text(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

const char* bool_text(bool value) {
  return value ? "true" : "false";
}

// Lowers byte by byte; the cast to unsigned char keeps bytes above 127 from reaching std::tolower
// as negative values.
std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string element_detail(const FocusedElement& e) {
  std::string out = "ct=" + std::to_string(e.control_type);
  out += " role=" + ascii_lower(e.aria_role);
  out += " class=" + e.class_name;
  out += " value_writable=" + optional_bool_text(e.value_writable);
  out += std::string(" text=") + bool_text(e.text_pattern);
  out += std::string(" text_edit=") + bool_text(e.text_edit_pattern);
  out += std::string(" focusable=") + bool_text(e.keyboard_focusable);
  return out;
}

std::optional<std::string> element_reason(const FocusedElement& e, bool browser) {
  // Not read-only: writable, or no answer either way.
  const bool not_read_only = e.value_writable != std::optional<bool>(false);
  // Only an explicit true counts here, while not_read_only also accepts a missing answer.
  const bool writable = e.value_writable == std::optional<bool>(true);
  const std::string role = ascii_lower(e.aria_role);

  // The rules run in order and the first match wins: an Edit element whose writability is unknown
  // gives "uia edit" before the document or value rules are reached.
  if (e.control_type == platform::kControlTypeEdit && not_read_only) return "uia edit";
  if ((role == "textbox" || role == "combobox" || role == "searchbox") && not_read_only) {
    return "aria textbox";
  }
  if (e.control_type == platform::kControlTypeDocument) {
    // A read-only document (a page being read, a PDF) takes no paste, whatever else it
    // offers.
    if (writable) return "uia document";
    return std::nullopt;
  }
  if (writable) return "uia writable value";
  // Reached only when value_writable is empty (no answer), since an explicit true returned above;
  // an explicit false never matches this rule.
  if (!e.value_writable && e.text_edit_pattern) return "uia text-edit pattern";
  // Applies only when the caller flags a browser window, and needs both the text pattern and
  // keyboard focus.
  if (browser && e.text_pattern && e.keyboard_focusable) return "browser rich text";
  return std::nullopt;
}

ProbeResult probe_focused_element(platform::Accessibility* accessibility,
                                  platform::WindowHandle window, const platform::WindowInfo& info,
                                  bool browser, std::chrono::steady_clock::time_point deadline) {
  // A missing layer gives the same detail as a layer reporting Unavailable.
  if (accessibility == nullptr) return {"uia unavailable", std::nullopt};
  const FocusProbe probe = accessibility->focused_element(window, info, deadline);
  switch (probe.status) {
    case FocusProbe::Status::Unavailable:
      return {"uia unavailable", std::nullopt};
    case FocusProbe::Status::NoFocusedElement:
      return {"no focused element", std::nullopt};
    case FocusProbe::Status::Found:
      break;
  }
  return {element_detail(probe.element), element_reason(probe.element, browser)};
}

}  // namespace mirvel::focus
