/*
 * One unbounded FIFO queue of hotkey events, shared between any number of HotkeySender copies and
 * one HotkeyReceiver through a shared ChannelState guarded by its mutex. Each live sender adds one
 * to a count. The receiver treats a count of zero with an empty queue as a closed channel. Senders
 * push and wake the receiver. Destroying the receiver marks the state so later sends fail and
 * drops what was queued.
 */
#include "core/hotkey/event_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace mirvel::hotkey {

struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<HotkeyEvent> queue;
  // Counts sender objects that still hold the state; a moved-from sender holds none and is not
  // counted.
  std::size_t senders = 0;
  bool receiver_alive = true;
};

HotkeySender::HotkeySender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  state_->senders += 1;
}

HotkeySender::HotkeySender(const HotkeySender& other) : HotkeySender(other.state_) {}

HotkeySender& HotkeySender::operator=(const HotkeySender& other) {
  if (this != &other) {
    // The copy registers a new sender first, so the move assignment's release of this object's old
    // registration never drops the count to zero between the two steps.
    HotkeySender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The registration moves with the pointer, so the count is unchanged and the emptied source's
// release does nothing.
HotkeySender::HotkeySender(HotkeySender&& other) noexcept : state_(std::move(other.state_)) {}

HotkeySender& HotkeySender::operator=(HotkeySender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

HotkeySender::~HotkeySender() {
  release();
}

void HotkeySender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->senders -= 1;
  }
  // The last sender gone closes the channel for a receiver that waits.
  state_->ready.notify_all();
  state_.reset();
}

bool HotkeySender::send(HotkeyEvent event) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(event);
  }
  state_->ready.notify_one();
  return true;
}

HotkeyReceiver::HotkeyReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

HotkeyReceiver::~HotkeyReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  // Events still queued are discarded; a sender that sends afterwards gets false.
  state_->queue.clear();
}

HotkeyReceiver::Received HotkeyReceiver::recv_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  // The predicate also guards against spurious wakeups and re-checks after a timeout.
  state_->ready.wait_until(lock, deadline,
                           [&] { return !state_->queue.empty() || state_->senders == 0; });
  // A queued event is returned even after every sender is gone, so events sent before the last
  // sender dropped are still delivered before Closed.
  if (!state_->queue.empty()) {
    const HotkeyEvent event = state_->queue.front();
    state_->queue.pop_front();
    return {Status::Event, event};
  }
  if (state_->senders == 0) return {Status::Closed, HotkeyEvent::Press};
  return {Status::Timeout, HotkeyEvent::Press};
}

HotkeyReceiver::Received HotkeyReceiver::try_recv() {
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty()) {
    const HotkeyEvent event = state_->queue.front();
    state_->queue.pop_front();
    return {Status::Event, event};
  }
  if (state_->senders == 0) return {Status::Closed, HotkeyEvent::Press};
  return {Status::Timeout, HotkeyEvent::Press};
}

HotkeyChannel make_hotkey_channel() {
  auto state = std::make_shared<ChannelState>();
  return HotkeyChannel{HotkeySender(state), HotkeyReceiver(state)};
}

}  // namespace mirvel::hotkey
