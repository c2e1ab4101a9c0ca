/*
 * Tests the classifier that decides what kind of target the foreground window offers for input,
 * and the helpers that explain its answer. Desk builds fake foreground, process and accessibility
 * layers, then a classifier whose sleep and clock run on a fake time point. Waits are therefore
 * recorded, and time moves only when the test or a fake call moves it. The results show the
 * classifier's steps: it finds the front window and its owning process, picks out terminals before
 * any probe, applies the editable-app list, asks the accessibility layer (twice for some browsers,
 * within one shared budget), and falls back to the system caret. element_reason, element_detail
 * and focus_log_line turn an element or a target into the text checked here.
 */
#include "core/focus/focus_target.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/focus/probe.h"
#include "platform/fake/desktop/fake_desktop.h"

namespace mirvel::focus {
namespace {

using platform::Elevation;
using platform::FakeAccessibility;
using platform::FakeForeground;
using platform::FakeProcesses;
using platform::FocusedElement;
using platform::FocusProbe;
using platform::ProcessInfo;

// Any nonzero handle works here; a front window of 0 means there is no foreground window.
constexpr platform::WindowHandle kWindow = 0x2a00007;
constexpr std::int64_t kPid = 4242;

// Wraps an element as a probe answer with status Found.
FocusProbe found(FocusedElement e) {
  return {FocusProbe::Status::Found, std::move(e)};
}

// Builds an element with the edit control type; nullopt models a layer that gave no answer about
// writability.
FocusedElement edit(std::optional<bool> writable) {
  FocusedElement e;
  e.control_type = platform::kControlTypeEdit;
  e.value_writable = writable;
  return e;
}

// A desktop with one window in front, owned by a program of the given path.
struct Desk {
  FakeForeground foreground;
  FakeProcesses processes;
  FakeAccessibility accessibility;
  // Each wait the classifier asks for is recorded here, and the same wait advances clock, so
  // sleeping uses up probe budget.
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  // When false, the classifier gets a null layer, as on a desktop with no accessibility support.
  bool with_accessibility = true;

  Desk(std::string window_class, std::optional<std::string> image, std::string title = "notes") {
    foreground.front = kWindow;
    foreground.windows[kWindow] = {std::move(window_class), std::move(title), kPid};
    // The owning process is found under kPid; a nullopt image models a process whose path cannot
    // be read.
    processes.processes[kPid] = ProcessInfo{true, std::move(image), Elevation::No};
  }

