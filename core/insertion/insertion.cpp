#include "core/insertion/insertion.h"

#include <mutex>
#include <thread>

namespace mirvel::insertion {

using platform::Selection;

namespace {

void default_sleep(std::chrono::milliseconds ms) {
  std::this_thread::sleep_for(ms);
}

void default_spawn(std::function<void()> job) {
  std::thread(std::move(job)).detach();
}

// The clipboard and the keyboard are shared by every dictation: two pastes finishing at
// once would otherwise put both texts on the clipboard before either Ctrl+V, and paste
// the second one twice.
std::mutex& paste_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<void> insert_text(const InsertionPlatform& p, const std::string& text,
                         platform::WindowHandle target, bool terminal) {
  std::lock_guard one_at_a_time(paste_mutex());
  if (p.foreground->foreground_window() != target) {
    return fail_message("focus changed since recording started");
  }
  platform::Clipboard& clipboard = *p.clipboard;

  // X terminals paste the primary selection on Shift+Insert, so a terminal paste puts the
  // text there too, and both get their earlier text back.
  std::vector<SavedSelection> saved{{Selection::Clipboard, std::nullopt, 0}};
  if (terminal && clipboard.has_primary_selection()) {
    saved.push_back({Selection::Primary, std::nullopt, 0});
  }

  for (auto& s : saved) {
    // Unreadable earlier text is simply not restored.
    if (auto old = clipboard.read_text(s.selection)) s.saved_text = std::move(*old);
  }
  for (auto& s : saved) {
    if (auto set = clipboard.set_text(s.selection, text, true); !set) {
      return fail_message(set.error());
    }
  }
  for (auto& s : saved) s.sequence = clipboard.sequence_number(s.selection);

  const auto sleep = p.sleep ? p.sleep : default_sleep;
  sleep(kPasteDelay);

  const std::uint32_t modifier = terminal ? platform::kVkShift : platform::kVkControl;
  const std::uint32_t key = terminal ? platform::kVkInsert : platform::kVkV;
  auto injected = p.injector->send_key_chord(modifier, key, terminal);
  if (!injected) return fail_message(injected.error());
  if (*injected < 4) {
    // The dictated text stays on the clipboard, so the user can still paste it by hand.
    return fail_message("SendInput blocked (" + std::to_string(*injected) + "/4 events)");
  }

  const auto spawn = p.spawn ? p.spawn : default_spawn;
  spawn([p, saved = std::move(saved)]() mutable { restore_clipboard(p, std::move(saved)); });
  return {};
}

void restore_clipboard(const InsertionPlatform& p, std::vector<SavedSelection> saved) {
  const auto sleep = p.sleep ? p.sleep : default_sleep;
  sleep(kRestoreDelay);
  std::lock_guard one_at_a_time(paste_mutex());
  for (const auto& s : saved) {
    // A moved sequence number means someone copied meanwhile (or another dictation was
    // pasted): their content wins.
    if (!s.saved_text || p.clipboard->sequence_number(s.selection) != s.sequence) continue;
    (void)p.clipboard->set_text(s.selection, *s.saved_text, false);
  }
}

}  // namespace mirvel::insertion
