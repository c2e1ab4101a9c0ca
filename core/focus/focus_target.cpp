/*
 * Decides what kind of target the foreground window is for typed text: a terminal, a text field,
 * or nothing. FocusClassifier holds the platform hooks, the user's editable apps in lower case,
 * and whether this process is elevated. classify_focus_target tries, in order, a terminal window
 * class or program name, an editable-app rule, an accessibility probe of the focused element with
 * one retry for browsers, and the system caret; the first that fits decides. capture_focus_target
 * refreshes the app rules, classifies the window and writes the result to the log.
 */
#include "core/focus/focus_target.h"

#include <algorithm>
#include <thread>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/focus/probe.h"
#include "core/log.h"

namespace mirvel::focus {

namespace {

// Windows names first, then the X11 class names (WM_CLASS) of common terminals.
constexpr std::string_view kTerminalClasses[] = {"PuTTY",
                                                 "mintty",
                                                 "ConsoleWindowClass",
                                                 "CASCADIA_HOSTING_WINDOW_CLASS",
                                                 "XTerm",
                                                 "UXTerm",
                                                 "Gnome-terminal",
                                                 "gnome-terminal",
                                                 "org.gnome.Console",
                                                 "kgx",
                                                 "konsole",
                                                 "Konsole",
                                                 "Alacritty",
                                                 "kitty",
                                                 "org.wezfurlong.wezterm",
                                                 "URxvt",
                                                 "Rxvt",
                                                 "Xfce4-terminal",
                                                 "Terminator",
                                                 "Tilix",
                                                 "com.gexperts.Tilix",
                                                 "st-256color",
                                                 "foot",
                                                 "footclient",
                                                 "Lxterminal",
                                                 "Mate-terminal",
                                                 "Terminology",
                                                 "qterminal",
                                                 "Guake",
                                                 "Tilda",
                                                 "Sakura",
                                                 "com.mitchellh.ghostty",
                                                 "Eterm"};

// Lower-case program names: Windows names first, then Linux program files.
constexpr std::string_view kTerminalExecutables[] = {"warp.exe",
                                                     "putty.exe",
                                                     "hyper.exe",
                                                     "tabby.exe",
                                                     "mintty.exe",
                                                     "alacritty.exe",
                                                     "wezterm-gui.exe",
                                                     "windowsterminal.exe",
                                                     "xterm",
                                                     "uxterm",
                                                     "gnome-terminal-server",
                                                     "kgx",
                                                     "konsole",
                                                     "kitty",
                                                     "urxvt",
                                                     "rxvt",
                                                     "urxvtd",
                                                     "xfce4-terminal",
                                                     "tilix",
                                                     "st",
                                                     "foot",
                                                     "footclient",
                                                     "lxterminal",
                                                     "mate-terminal",
                                                     "terminology",
                                                     "qterminal",
                                                     "tilda",
                                                     "sakura",
                                                     "ghostty",
                                                     "warp-terminal",
                                                     "eterm",
                                                     "cool-retro-term",
                                                     "ptyxis-agent"};

// Being in this list only changes how the probe runs and allows its retry; it never decides the
// kind by itself.
constexpr std::string_view kBrowserExecutables[] = {
    "chrome.exe",  "msedge.exe",  "brave.exe", "opera.exe", "firefox.exe",
    "vivaldi.exe", "arc.exe",     "zen.exe",   "chromium",  "firefox-esr",
    "firefox-bin", "vivaldi-bin", "zen-bin"};

// Matches through executable_matches, so a Linux program name also matches an entry that is that
// name plus ".exe".
bool in_list(std::string_view lower, std::span<const std::string_view> list) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view entry) { return executable_matches(lower, entry); });
}

// Splits only at '/'; a path without one comes back whole.
std::string file_name_part(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  return path.substr(slash + 1);
}

// The wait before the second probe of a browser. The retry happens only when this wait still ends
// before the probe deadline.
constexpr std::chrono::milliseconds kBrowserRetry{150};

}  // namespace

// The return after the switch covers values outside the enumeration.
std::string_view target_kind_name(TargetKind kind) {
  switch (kind) {
    case TargetKind::Terminal:
      return "Terminal";
    case TargetKind::Text:
      return "Text";
    case TargetKind::None:
      return "None";
  }
  return "None";
}

std::span<const std::string_view> terminal_window_classes() {
  return kTerminalClasses;
}
std::span<const std::string_view> terminal_executables() {
  return kTerminalExecutables;
}
std::span<const std::string_view> browser_executables() {
  return kBrowserExecutables;
}

