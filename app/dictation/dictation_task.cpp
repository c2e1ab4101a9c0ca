#include "app/dictation/dictation_task.h"

#include <utility>

#include "core/i18n.h"
#include "core/log.h"

namespace mirvel::app {

namespace {

// Visits the outcome with one handler per variant.
template <class... F>
struct Handlers : F... {
  using F::operator()...;
};
template <class... F>
Handlers(F...) -> Handlers<F...>;

}  // namespace

void dictation_task(const AppHandle& app, std::shared_ptr<AppState> state,
                    std::shared_ptr<Pill> pill, audio::Recording recording,
                    focus::FocusTarget target, std::uint64_t showing, const PipelineHooks& hooks) {
  DictationOutcome outcome =
      run_dictation_pipeline(app, state, std::move(recording), std::move(target), hooks);

  std::visit(
      Handlers{
          [&](const DictationFailed& failed) {
            write_log_line("error: " + failed.error.chain_text());
            // The hold ends with a hide only while this error is still what the pill
            // shows: a newer dictation's picker or state keeps the pill.
            pill->show_briefly(
                "error", pill_error_text(localized_error_text(current_language(), failed.error)),
                kErrorHold);
          },
          [&](const DictationSkipped& skipped) {
            write_log_line("skipped: " + skipped.reason);
            // Only the pill this dictation showed goes: a recording, state or picker shown
            // since keeps it.
            pill->hide_if_still(showing);
          },
          [&](const DictationPasted& pasted) {
            bool shown = pill->show_saved_picker(pasted.entry_id, pasted.project_id, true);
            if (!shown) pill->hide_if_still(showing);
          },
          [&](const DictationSaved& saved) {
            write_log_line("saved to history: " + saved.insert_error);
            if (pill->show_saved_picker(saved.entry_id, saved.project_id, false)) return;
            pill->show_briefly("saved", translate(current_language(), "overlay.saved"), kSavedHold);
          },
      },
      outcome);
}

void spawn_dictation_task(const AppHandle& app, std::shared_ptr<AppState> state,
                          std::shared_ptr<Pill> pill, audio::Recording recording,
                          focus::FocusTarget target) {
  // The pill shows this dictation's "transcribing" now, on the caller's thread.
  const std::uint64_t showing = pill->showing();
  // The task's handle is dropped: the work runs on its own and reports only to the pill.
  (void)app->runtime().spawn([app, state = std::move(state), pill = std::move(pill),
                              recording = std::move(recording), target = std::move(target),
                              showing]() mutable {
    dictation_task(app, std::move(state), std::move(pill), std::move(recording), std::move(target),
                   showing);
  });
}

}  // namespace mirvel::app
