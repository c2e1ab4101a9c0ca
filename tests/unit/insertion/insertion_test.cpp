/*
 * Tests insert_text, which puts dictated text on the clipboard, sends a paste chord to the window
 * that had focus when recording started, and hands a job to the platform's spawn that later puts
 * the earlier clipboard text back. Desk wires FakeForeground, FakeClipboard and FakeKeyInjector
 * into an InsertionPlatform. Its sleep only records durations and its spawn queues jobs, so each
 * test decides when the restore runs. PastingInjector instead records what the clipboard held at
 * each chord, so two concurrent calls can be checked for pasting their own text.
 */
#include "core/insertion/insertion.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/desktop/fake_desktop.h"

namespace mirvel::insertion {
namespace {

using platform::FakeClipboard;
using platform::FakeForeground;
using platform::FakeKeyInjector;
using platform::Selection;
using Chord = FakeKeyInjector::Chord;
using namespace std::chrono_literals;

constexpr platform::WindowHandle kTarget = 11;

// A desktop whose restore jobs wait in a list until the test runs them.
struct Desk {
  FakeForeground foreground;
  // Held by shared pointer because the platform's clipboard field shares it, while foreground and
  // injector are handed over as plain pointers to these members.
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  FakeKeyInjector injector;
  // Every wait insert_text asks for, in order; nothing actually sleeps, so the tests run at once.
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::function<void()>> jobs;

  Desk() { foreground.front = kTarget; }

  // The returned platform points into this Desk and its lambdas capture this, so it is only valid
  // while the Desk lives.
  InsertionPlatform platform() {
    InsertionPlatform p;
    p.foreground = &foreground;
    p.clipboard = clipboard;
    p.injector = &injector;
    p.sleep = [this](std::chrono::milliseconds ms) { sleeps.push_back(ms); };
    p.spawn = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    return p;
  }
  void run_jobs() {
    // Takes the queue first so a job that spawns another adds it to the fresh list rather than to
    // the vector being iterated; the clear leaves the moved-from vector in a known empty state.
    auto pending = std::move(jobs);
    jobs.clear();
    for (auto& job : pending) job();
  }
};

TEST(Insertion, PastesWithCtrlVAndRestoresTheEarlierText) {
  Desk desk;
  desk.clipboard->user_copy(Selection::Clipboard, "earlier");
  // false selects the non-terminal path, where the text goes on the clipboard marked private.
  ASSERT_TRUE(insert_text(desk.platform(), "dictated", kTarget, false));
  EXPECT_EQ(desk.injector.chords, (std::vector<Chord>{{17, 86, false}}));
  EXPECT_EQ(desk.clipboard->content(Selection::Clipboard).text, "dictated");
  EXPECT_TRUE(desk.clipboard->content(Selection::Clipboard).private_text);
  // Only the 30 ms pause of the paste itself has been asked for; the queued restore adds its 500
  // ms wait when it runs.
  EXPECT_EQ(desk.sleeps, (std::vector<std::chrono::milliseconds>{30ms}));
  ASSERT_EQ(desk.jobs.size(), 1u);
  desk.run_jobs();
  EXPECT_EQ(desk.sleeps.back(), 500ms);
  EXPECT_EQ(desk.clipboard->content(Selection::Clipboard).text, "earlier");
  EXPECT_FALSE(desk.clipboard->content(Selection::Clipboard).private_text);
  // The primary selection is not touched outside terminals.
  EXPECT_EQ(desk.clipboard->log,
            (std::vector<std::string>{"read clipboard", "set clipboard private: dictated",
                                      "set clipboard: earlier"}));
}

// What the target window receives: the clipboard's text at the moment of each Ctrl+V.
class PastingInjector : public platform::KeyInjector {
 public:
  explicit PastingInjector(std::shared_ptr<FakeClipboard> clipboard) : clipboard_(clipboard) {}
  // Each chord takes a snapshot of the clipboard text, with non-text content read as an empty
  // string, and reports 4 events injected. The failure case below reports 1 of 4, so 4 counts as
  // the whole chord.
  platform::IoResult<unsigned> send_key_chord(std::uint32_t, std::uint32_t, bool) override {
    // Both insertion threads call this, so the list is guarded.
    std::lock_guard lock(mutex_);
    pasted_.push_back(clipboard_->content(Selection::Clipboard).text.value_or(""));
    return 4u;
  }
  std::vector<std::string> pasted() {
    std::lock_guard lock(mutex_);
    return pasted_;
  }

