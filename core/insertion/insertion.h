// Text insertion: the dictated text goes on the clipboard (marked for clipboard history
// and managers to skip), a paste chord is injected (Shift+Insert for terminals, Ctrl+V
// elsewhere), and half a second later the user's earlier clipboard text is put back,
// unless something else used the clipboard in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "mirvel/platform/clipboard.h"
#include "mirvel/platform/foreground.h"
#include "mirvel/platform/key_injector.h"

namespace mirvel::insertion {

inline constexpr std::chrono::milliseconds kPasteDelay{30};
inline constexpr std::chrono::milliseconds kRestoreDelay{500};

// What insertion asks of the desktop. The clipboard is shared with the restore job, which
// outlives the call. `sleep` and `spawn` (start a detached one-shot job) default to the
// real ones; tests replace them.
struct InsertionPlatform {
  platform::Foreground* foreground = nullptr;
  std::shared_ptr<platform::Clipboard> clipboard;
  platform::KeyInjector* injector = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::function<void()>)> spawn;
};

// One selection's part of a restore: the text to put back and the sequence number right
// after Mirvel set its own text.
struct SavedSelection {
  platform::Selection selection = platform::Selection::Clipboard;
  std::optional<std::string> saved_text;
  std::uint64_t sequence = 0;
};

// Pastes `text` into `target` (the foreground window when the recording stopped). Fails
// with "focus changed since recording started" (nothing touched) when another window is
// in front now, with the clipboard's error, or with "SendInput blocked (n/4 events)". On
// success a restore job is started. Blocking: run it off the main and engine threads.
Result<void> insert_text(const InsertionPlatform& platform, const std::string& text,
                         platform::WindowHandle target, bool terminal);

// The restore job: waits 500 ms, then puts each saved text back on its selection when
// the selection's sequence number has not moved. Errors are dropped.
void restore_clipboard(const InsertionPlatform& platform, std::vector<SavedSelection> saved);

}  // namespace mirvel::insertion
