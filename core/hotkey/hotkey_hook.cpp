#include "core/hotkey/hotkey_hook.h"

namespace mirvel::hotkey {

using platform::KeyEvent;

Result<void> HotkeyHook::start(std::uint32_t vk, HotkeySender sender,
                               platform::KeyboardHook& hook) {
  hotkey_vk_.store(vk);
  {
    std::lock_guard lock(sender_mutex_);
    if (sender_) return fail_message("hotkey hook already started");
    sender_.emplace(std::move(sender));
    sender_set_.store(true);
  }
  platform_hook_.store(&hook);
  auto started = hook.start(*this);
  if (!started) return fail_message(started.error());
  return {};
}

void HotkeyHook::send_hotkey_event(HotkeyEvent event) {
  if (!sender_set_.load()) return;
  std::lock_guard lock(sender_mutex_);
  // A receiver that is gone is not an error: the event is dropped.
  if (sender_) sender_->send(event);
}

void HotkeyHook::publish_hotkey(std::uint32_t vk) {
  const std::uint32_t old = hotkey_vk_.exchange(vk);
  if (old == vk) return;
  if (hotkey_down_.exchange(false)) {
    if (!other_key_seen_.exchange(true)) send_hotkey_event(HotkeyEvent::OtherKey);
  }
}

void HotkeyHook::set_esc_armed(bool armed) {
  esc_armed_.store(armed);
  if (auto* hook = platform_hook_.load()) hook->escape_changed();
}

bool HotkeyHook::escape_withheld() const {
  return esc_armed_.load() || esc_swallowing_.load();
}

bool HotkeyHook::on_key_event(const KeyEvent& event) {
  // Simulated keys never count: Mirvel's own Ctrl+V or Shift+Insert must not end a hold.
  if (event.injected) return false;
  const bool down = event.action == KeyEvent::Action::Down;

  // Each test-and-change below is one atomic exchange, so the order within one event is
  // exactly as written even while the engine changes esc_armed.
  if (event.vk == platform::kVkEscape) {
    if (down) {
      if (esc_armed_.exchange(false)) {
        esc_swallowing_.store(true);
        send_hotkey_event(HotkeyEvent::Escape);
        return true;
      }
      if (esc_swallowing_.load()) return true;  // a repeat of the consumed press
    } else if (esc_swallowing_.exchange(false)) {
      return true;
    }
  }

  if (event.vk == hotkey_vk_.load()) {
    if (down) {
      if (!hotkey_down_.exchange(true)) {
        other_key_seen_.store(false);
        send_hotkey_event(HotkeyEvent::Press);
      }
    } else if (hotkey_down_.exchange(false) && !other_key_seen_.load()) {
      send_hotkey_event(HotkeyEvent::Release);
    }
    return false;
  }

  if (down && hotkey_down_.load() && !other_key_seen_.exchange(true)) {
    send_hotkey_event(HotkeyEvent::OtherKey);
  }
  return false;
}

HotkeyHook& hotkey_hook() {
  static HotkeyHook hook;
  return hook;
}

Result<void> start_hotkey_hook(std::uint32_t vk, HotkeySender sender,
                               platform::KeyboardHook& hook) {
  return hotkey_hook().start(vk, std::move(sender), hook);
}

void send_hotkey_event(HotkeyEvent event) {
  hotkey_hook().send_hotkey_event(event);
}

void publish_hotkey(std::uint32_t vk) {
  hotkey_hook().publish_hotkey(vk);
}

void set_esc_armed(bool armed) {
  hotkey_hook().set_esc_armed(armed);
}

}  // namespace mirvel::hotkey
