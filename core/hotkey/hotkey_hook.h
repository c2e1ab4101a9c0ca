// The keyboard hook's rules: which key events of the desktop become hotkey events for the
// engine, and when Esc is withheld from the focused application. The hotkey itself is
// never withheld; only an Esc press that hands-free listening armed is, with its repeats
// and its release. Injected events (Mirvel's own paste chords among them) are ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "core/hotkey/event_channel.h"
#include "mirvel/platform/keyboard_hook.h"

namespace mirvel::hotkey {

inline constexpr std::uint32_t kVkRightShift = 161;

// The state of one hook: the flags the rules test and change, and the slot with the sender
// of the engine's channel. The program has one (`hotkey_hook()`); tests make their own.
class HotkeyHook : public platform::KeyEventHandler {
 public:
  HotkeyHook() = default;
  HotkeyHook(const HotkeyHook&) = delete;
  HotkeyHook& operator=(const HotkeyHook&) = delete;

  // Stores the hotkey's code and the sender, then starts the platform hook. Fails with
  // "hotkey hook already started" (nothing started) when a sender was given before, or
  // with the platform's error when the hook cannot be installed.
  Result<void> start(std::uint32_t vk, HotkeySender sender, platform::KeyboardHook& hook);

  // Sends one event to the engine; does nothing before start, never waits.
  void send_hotkey_event(HotkeyEvent event);

  // A new hotkey chosen in the settings. Changing it while the old one is held cancels the
  // hold (OtherKey) and the old key's release sends nothing.
  void publish_hotkey(std::uint32_t vk);

  // Set by the engine when hands-free listening starts and cleared whenever it ends
  // otherwise; the next Esc press is then consumed.
  void set_esc_armed(bool armed);

  // The rules, for one key event of the desktop; true withholds it.
  bool on_key_event(const platform::KeyEvent& event) override;
  bool escape_withheld() const override;

  // The flags, for diagnostics and tests.
  std::uint32_t hotkey_vk() const { return hotkey_vk_.load(); }
  bool hotkey_down() const { return hotkey_down_.load(); }
  bool other_key_seen() const { return other_key_seen_.load(); }
  bool esc_armed() const { return esc_armed_.load(); }
  bool esc_swallowing() const { return esc_swallowing_.load(); }

 private:
  std::atomic<std::uint32_t> hotkey_vk_{kVkRightShift};
  std::atomic<bool> hotkey_down_{false};
  std::atomic<bool> other_key_seen_{false};
  std::atomic<bool> esc_armed_{false};
  std::atomic<bool> esc_swallowing_{false};
  std::atomic<platform::KeyboardHook*> platform_hook_{nullptr};

  std::mutex sender_mutex_;
  std::optional<HotkeySender> sender_;  // set once, kept until the process ends
  std::atomic<bool> sender_set_{false};
};

// The program's hook.
HotkeyHook& hotkey_hook();

// The program's hook, by the names the engine and the settings use.
Result<void> start_hotkey_hook(std::uint32_t vk, HotkeySender sender, platform::KeyboardHook& hook);
void send_hotkey_event(HotkeyEvent event);
void publish_hotkey(std::uint32_t vk);
void set_esc_armed(bool armed);

}  // namespace mirvel::hotkey