 private:
  std::shared_ptr<FakeClipboard> clipboard_;
  std::mutex mutex_;
  std::vector<std::string> pasted_;
};

TEST(Insertion, TwoDictationsFinishingAtOncePasteEachTheirOwnText) {
  FakeForeground foreground;
  foreground.front = kTarget;
  auto clipboard = std::make_shared<FakeClipboard>();
  PastingInjector injector(clipboard);
  // Set by the first call's sleep once its text is on the clipboard; the main thread waits for it
  // before starting the second call.
  std::atomic<bool> first_waits{false};
  auto platform = [&](bool first) {
    InsertionPlatform p;
    p.foreground = &foreground;
    p.clipboard = clipboard;
    p.injector = &injector;
    // Restores are dropped, so only the pastes themselves are compared.
    p.spawn = [](std::function<void()>) {};
    p.sleep = [&, first](std::chrono::milliseconds) {
      if (!first) return;
      // The first paste holds its text on the clipboard while the second one tries to
      // go ahead; it goes on once the second has had ample time or touched the clipboard.
      const auto own = clipboard->sequence_number(Selection::Clipboard);
      first_waits = true;
      const auto until = std::chrono::steady_clock::now() + 300ms;
      // Gives up after 300 ms so the test ends even when the second call never touches the
      // clipboard during the pause.
      while (clipboard->sequence_number(Selection::Clipboard) == own &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
    };
    return p;
  };
  std::thread one([&] { EXPECT_TRUE(insert_text(platform(true), "first", kTarget, false)); });
  while (!first_waits) std::this_thread::yield();
  std::thread two([&] { EXPECT_TRUE(insert_text(platform(false), "second", kTarget, false)); });
  one.join();
  two.join();
  // Had the second call written its text during the first one's pause, both chords would have
  // pasted "second".
  EXPECT_EQ(injector.pasted(), (std::vector<std::string>{"first", "second"}));
}

TEST(Insertion, TerminalGetsShiftInsertAndBothSelections) {
  Desk desk;
  desk.clipboard->user_copy(Selection::Clipboard, "copied");
  desk.clipboard->user_copy(Selection::Primary, "selected");
  ASSERT_TRUE(insert_text(desk.platform(), "ls -la", kTarget, true));
  // The terminal path uses a different chord, with its third flag true, and sets the primary
  // selection as well as the clipboard.
  EXPECT_EQ(desk.injector.chords, (std::vector<Chord>{{16, 45, true}}));
  EXPECT_EQ(desk.clipboard->content(Selection::Primary).text, "ls -la");
  EXPECT_EQ(desk.clipboard->content(Selection::Clipboard).text, "ls -la");
  // The single restore job puts each selection back to what it held before.
  desk.run_jobs();
  EXPECT_EQ(desk.clipboard->content(Selection::Clipboard).text, "copied");
  EXPECT_EQ(desk.clipboard->content(Selection::Primary).text, "selected");
}

TEST(Insertion, TerminalWithoutPrimarySelectionUsesTheClipboardAlone) {
  Desk desk;
  // The fake now reports no primary selection, so the terminal path must neither read nor write
  // it.
  desk.clipboard->primary = false;
  ASSERT_TRUE(insert_text(desk.platform(), "ls", kTarget, true));
  for (const auto& line : desk.clipboard->log) EXPECT_EQ(line.find("primary"), std::string::npos);
}

TEST(Insertion, FocusChangedTouchesNothing) {
  Desk desk;
  desk.clipboard->user_copy(Selection::Clipboard, "earlier");
  // Another window is in front, so the call must stop before reading the clipboard, pressing keys
  // or spawning a restore.
  desk.foreground.front = 99;
  const auto r = insert_text(desk.platform(), "dictated", kTarget, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "focus changed since recording started");
  EXPECT_TRUE(desk.clipboard->log.empty());
  EXPECT_TRUE(desk.injector.chords.empty());
  EXPECT_TRUE(desk.jobs.empty());
}

TEST(Insertion, CopyWithinTheDelayIsKept) {
  Desk desk;
  desk.clipboard->user_copy(Selection::Clipboard, "earlier");
  ASSERT_TRUE(insert_text(desk.platform(), "dictated", kTarget, false));
  // A copy made after the paste but before the restore changes the clipboard, and the restore then
  // leaves it as it is.
  desk.clipboard->user_copy(Selection::Clipboard, "copied meanwhile");
  desk.run_jobs();
  EXPECT_EQ(desk.clipboard->content(Selection::Clipboard).text, "copied meanwhile");
}

TEST(Insertion, SecondPasteCancelsTheFirstRestore) {
  Desk desk;
  desk.clipboard->user_copy(Selection::Clipboard, "earlier");
  ASSERT_TRUE(insert_text(desk.platform(), "first", kTarget, false));
  ASSERT_TRUE(insert_text(desk.platform(), "second", kTarget, false));
  // Both queued restores run, in the order they were spawned.
  desk.run_jobs();
  // The second restore puts back what it found: the first dictation.
  EXPECT_EQ(desk.clipboard->content(Selection::Clipboard).text, "first");
}

TEST(Insertion, NonTextClipboardIsNotRestored) {
  Desk desk;
  desk.clipboard->user_copy(Selection::Clipboard, std::nullopt);  // an image
  ASSERT_TRUE(insert_text(desk.platform(), "dictated", kTarget, false));
  desk.run_jobs();
  // With no earlier text to put back, the dictated text stays.
  EXPECT_EQ(desk.clipboard->content(Selection::Clipboard).text, "dictated");
}

TEST(Insertion, UnreadableClipboardIsNotRestoredButPasteGoesOn) {
  Desk desk;
  desk.clipboard->read_error = "clipboard is busy";
  // A failed read only drops the restore; the paste itself still succeeds.
  ASSERT_TRUE(insert_text(desk.platform(), "dictated", kTarget, false));
  desk.run_jobs();
  EXPECT_EQ(desk.clipboard->content(Selection::Clipboard).text, "dictated");
}

TEST(Insertion, ClipboardAndChordFailures) {
  {
    Desk desk;
    // A failed write ends the call before any key is pressed or any restore is queued.
    desk.clipboard->set_error = "clipboard is busy";
    const auto r = insert_text(desk.platform(), "dictated", kTarget, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "clipboard is busy");
    EXPECT_TRUE(desk.injector.chords.empty());
    EXPECT_TRUE(desk.jobs.empty());
  }
  {
    Desk desk;
    desk.clipboard->user_copy(Selection::Clipboard, "earlier");
    // The injector reports only one of the chord's four events as injected.
    desk.injector.injected = 1;
    const auto r = insert_text(desk.platform(), "dictated", kTarget, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "SendInput blocked (1/4 events)");
    // No restore: the dictated text stays for a paste by hand.
    EXPECT_TRUE(desk.jobs.empty());
    EXPECT_EQ(desk.clipboard->content(Selection::Clipboard).text, "dictated");
  }
  {
    Desk desk;
    desk.injector.error = "XTEST is not available";
    const auto r = insert_text(desk.platform(), "dictated", kTarget, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "XTEST is not available");
  }
}

}  // namespace
}  // namespace mirvel::insertion
