// The channel that carries hotkey events from the keyboard hook to the engine thread:
// unbounded, any number of senders, one receiver that can wait until a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace mirvel::hotkey {

enum class HotkeyEvent : std::uint8_t {
  Press = 0,     // the hotkey went down (auto-repeats send nothing)
  Release = 1,   // it came up and no other key went down during the hold
  OtherKey = 2,  // another key went down while it was held, or the hotkey changed
  Escape = 3,    // Esc went down while hands-free listening had armed it
};

struct ChannelState;
struct HotkeyChannel;
HotkeyChannel make_hotkey_channel();

class HotkeySender {
 public:
  HotkeySender(const HotkeySender& other);
  HotkeySender& operator=(const HotkeySender& other);
  HotkeySender(HotkeySender&& other) noexcept;
  HotkeySender& operator=(HotkeySender&& other) noexcept;
  ~HotkeySender();

  // Queues the event without waiting. False when the receiver is gone.
  bool send(HotkeyEvent event) const;

 private:
  friend HotkeyChannel make_hotkey_channel();
  explicit HotkeySender(std::shared_ptr<ChannelState> state);
  void release();
  std::shared_ptr<ChannelState> state_;
};

class HotkeyReceiver {
 public:
  enum class Status : std::uint8_t { Event, Timeout, Closed };
  struct Received {
    Status status;
    HotkeyEvent event;  // meaningful for Status::Event
  };

  HotkeyReceiver(HotkeyReceiver&&) noexcept = default;
  HotkeyReceiver& operator=(HotkeyReceiver&&) noexcept = default;
  ~HotkeyReceiver();

  // The next event; Timeout when none came before the deadline; Closed when none is
  // queued and every sender is gone.
  Received recv_until(std::chrono::steady_clock::time_point deadline);
  // The next queued event without waiting; Timeout when none is queued.
  Received try_recv();

 private:
  friend HotkeyChannel make_hotkey_channel();
  explicit HotkeyReceiver(std::shared_ptr<ChannelState> state);
  std::shared_ptr<ChannelState> state_;
};

struct HotkeyChannel {
  HotkeySender sender;
  HotkeyReceiver receiver;
};

HotkeyChannel make_hotkey_channel();

}  // namespace mirvel::hotkey