// Lower-cases by Unicode rules in the root locale, so the result does not depend on the user's
// language. The text goes from UTF-8 to UTF-16 and back.
std::string lower_text(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// An empty name never matches, so a window whose program is unknown matches no program list or app
// rule. Example: lower "code" against entry "code.exe": 8 == 4 + 4, the first four characters
// agree and the rest is ".exe", so the result is true. Lower "code.exe" against entry "code" is
// false.
bool executable_matches(std::string_view lower, std::string_view entry) {
  if (lower.empty()) return false;
  if (lower == entry) return true;
  // Linux program files carry no extension: "code" is the program the Windows name
  // "code.exe" means.
  constexpr std::string_view kExe = ".exe";
  return entry.size() == lower.size() + kExe.size() && entry.substr(0, lower.size()) == lower &&
         entry.substr(lower.size()) == kExe;
}

// Missing sleep and clock hooks get the real ones, so callers such as tests can pass their own.
// This process's elevation is read once here; without a process hook, it is taken as not elevated.
FocusClassifier::FocusClassifier(FocusPlatform platform,
                                 const std::vector<std::string>& editable_apps)
    : platform_(std::move(platform)) {
  if (!platform_.sleep) {
    platform_.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  }
  if (!platform_.now) platform_.now = [] { return std::chrono::steady_clock::now(); };
  self_elevated_ = platform_.processes && platform_.processes->current_process_elevated();
  set_editable_apps(editable_apps);
}

// Rules are stored lower-cased because they are compared with the lower-cased program name.
void FocusClassifier::set_editable_apps(const std::vector<std::string>& editable_apps) {
  editable_apps_.clear();
  for (const auto& app : editable_apps) editable_apps_.push_back(lower_text(app));
}

FocusTarget FocusClassifier::classify_focus_target() {
  FocusTarget t;
  // Without a foreground hook the window is 0, and the result is None.
  const platform::WindowHandle window =
      platform_.foreground ? platform_.foreground->foreground_window() : 0;
  if (window == 0) {
    t.reason = "no foreground window";
    t.kind = TargetKind::None;
    return t;
  }
  t.hwnd = window;
  const platform::WindowInfo info = platform_.foreground->window_info(window);
  t.window_class = info.window_class;
  t.title = info.title;

  platform::ProcessInfo process;
  if (info.pid && platform_.processes) process = platform_.processes->inspect(*info.pid);
  if (!info.pid) {
    // An X11 window need not name its process (and one from another computer cannot):
    // that says nothing about its rights, so it is not taken for an elevated one.
    t.elevated = false;
  } else if (!process.opened) {
    // A process that this one could not open is taken as elevated, unless this process is elevated
    // itself.
    t.elevated = !self_elevated_;
  } else {
    // Without an image path, t.exe stays empty, and every program-name check below then fails.
    if (process.image_path) t.exe = file_name_part(*process.image_path);
    // Any elevation other than No counts, again only when this process is not elevated.
    t.elevated = process.elevation != platform::Elevation::No && !self_elevated_;
  }
  const std::string lower = lower_text(t.exe);

  const auto& classes = terminal_window_classes();
  // Class names are compared exactly and case-sensitively, which is why some classes are listed in
  // two spellings. A terminal found by class or program wins over every later rule.
  if (std::find(classes.begin(), classes.end(), t.window_class) != classes.end() ||
      in_list(lower, terminal_executables())) {
    t.kind = TargetKind::Terminal;
    t.reason = "terminal";
    return t;
  }
  // App rules run after the terminal checks, so a rule cannot turn a terminal into Text.
  if (std::any_of(editable_apps_.begin(), editable_apps_.end(),
                  [&](const std::string& app) { return executable_matches(lower, app); })) {
    t.kind = TargetKind::Text;
    t.reason = "app rule";
    return t;
  }

  const bool browser = in_list(lower, browser_executables());
  // A slow or huge accessibility tree must not hold the engine: the probe has one budget,
  // and what it has not learnt by then is not known.
  const auto deadline = platform_.now() + kProbeBudget;
  ProbeResult probe =
      probe_focused_element(platform_.accessibility, window, info, browser, deadline);
  // The retry runs only when the first probe gave no reason, the program is a browser, and the
  // wait would still end before the deadline. It shares that same deadline.
  if (!probe.reason && browser && platform_.now() + kBrowserRetry < deadline) {
    // A browser reports the focus of a page a moment after the page took it.
    platform_.sleep(kBrowserRetry);
    probe = probe_focused_element(platform_.accessibility, window, info, browser, deadline);
  }
  // The detail of the last probe is kept for the log, whatever the outcome.
  t.uia = probe.detail;
  if (probe.reason) {
    t.kind = TargetKind::Text;
    t.reason = *probe.reason;
    return t;
  }
  // When the probe gives no reason, a window with a system caret is still treated as text.
  if (platform_.foreground->has_caret(window)) {
    t.kind = TargetKind::Text;
    t.reason = "system caret";
  } else {
    t.kind = TargetKind::None;
    t.reason = "focused element not editable";
  }
  return t;
}

FocusClassifier new_focus_classifier(FocusPlatform platform,
                                     const std::vector<std::string>& editable_apps) {
  return FocusClassifier(std::move(platform), editable_apps);
}

// A terminal returns before the probe, so its uia part is empty, as in "target: Terminal
// [terminal] kitty / kitty (shell) uia: ".
std::string focus_log_line(const FocusTarget& t) {
  std::string line = "target: ";
  line += target_kind_name(t.kind);
  line += " [" + t.reason + "] " + t.exe + " / " + t.window_class + " (" + t.title + ")";
  if (t.elevated) line += " [elevated]";
  line += " uia: " + t.uia;
  return line;
}

FocusTarget capture_focus_target(FocusClassifier& classifier,
                                 const std::vector<std::string>& editable_apps) {
  // The rules are replaced before each capture, so a changed list takes effect on the next
  // capture.
  classifier.set_editable_apps(editable_apps);
  FocusTarget target = classifier.classify_focus_target();
  write_log_line(focus_log_line(target));
  return target;
}

}  // namespace mirvel::focus
