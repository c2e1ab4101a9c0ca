// Target classification: before a recording goes to transcription, the engine records
// which window the text is meant for and how to put it there: a terminal (paste with
// Shift+Insert, line breaks flattened), an editable text field, or nothing editable (no
// paste), and whether the window's program runs with more rights than Mirvel (no paste
// either).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirvel/platform/accessibility.h"
#include "mirvel/platform/foreground.h"
#include "mirvel/platform/processes.h"

namespace mirvel::focus {

enum class TargetKind : std::uint8_t { Terminal = 0, Text = 1, None = 2 };

// "Terminal", "Text", "None".
std::string_view target_kind_name(TargetKind kind);

struct FocusTarget {
  std::string exe;           // file name of the window's program; empty when unreadable
  std::string window_class;  // the window's class name
  std::string title;
  std::string reason;               // why `kind` was chosen
  std::string uia;                  // the focused element's detail; empty when it was not probed
  platform::WindowHandle hwnd = 0;  // the foreground window; 0 when none
  bool elevated = false;            // the program runs with more rights (or unknown) and Mirvel not
  TargetKind kind = TargetKind::None;

  bool operator==(const FocusTarget&) const = default;
};

// The name lists of the rules. Executable names are compared lower-cased; a name without
// ".exe" also matches a list entry that is the name with ".exe" (so the Windows names of
// the lists and of the setting `editable_apps` find the same programs on Linux).
std::span<const std::string_view> terminal_window_classes();
std::span<const std::string_view> terminal_executables();
std::span<const std::string_view> browser_executables();

// Unicode lower case, independent of language.
std::string lower_text(std::string_view text);
// Whether the lower-cased executable name `lower` matches a lower-cased list entry.
bool executable_matches(std::string_view lower, std::string_view entry);

// The whole accessibility probe of one classification, a browser's second look included:
// the engine thread, which also serves the hotkey and the pill, never waits longer on it.
inline constexpr std::chrono::milliseconds kProbeBudget{400};

// What the classification asks of the desktop. `accessibility` may be null (no layer);
// `sleep` waits on the calling thread and `now` tells the time (both replaced in tests).
struct FocusPlatform {
  platform::Foreground* foreground = nullptr;
  platform::Processes* processes = nullptr;
  platform::Accessibility* accessibility = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Owned by the engine thread, which does every classification with it.
class FocusClassifier {
 public:
  FocusClassifier(FocusPlatform platform, const std::vector<std::string>& editable_apps);

  // Replaces the list of always-editable programs (lower-cased, not trimmed).
  void set_editable_apps(const std::vector<std::string>& editable_apps);
  const std::vector<std::string>& editable_apps() const { return editable_apps_; }
  bool self_elevated() const { return self_elevated_; }

  // The FocusTarget of the current foreground window. Never fails: what cannot be read
  // falls back to empty texts, no reason, or an undetermined elevation.
  FocusTarget classify_focus_target();

 private:
  FocusPlatform platform_;
  std::vector<std::string> editable_apps_;
  bool self_elevated_ = false;
};

FocusClassifier new_focus_classifier(FocusPlatform platform,
                                     const std::vector<std::string>& editable_apps);

// "target: Text [uia edit] gedit / Gedit (notes) uia: ct=50004 ..." (with " [elevated]"
// before " uia: " when elevated).
std::string focus_log_line(const FocusTarget& target);

// Refreshes the list from the setting `editable_apps`, classifies, logs, returns.
FocusTarget capture_focus_target(FocusClassifier& classifier,
                                 const std::vector<std::string>& editable_apps);

}  // namespace mirvel::focus
