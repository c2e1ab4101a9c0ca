/*
 * Tests the channel that carries hotkey events from a sender to one receiver. make_hotkey_channel
 * returns a sender and a receiver. Senders can be copied and moved across threads. recv_until
 * waits up to a deadline and try_recv does not wait. The receiver reports Closed only after every
 * sender is gone and the queued events have been read, and send fails once the receiver is gone.
 */
#include "core/hotkey/event_channel.h"

#include <thread>

#include <gtest/gtest.h>

namespace mirvel::hotkey {
namespace {

using Clock = std::chrono::steady_clock;
using Status = HotkeyReceiver::Status;

TEST(HotkeyChannel, EventsArriveInOrder) {
  auto channel = make_hotkey_channel();
  EXPECT_TRUE(channel.sender.send(HotkeyEvent::Press));
  EXPECT_TRUE(channel.sender.send(HotkeyEvent::Release));
  auto a = channel.receiver.recv_until(Clock::now());
  auto b = channel.receiver.recv_until(Clock::now());
  ASSERT_EQ(a.status, Status::Event);
  ASSERT_EQ(b.status, Status::Event);
  EXPECT_EQ(a.event, HotkeyEvent::Press);
  EXPECT_EQ(b.event, HotkeyEvent::Release);
  // An empty queue with a 5 ms deadline and live senders gives Timeout.
  EXPECT_EQ(channel.receiver.recv_until(Clock::now() + std::chrono::milliseconds(5)).status,
            Status::Timeout);
}

TEST(HotkeyChannel, WaitingReceiverWakesForAnEventFromAnotherThread) {
  auto channel = make_hotkey_channel();
  // The thread holds its own copy of the sender, and the 10 s wait ends as soon as the event
  // arrives.
  std::thread sender([s = channel.sender] { s.send(HotkeyEvent::Escape); });
  const auto r = channel.receiver.recv_until(Clock::now() + std::chrono::seconds(10));
  sender.join();
  ASSERT_EQ(r.status, Status::Event);
  EXPECT_EQ(r.event, HotkeyEvent::Escape);
}

TEST(HotkeyChannel, ClosesWhenTheLastSenderGoesAfterItsEventsAreRead) {
  auto channel = make_hotkey_channel();
  {
    HotkeySender copy = channel.sender;
    // Moving empties channel.sender, and both locals die at the end of this block, so no sender is
    // left.
    HotkeySender moved = std::move(channel.sender);
    copy.send(HotkeyEvent::OtherKey);
  }
  // The event queued before the senders went is still delivered, and Closed comes only after it.
  EXPECT_EQ(channel.receiver.try_recv().status, Status::Event);
  EXPECT_EQ(channel.receiver.recv_until(Clock::now() + std::chrono::seconds(10)).status,
            Status::Closed);
}

TEST(HotkeyChannel, SendFailsWithoutReceiver) {
  // The receiver dies with the temporary channel and only the copied sender survives.
  HotkeySender sender = [] { return make_hotkey_channel().sender; }();
  EXPECT_FALSE(sender.send(HotkeyEvent::Press));
}

}  // namespace
}  // namespace mirvel::hotkey
