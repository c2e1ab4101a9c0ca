// The pill as the engine thread and the dictation tasks see it: the few operations they use
// to show what a dictation is doing. The real pill drives the window "overlay"; tests use a
// recording fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace mirvel::app {

class App;
struct AppState;

class Pill {
 public:
  virtual ~Pill() = default;

  // A recording became visible: place and show the pill in its recording state.
  virtual void show_for_recording() = 0;
  // Shows `state` ("recording", "transcribing", "saved", "error", ...) with `text`.
  virtual void set_state(std::string_view state, std::string_view text) = 0;
  // Shows `state` with `text`, then hides the pill after `duration` unless something newer
  // took it meanwhile.
  virtual void show_briefly(std::string_view state, std::string_view text,
                            std::chrono::milliseconds duration) = 0;
  virtual void hide() = 0;
  // The number of the pill's latest showing or hiding, for `hide_if_still`.
  virtual std::uint64_t showing() = 0;
  // Hides the pill unless it was shown or hidden since `showing` or a recording runs; the
  // check and the hide cannot be split by a newer showing.
  virtual void hide_if_still(std::uint64_t showing) = 0;
  // The microphone level of one tick of a visible recording ("overlay-level").
  virtual void send_level(float level) = 0;
  // Offers the project picker for a stored entry and returns at once; the picker ends by
  // itself. False when it was not shown.
  virtual bool show_saved_picker(std::int64_t entry_id, std::optional<std::int64_t> project,
                                 bool pasted) = 0;
  // Sleeps for one of the pill's hold times.
  virtual void wait(std::chrono::milliseconds duration) = 0;
};

// The pill of the window "overlay" of `app`.
std::shared_ptr<Pill> overlay_pill(std::weak_ptr<App> app);

}  // namespace mirvel::app