  // The classifier holds pointers to this Desk's fakes, and its lambdas capture this, so the Desk
  // must outlive the classifier and must not be copied or moved after this call.
  FocusClassifier classifier(const std::vector<std::string>& editable_apps = {}) {
    FocusPlatform p;
    p.foreground = &foreground;
    p.processes = &processes;
    p.accessibility = with_accessibility ? &accessibility : nullptr;
    p.sleep = [this](std::chrono::milliseconds ms) {
      sleeps.push_back(ms);
      clock += ms;
    };
    p.now = [this] { return clock; };
    return new_focus_classifier(p, editable_apps);
  }
};

// A terminal is matched either by its exact window class or by its executable name regardless of
// case, as the WINDOWSTERMINAL.EXE case shows.
TEST(FocusRules, TerminalsByClassAndByExecutable) {
  struct Case {
    std::string window_class;
    std::string image;
  };
  const std::vector<Case> cases{
      {"CASCADIA_HOSTING_WINDOW_CLASS", "C:/x/WindowsTerminal.exe"},
      {"ConsoleWindowClass", "/usr/bin/conhost"},
      {"Something", "/opt/x/WindowsTerminal.exe"},
      {"Something", "/opt/x/WINDOWSTERMINAL.EXE"},
      {"XTerm", "/usr/bin/whatever"},
      {"Gnome-terminal", "/usr/libexec/gnome-terminal-server"},
      {"Other", "/usr/libexec/gnome-terminal-server"},
      {"Other", "/usr/bin/alacritty"},  // the Windows name alacritty.exe
      {"Other", "/usr/bin/kitty"},
      {"Other", "/usr/bin/wezterm-gui"},
      {"Other", "/usr/bin/konsole"},
  };
  for (const auto& c : cases) {
    Desk desk(c.window_class, c.image);
    // A terminal never reaches the accessibility layer, even when listed as editable.
    auto classifier = desk.classifier({"WindowsTerminal.exe", "xterm"});
    const FocusTarget t = classifier.classify_focus_target();
    EXPECT_EQ(t.kind, TargetKind::Terminal) << c.window_class << " " << c.image;
    EXPECT_EQ(t.reason, "terminal");
    // The detail is empty because the layer was never asked.
    EXPECT_EQ(t.uia, "");
    EXPECT_EQ(desk.accessibility.calls, 0);
  }
}

// The lower-cased class misses ConsoleWindowClass and /usr/bin/app is no terminal, so the probe
// runs, finds nothing and gives None.
TEST(FocusRules, ClassNamesAreCaseSensitive) {
  Desk desk("consolewindowclass", "/usr/bin/app");
  desk.accessibility.answers = {{FocusProbe::Status::NoFocusedElement, {}}};
  EXPECT_EQ(desk.classifier().classify_focus_target().kind, TargetKind::None);
}

// An entry is lower-cased and compared with the whole executable file name. An entry ending in
// .exe also matches the bare Linux name, but a bare entry does not match a name ending in .exe,
// and code.exe does not match codex.
TEST(FocusRules, EditableAppsMatchTheLowerCasedExecutable) {
  struct Case {
    std::string entry;
    std::string image;
    bool matches;
  };
  const std::vector<Case> cases{
      {"Notepad.exe", "C:/Windows/notepad.exe", true},
      {"Notepad.exe", "C:/Windows/NOTEPAD.EXE", true},
      {"Notepad.exe", "C:/Windows/Notepad.exe", true},
      {" notepad.exe", "C:/Windows/notepad.exe", false},  // not trimmed
      {"Code.exe", "/usr/share/code/code", true},         // the Windows name on Linux
      {"code", "/usr/share/code/code", true},
      {"code", "/usr/share/code/code.exe", false},
      {"Obsidian.exe", "/opt/Obsidian/obsidian", true},
      {"ΧΡΩΜΑ.exe", "/usr/bin/χρωμα", true},  // Unicode lower case
      {"Code.exe", "/usr/bin/codex", false},
  };
  for (const auto& c : cases) {
    Desk desk("Win", c.image);
    desk.accessibility.answers = {{FocusProbe::Status::NoFocusedElement, {}}};
    const FocusTarget t = desk.classifier({c.entry}).classify_focus_target();
    if (c.matches) {
      EXPECT_EQ(t.kind, TargetKind::Text) << c.entry << " " << c.image;
      EXPECT_EQ(t.reason, "app rule");
      EXPECT_EQ(t.uia, "");
    } else {
      // A miss falls through to the probe, which answers NoFocusedElement, and with no caret on
      // the window the result is not editable.
      EXPECT_EQ(t.reason, "focused element not editable") << c.entry << " " << c.image;
    }
  }
}

// These cases show the rules. A value known to be read-only blocks the edit, combobox, document
// and text-edit matches, while an unknown value still counts for an edit. The aria role is
// compared regardless of case. A document counts only when known to be writable, even in a browser
// with text patterns. Browser rich text needs a browser, a text pattern and keyboard focus, and it
// accepts a read-only edit.
TEST(FocusRules, AccessibilityRules) {
  FocusedElement role_textbox;
  role_textbox.aria_role = "TextBox";
  FocusedElement combobox_ro = role_textbox;
  combobox_ro.aria_role = "combobox";
  combobox_ro.value_writable = false;
  FocusedElement doc_writable;
  doc_writable.control_type = platform::kControlTypeDocument;
  doc_writable.value_writable = true;
  FocusedElement doc_plain = doc_writable;
  doc_plain.value_writable.reset();
  // The chained assignment sets all three flags true.
  doc_plain.text_pattern = doc_plain.text_edit_pattern = doc_plain.keyboard_focusable = true;
  FocusedElement doc_ro = doc_writable;
  doc_ro.value_writable = false;
  FocusedElement writable;
  writable.control_type = 50033;
  writable.value_writable = true;
  FocusedElement text_edit;
  text_edit.text_edit_pattern = true;
  FocusedElement text_edit_ro = text_edit;
  text_edit_ro.value_writable = false;
  FocusedElement rich;
  rich.text_pattern = true;
  rich.keyboard_focusable = true;
  FocusedElement rich_not_focusable = rich;
  rich_not_focusable.keyboard_focusable = false;
  FocusedElement edit_ro_rich = edit(false);
  edit_ro_rich.text_pattern = edit_ro_rich.keyboard_focusable = true;

  struct Case {
    const char* what;
    FocusedElement element;
    bool browser;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases{
      {"edit, writable", edit(true), false, "uia edit"},
      {"edit, no value answer", edit(std::nullopt), false, "uia edit"},
      {"edit, read-only", edit(false), false, std::nullopt},
      {"edit, read-only, in a browser with text", edit_ro_rich, true, "browser rich text"},
      {"aria textbox", role_textbox, false, "aria textbox"},
      {"aria combobox, read-only", combobox_ro, false, std::nullopt},
      {"document, writable", doc_writable, false, "uia document"},
      {"document, no value answer, in a browser", doc_plain, true, std::nullopt},
      {"document, read-only", doc_ro, true, std::nullopt},
      {"writable value", writable, false, "uia writable value"},
      {"text-edit pattern", text_edit, false, "uia text-edit pattern"},
      {"text-edit pattern, read-only", text_edit_ro, false, std::nullopt},
      {"rich text in a browser", rich, true, "browser rich text"},
      {"rich text outside a browser", rich, false, std::nullopt},
      {"rich text not focusable", rich_not_focusable, true, std::nullopt},
  };
  for (const auto& c : cases) {
    // A nullopt reason means the element is not accepted as editable.
    EXPECT_EQ(element_reason(c.element, c.browser), c.reason) << c.what;
  }
}

// The role is lower-cased, the class is kept as given, value_writable is written as Some(...) or
// None, and the other flags are written as true or false.
TEST(FocusRules, DetailText) {
  FocusedElement e = edit(true);
  e.aria_role = "SearchBox";
  e.class_name = "GtkEntry";
  e.text_pattern = true;
  e.keyboard_focusable = true;
  EXPECT_EQ(element_detail(e),
            "ct=50004 role=searchbox class=GtkEntry value_writable=Some(true) text=true "
            "text_edit=false focusable=true");
  EXPECT_EQ(element_detail(FocusedElement{}),
            "ct=0 role= class= value_writable=None text=false text_edit=false focusable=false");
  e.value_writable = false;
  EXPECT_NE(element_detail(e).find("value_writable=Some(false)"), std::string::npos);
}

// A Found edit sets every field: exe is the file name of the image path, uia is the detail of the
// found element, and no wait happens because gedit gets only one look.
TEST(FocusClassify, ProbeResultBecomesTheTarget) {
  Desk desk("GtkWindow", "/usr/bin/gedit");
  desk.accessibility.answers = {found(edit(true))};
  const FocusTarget t = desk.classifier().classify_focus_target();
  EXPECT_EQ(t.kind, TargetKind::Text);
  EXPECT_EQ(t.reason, "uia edit");
  EXPECT_EQ(t.exe, "gedit");
  EXPECT_EQ(t.window_class, "GtkWindow");
  EXPECT_EQ(t.title, "notes");
  EXPECT_EQ(t.hwnd, kWindow);
  EXPECT_FALSE(t.elevated);
  EXPECT_EQ(t.uia, element_detail(edit(true)));
  EXPECT_TRUE(desk.sleeps.empty());
}

// A missing layer gives the same uia text as an Unavailable one. A caret on the window turns
// either case into Text with reason system caret; without a caret the kind is None.
TEST(FocusClassify, NoLayerOrNoFocusFallsBackToTheCaret) {
  struct Case {
    bool layer;
    std::optional<FocusProbe::Status> status;
    bool caret;
    std::string reason;
    std::string uia;
  };
  const std::vector<Case> cases{
      {false, std::nullopt, false, "focused element not editable", "uia unavailable"},
      {true, FocusProbe::Status::Unavailable, true, "system caret", "uia unavailable"},
      {true, FocusProbe::Status::NoFocusedElement, false, "focused element not editable",
       "no focused element"},
      {true, FocusProbe::Status::NoFocusedElement, true, "system caret", "no focused element"},
  };
  for (const auto& c : cases) {
    Desk desk("Win", "/usr/bin/app");
    desk.with_accessibility = c.layer;
    // With no status, no answer is queued; in that case the layer is absent anyway.
    if (c.status) desk.accessibility.answers = {{*c.status, {}}};
    desk.foreground.carets[kWindow] = c.caret;
    const FocusTarget t = desk.classifier().classify_focus_target();
    EXPECT_EQ(t.reason, c.reason);
    EXPECT_EQ(t.kind, c.caret ? TargetKind::Text : TargetKind::None);
    EXPECT_EQ(t.uia, c.uia);
  }
}

// Chromium and Chrome get a second look after a 150 ms sleep when the first answer gives no
// reason. A first answer that gives a reason, or a non-browser, ends after one call.
TEST(FocusClassify, BrowserIsProbedTwiceWhenTheFirstAnswerGivesNoReason) {
  struct Case {
    std::string image;
    std::vector<FocusProbe> answers;
    int calls;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"/usr/lib/chromium/chromium",
       {{FocusProbe::Status::NoFocusedElement, {}}, found(edit(true))},
       2,
       "uia edit"},
      {"/opt/google/chrome/chrome",
       {{FocusProbe::Status::NoFocusedElement, {}}, {FocusProbe::Status::NoFocusedElement, {}}},
       2,
       "focused element not editable"},
      {"C:/Program Files/Mozilla/firefox.exe", {found(edit(true))}, 1, "uia edit"},
      {"/usr/bin/gedit",
       {{FocusProbe::Status::NoFocusedElement, {}}},
       1,
       "focused element not editable"},
  };
  for (const auto& c : cases) {
    Desk desk("Win", c.image);
    desk.accessibility.answers = {c.answers.begin(), c.answers.end()};
    const FocusTarget t = desk.classifier().classify_focus_target();
    EXPECT_EQ(desk.accessibility.calls, c.calls) << c.image;
    EXPECT_EQ(t.reason, c.reason) << c.image;
    const std::vector<std::chrono::milliseconds> want_sleeps =
        c.calls == 2 ? std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(150)}
                     : std::vector<std::chrono::milliseconds>{};
    EXPECT_EQ(desk.sleeps, want_sleeps) << c.image;
  }
}

// The probe, a browser's second look included, has one budget: a layer that used it up is
// not asked again, and what it did not learn in time is not known.
TEST(FocusClassify, TheWholeProbeHasOneBudget) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::string image;
    milliseconds each_call_takes;
    FocusProbe::Status answer;
    int calls;
    std::string reason;
    std::string detail;
  };
  // At 10 ms a call, both looks and the pause fit in the budget. A first look costing kProbeBudget
  // minus 100 ms leaves 100 ms, and no second look is made. A layer that spends the whole budget
  // and answers Unavailable gives the unavailable detail.
  const std::vector<Case> cases{
      {"browser, quick answers", "/usr/lib/chromium/chromium", milliseconds(10),
       FocusProbe::Status::NoFocusedElement, 2, "focused element not editable",
       "no focused element"},
      {"browser, the first look takes most of the budget", "/usr/lib/chromium/chromium",
       kProbeBudget - milliseconds(100), FocusProbe::Status::NoFocusedElement, 1,
       "focused element not editable", "no focused element"},
      {"a layer that ran out", "/usr/bin/gedit", kProbeBudget, FocusProbe::Status::Unavailable, 1,
       "focused element not editable", "uia unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Desk desk("Win", c.image);
    desk.accessibility.answers = {FocusProbe{c.answer, {}}};
    // Each call to the fake layer moves the fake clock forward, modelling a slow layer.
    desk.accessibility.on_call = [&] { desk.clock += c.each_call_takes; };
    const auto start = desk.clock;
    const FocusTarget t = desk.classifier().classify_focus_target();
    EXPECT_EQ(desk.accessibility.calls, c.calls);
    EXPECT_EQ(t.kind, TargetKind::None);
    EXPECT_EQ(t.reason, c.reason);
    EXPECT_EQ(t.uia, c.detail);
    // Every look ends by the same deadline.
    EXPECT_EQ(desk.accessibility.deadlines,
              std::vector<std::chrono::steady_clock::time_point>(c.calls, start + kProbeBudget));
  }
}

