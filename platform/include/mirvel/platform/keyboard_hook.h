// A desktop-wide view of the keyboard for the dictation hotkey: every key press and
// release of the session, whichever window has the focus.
#pragma once

#include <cstdint>

#include "mirvel/platform/io_result.h"

namespace mirvel::platform {

// Windows virtual-key codes name the keys (the hotkey table stores them); a key without
// one gets a code above 0xFF that matches no table row.
inline constexpr std::uint32_t kVkEscape = 27;

struct KeyEvent {
  enum class Action : std::uint8_t { Down, Up };
  std::uint32_t vk = 0;
  Action action = Action::Down;
  // Simulated by a program (Mirvel's own paste chords among them), not typed.
  bool injected = false;
};

// What the hook calls; implemented by the core's hotkey state machine.
class KeyEventHandler {
 public:
  virtual ~KeyEventHandler() = default;
  // Called on the hook's thread for every key event, in order. True asks the hook to
  // withhold the event from the focused application.
  virtual bool on_key_event(const KeyEvent& event) = 0;
  // Whether Escape is to be withheld from the focused application from now on.
  virtual bool escape_withheld() const = 0;
};

class KeyboardHook {
 public:
  virtual ~KeyboardHook() = default;
  // Starts the thread "hotkey-hook", installs the hook on it and returns once the hook is
  // in place (or failed to be). The handler must live until the process ends.
  virtual IoResult<void> start(KeyEventHandler& handler) = 0;
  // The handler's answer to escape_withheld may have changed; the hook applies it soon.
  virtual void escape_changed() = 0;
};

}  // namespace mirvel::platform
