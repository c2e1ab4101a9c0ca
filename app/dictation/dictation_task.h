// The hand-over of a finished recording: the dictation task that transcribes it, tidies the
// text, pastes it into the target and stores it, showing its progress on the pill.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/app.h"
#include "app/app_state.h"
#include "app/dictation/pipeline.h"
#include "app/overlay/pill.h"
#include "core/audio/capture.h"
#include "core/focus/focus_target.h"

namespace mirvel::app {

// How long the pill holds a last state before it hides.
inline constexpr std::chrono::milliseconds kErrorHold{3500};
inline constexpr std::chrono::milliseconds kSavedHold{1600};

// Runs the pipeline, logs its outcome and takes the pill to its last state: the error
// (3.5 s), the project picker, "saved" (1.6 s), or hidden. `showing` is the pill's showing
// of this dictation ("transcribing"): a pill shown since by a newer recording, state or
// picker is left alone. Returns once the last state is shown (the holds and the picker end
// by themselves); runs as a runtime task.
void dictation_task(const AppHandle& app, std::shared_ptr<AppState> state,
                    std::shared_ptr<Pill> pill, audio::Recording recording,
                    focus::FocusTarget target, std::uint64_t showing,
                    const PipelineHooks& hooks = {});

// Starts the dictation task on the runtime and returns at once; call it right after the
// pill shows the dictation's "transcribing".
void spawn_dictation_task(const AppHandle& app, std::shared_ptr<AppState> state,
                          std::shared_ptr<Pill> pill, audio::Recording recording,
                          focus::FocusTarget target);

}  // namespace mirvel::app