// A target counts as elevated when its process has more rights, has unknown rights or cannot be
// opened, but never when this process is elevated itself. A window with no pid is never elevated.
// A process that cannot be opened leaves exe empty.
TEST(FocusClassify, ElevationMatrix) {
  struct Case {
    const char* what;
    bool pid_known;
    bool opened;
    Elevation elevation;
    bool self_elevated;
    bool elevated;
    std::string exe;
  };
  const std::vector<Case> cases{
      {"same rights", true, true, Elevation::No, false, false, "app"},
      {"more rights", true, true, Elevation::Yes, false, true, "app"},
      {"unknown rights", true, true, Elevation::Undetermined, false, true, "app"},
      {"cannot be opened", true, false, Elevation::No, false, true, ""},
      {"self elevated, more rights", true, true, Elevation::Yes, true, false, "app"},
      {"self elevated, cannot be opened", true, false, Elevation::No, true, false, ""},
      {"self elevated, unknown", true, true, Elevation::Undetermined, true, false, "app"},
      {"window names no process", false, false, Elevation::Undetermined, false, false, ""},
  };
  for (const auto& c : cases) {
    Desk desk("Win", "/usr/bin/app");
    desk.accessibility.answers = {found(edit(true))};
    // Dropping the pid models a window whose owner is unknown.
    if (!c.pid_known) desk.foreground.windows[kWindow].pid.reset();
    if (c.opened) {
      desk.processes.processes[kPid].elevation = c.elevation;
    } else {
      // An empty process table models a process that cannot be opened.
      desk.processes.processes.clear();
    }
    desk.processes.self_elevated = c.self_elevated;
    const FocusTarget t = desk.classifier().classify_focus_target();
    EXPECT_EQ(t.elevated, c.elevated) << c.what;
    EXPECT_EQ(t.exe, c.exe) << c.what;
    EXPECT_EQ(t.kind, TargetKind::Text) << c.what;  // elevation does not change the kind
  }
}

