// In-process stand-ins for the desktop: each is set up by the test and records what it
// was asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirvel/platform/accessibility.h"
#include "mirvel/platform/clipboard.h"
#include "mirvel/platform/foreground.h"
#include "mirvel/platform/key_injector.h"
#include "mirvel/platform/keyboard_hook.h"
#include "mirvel/platform/processes.h"

namespace mirvel::platform {

// A hook whose key events the test types: each goes to the handler as the real hook's
// thread would deliver it.
class FakeKeyboardHook : public KeyboardHook {
 public:
  std::optional<std::string> start_error;
  int starts = 0;
  int escape_changes = 0;

  IoResult<void> start(KeyEventHandler& handler) override;
  void escape_changed() override { escape_changes += 1; }

  // The handler's verdict: true when the event would be withheld.
  bool down(std::uint32_t vk, bool injected = false);
  bool up(std::uint32_t vk, bool injected = false);
  bool escape_withheld() const { return handler_ && handler_->escape_withheld(); }

 private:
  KeyEventHandler* handler_ = nullptr;
};

class FakeKeyInjector : public KeyInjector {
 public:
  struct Chord {
    std::uint32_t modifier;
    std::uint32_t key;
    bool extended;
    bool operator==(const Chord&) const = default;
  };
  std::vector<Chord> chords;
  unsigned injected = 4;             // what a chord reports as injected
  std::optional<std::string> error;  // a chord fails with it

  IoResult<unsigned> send_key_chord(std::uint32_t modifier_vk, std::uint32_t key_vk,
                                    bool extended) override;
};

// Two selections holding text (or a non-text content), each with its sequence number.
class FakeClipboard : public Clipboard {
 public:
  struct Content {
    std::optional<std::string> text;  // none: empty or not text
    bool private_text = false;
    std::uint64_t sequence = 0;
  };

  bool primary = true;
  std::optional<std::string> read_error;
  std::optional<std::string> set_error;
  std::vector<std::string> log;  // "read clipboard", "set primary private: text", ...

  bool has_primary_selection() const override { return primary; }
  IoResult<std::optional<std::string>> read_text(Selection selection) override;
  IoResult<void> set_text(Selection selection, const std::string& text, bool private_text) override;
  std::uint64_t sequence_number(Selection selection) override;

  // What another program does: copy a text, or something that is not text.
  void user_copy(Selection selection, std::optional<std::string> text);
  Content content(Selection selection);

 private:
  std::mutex mutex_;
  std::map<Selection, Content> contents_;
};

class FakeForeground : public Foreground {
 public:
  WindowHandle front = 0;
  std::map<WindowHandle, WindowInfo> windows;
  std::map<WindowHandle, bool> carets;

  WindowHandle foreground_window() override { return front; }
  WindowInfo window_info(WindowHandle window) override;
  bool has_caret(WindowHandle window) override;
};

class FakeProcesses : public Processes {
 public:
  std::map<std::int64_t, ProcessInfo> processes;  // a pid not listed cannot be opened
  bool self_elevated = false;

  ProcessInfo inspect(std::int64_t pid) override;
  bool current_process_elevated() override { return self_elevated; }
};

// Answers the scripted probes in order; the last one repeats. Each call's deadline is kept;
// `on_call` runs in each call (a test's clock may move on there).
class FakeAccessibility : public Accessibility {
 public:
  std::deque<FocusProbe> answers;
  int calls = 0;
  std::vector<std::chrono::steady_clock::time_point> deadlines;
  std::function<void()> on_call;

  FocusProbe focused_element(WindowHandle window, const WindowInfo& info,
                             std::chrono::steady_clock::time_point deadline) override;
};

}  // namespace mirvel::platform
