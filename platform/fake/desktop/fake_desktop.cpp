/*
 * Test doubles for the keyboard hook, key injection, clipboard, foreground window, process and
 * accessibility lookups. Each one answers from fields the test sets and records what it was asked.
 * The clipboard guards its contents and log with a mutex, and FakeAccessibility replays a queue of
 * answers.
 */
#include "fake_desktop.h"

namespace mirvel::platform {

IoResult<void> FakeKeyboardHook::start(KeyEventHandler& handler) {
  // Counted before the scripted error is checked, so failed starts are counted too.
  starts += 1;
  if (start_error) return io_error(*start_error);
  // Only the handler's address is kept, so the handler must outlive later down and up calls.
  handler_ = &handler;
  return {};
}

bool FakeKeyboardHook::down(std::uint32_t vk, bool injected) {
  // False until a start succeeds; after that, the handler's own answer.
  if (!handler_) return false;
  return handler_->on_key_event({vk, KeyEvent::Action::Down, injected});
}

bool FakeKeyboardHook::up(std::uint32_t vk, bool injected) {
  if (!handler_) return false;
  return handler_->on_key_event({vk, KeyEvent::Action::Up, injected});
}

IoResult<unsigned> FakeKeyInjector::send_key_chord(std::uint32_t modifier_vk, std::uint32_t key_vk,
                                                   bool extended) {
  // A failing call records no chord.
  if (error) return io_error(*error);
  chords.push_back({modifier_vk, key_vk, extended});
  return injected;
}

namespace {
const char* name_of(Selection selection) {
  return selection == Selection::Clipboard ? "clipboard" : "primary";
}
}  // namespace

IoResult<std::optional<std::string>> FakeClipboard::read_text(Selection selection) {
  std::lock_guard lock(mutex_);
  // Each call is logged, failing ones included, before the scripted error is checked.
  log.push_back(std::string("read ") + name_of(selection));
  if (read_error) return io_error(*read_error);
  return contents_[selection].text;
}

IoResult<void> FakeClipboard::set_text(Selection selection, const std::string& text,
                                       bool private_text) {
  std::lock_guard lock(mutex_);
  log.push_back(std::string("set ") + name_of(selection) + (private_text ? " private" : "") + ": " +
                text);
  if (set_error) return io_error(*set_error);
  Content& c = contents_[selection];
  c.text = text;
  c.private_text = private_text;
  // The sequence rises only on a successful set.
  c.sequence += 1;
  return {};
}

std::uint64_t FakeClipboard::sequence_number(Selection selection) {
  std::lock_guard lock(mutex_);
  return contents_[selection].sequence;
}

// Stands for a copy made outside the program: the text is never private, and the sequence rises as
// it does after set_text.
void FakeClipboard::user_copy(Selection selection, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  Content& c = contents_[selection];
  c.text = std::move(text);
  c.private_text = false;
  c.sequence += 1;
}

FakeClipboard::Content FakeClipboard::content(Selection selection) {
  std::lock_guard lock(mutex_);
  return contents_[selection];
}

WindowInfo FakeForeground::window_info(WindowHandle window) {
  auto it = windows.find(window);
  return it == windows.end() ? WindowInfo{} : it->second;
}

bool FakeForeground::has_caret(WindowHandle window) {
  auto it = carets.find(window);
  return it != carets.end() && it->second;
}

ProcessInfo FakeProcesses::inspect(std::int64_t pid) {
  auto it = processes.find(pid);
  return it == processes.end() ? ProcessInfo{} : it->second;
}

FocusProbe FakeAccessibility::focused_element(WindowHandle, const WindowInfo&,
                                              std::chrono::steady_clock::time_point deadline) {
  calls += 1;
  deadlines.push_back(deadline);
  if (on_call) on_call();
  // With no answers, the default probe is returned. The last answer is never removed, so with
  // answers A then B, calls return A, B, B, B.
  if (answers.empty()) return {};
  FocusProbe answer = answers.front();
  if (answers.size() > 1) answers.pop_front();
  return answer;
}

}  // namespace mirvel::platform