TEST(FocusClassify, UnreadableImageLeavesTheExecutableEmpty) {
  Desk desk("Win", std::nullopt);
  desk.accessibility.answers = {found(edit(true))};
  const FocusTarget t = desk.classifier().classify_focus_target();
  EXPECT_EQ(t.exe, "");
  // The process still opens with Elevation::No, so only the name is lost.
  EXPECT_FALSE(t.elevated);
}

TEST(FocusClassify, NoForegroundWindow) {
  Desk desk("Win", "/usr/bin/app");
  desk.foreground.front = 0;
  const FocusTarget t = desk.classifier().classify_focus_target();
  // Fields in order are exe, window class, title, reason, uia, handle, elevated and kind.
  EXPECT_EQ(t, (FocusTarget{"", "", "", "no foreground window", "", 0, false, TargetKind::None}));
  EXPECT_EQ(desk.accessibility.calls, 0);
}

// capture_focus_target replaces the classifier's editable list with the one given, lower-cased,
// before it classifies. So the empty list gives None, and Mousepad then matches /usr/bin/mousepad
// and is stored as mousepad.
TEST(FocusClassify, CaptureRefreshesTheEditableListAndLogs) {
  Desk desk("Win", "/usr/bin/mousepad");
  desk.accessibility.answers = {{FocusProbe::Status::NoFocusedElement, {}}};
  auto classifier = desk.classifier();
  EXPECT_EQ(capture_focus_target(classifier, {}).kind, TargetKind::None);
  EXPECT_EQ(capture_focus_target(classifier, {"Mousepad"}).reason, "app rule");
  EXPECT_EQ(classifier.editable_apps(), std::vector<std::string>{"mousepad"});
}

// The line is kind and [reason], then exe / class (title), then [elevated] only when set, then
// uia: and the detail. Empty fields leave their separators and spaces in place.
TEST(FocusClassify, LogLine) {
  FocusTarget t{"gedit",    "Gedit", "notes — draft", "uia edit",
                "ct=50004", 7,       false,           TargetKind::Text};
  EXPECT_EQ(focus_log_line(t),
            "target: Text [uia edit] gedit / Gedit (notes — draft) uia: ct=50004");
  t.elevated = true;
  t.kind = TargetKind::Terminal;
  t.reason = "terminal";
  t.uia = "";
  EXPECT_EQ(focus_log_line(t),
            "target: Terminal [terminal] gedit / Gedit (notes — draft) [elevated] uia: ");
  EXPECT_EQ(focus_log_line(
                FocusTarget{"", "", "", "no foreground window", "", 0, false, TargetKind::None}),
            "target: None [no foreground window]  /  () uia: ");
}

}  // namespace
}  // namespace mirvel::focus
