// A dictation's world in one process: the fake provider on 127.0.0.1 standing in for the
// three clouds (started once for the whole program, since the API bases are read once),
// a real store in a temporary data folder, the in-process shell, the fake desktop that
// pastes, and a pill that writes down what it was asked to show.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_state.h"
#include "app/dictation/dictation_task.h"
#include "app/dictation/pipeline.h"
#include "app/overlay/pill.h"
#include "core/i18n.h"
#include "core/runtime/runtime.h"
#include "core/settings.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"
#include "fake_provider.h"
#include "platform/fake/desktop/fake_desktop.h"
#include "shell/fake_shell.h"
#include "unit/test_support.h"

namespace mirvel::app::test {

inline constexpr const char* kKey = "sk-dictation-test-0123456789";

// The one fake provider of the program; every API base points at it.
inline fake::FakeProvider& provider_fake() {
  static fake::FakeProvider* server = [] {
    auto* s = new fake::FakeProvider();
    std::string error = s->start();
    if (!error.empty()) {
      std::fprintf(stderr, "fake provider: %s\n", error.c_str());
      std::abort();
    }
    std::string base = s->base_url("/v1");
    ::setenv("MIRVEL_OPENAI_API_BASE", base.c_str(), 1);
    ::setenv("MIRVEL_XAI_API_BASE", base.c_str(), 1);
    ::setenv("MIRVEL_MISTRAL_API_BASE", base.c_str(), 1);
    return s;
  }();
  return *server;
}

// What the pill was asked, one line per call: "briefly error: text 3500", "hide",
// "picker 7 - pasted" (the project or "-"; "pasted" or "not pasted").
class RecordingPill : public Pill {
 public:
  bool picker_shown = false;  // what show_saved_picker answers

  void show_for_recording() override { add("show for recording"); }
  void set_state(std::string_view state, std::string_view text) override {
    add("state " + std::string(state) + ": " + std::string(text));
  }
  void show_briefly(std::string_view state, std::string_view text,
                    std::chrono::milliseconds duration) override {
    add("briefly " + std::string(state) + ": " + std::string(text) + " " +
        std::to_string(duration.count()));
  }
  void hide() override { add("hide"); }
  std::uint64_t showing() override { return showing_; }
  void hide_if_still(std::uint64_t showing) override {
    add("hide if still " + std::to_string(showing));
  }
  void send_level(float) override {}
  bool show_saved_picker(std::int64_t entry_id, std::optional<std::int64_t> project,
                         bool pasted) override {
    add("picker " + std::to_string(entry_id) + " " +
        (project ? std::to_string(*project) : std::string("-")) + " " +
        (pasted ? "pasted" : "not pasted"));
    return picker_shown;
  }
  void wait(std::chrono::milliseconds duration) override {
    add("wait " + std::to_string(duration.count()));
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;

 public:
  std::uint64_t showing_ = 7;  // what showing() answers
};

// Mono samples at `rate` Hz: a 440 Hz tone (speech as far as the level goes).
inline audio::Recording tone(double seconds, std::uint32_t rate = 48000, float amplitude = 0.2f) {
  audio::Recording r;
  r.sample_rate = rate;
  r.samples.resize(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < r.samples.size(); ++i) {
    r.samples[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / rate));
  }
  return r;
}

inline constexpr platform::WindowHandle kTargetWindow = 0x4200;

inline focus::FocusTarget text_target() {
  focus::FocusTarget t;
  t.exe = "gedit";
  t.window_class = "Gedit";
  t.title = "notes.txt - gedit";
  t.reason = "caret";
  t.hwnd = kTargetWindow;
  t.kind = focus::TargetKind::Text;
  return t;
}

inline focus::FocusTarget terminal_target() {
  focus::FocusTarget t = text_target();
  t.exe = "xterm";
  t.window_class = "XTerm";
  t.title = "bash";
  t.reason = "terminal class";
  t.kind = focus::TargetKind::Terminal;
  return t;
}

// One stored entry as the tests compare it.
struct StoredEntry {
  std::int64_t id = 0;
  std::string text;
  std::string raw_text;
  std::string app;
  std::string window_title;
  bool inserted = false;
  std::int64_t duration_ms = 0;
  std::string model;
  std::optional<std::int64_t> project_id;
};

struct StoredUsage {
  std::string kind;
  std::string provider;
  std::string model;
  std::int64_t audio_ms = 0;
  std::int64_t input_tokens = 0;
  std::optional<std::int64_t> entry_id;
};

inline std::vector<std::string> log_messages(const std::string& captured) {
  std::vector<std::string> out;
  static const std::regex line("\\[[0-9]+\\] ([^\n]*)\n");
  for (std::sregex_iterator it(captured.begin(), captured.end(), line), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

inline platform::ShellConfig shell_config() {
  platform::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.visible = false;
  platform::ShellConfig config;
  config.identifier = "com.tallowmere.app";
  config.windows = {main};
  return config;
}

class DictationTest : public ::testing::Test {
 protected:
  DictationTest() : shell(shell_config()), runtime(runtime::Runtime::Options{2, 2}) {
    provider_fake().clear();
    provider_fake().set_contract_replies(true);
    set_current_language(Language::English);
    app = std::make_shared<App>(shell, runtime);
    settings = default_settings();
    settings.local_stt = false;
    settings.cleanup = false;
    // Plain defaults for the guards: no prompt to echo, no language to enforce.
    settings.prompt = "";
    settings.language = "";
    foreground->front = kTargetWindow;
    clipboard->user_copy(platform::Selection::Clipboard, std::string("earlier"));
    hooks.insertion_sleep = [this](std::chrono::milliseconds ms) {
      std::lock_guard lock(sleeps_mutex);
      sleeps.push_back(ms.count());
    };
    // The clipboard restore is insertion's own business; here it is only counted.
    hooks.insertion_spawn = [this](std::function<void()>) { ++restore_jobs; };
  }

  ~DictationTest() override {
    runtime.shutdown();
    set_current_language(Language::English);
  }

  std::filesystem::path data_dir() const { return temp / data_name; }

  // Builds the state from `settings` and `keys`; call after adjusting them.
  AppState& make_state() {
    std::filesystem::create_directories(data_dir());
    auto store = open_store((data_dir() / "voice.db").string());
    EXPECT_TRUE(store) << store.error().chain_text();
    state = std::make_shared<AppState>(std::move(*store), settings, data_dir(), keys);
    state->foreground = foreground;
    state->clipboard = clipboard;
    state->key_injector = injector;
    app->manage(state);
    return *state;
  }

  DictationOutcome run(audio::Recording recording, focus::FocusTarget target = text_target()) {
    if (!state) make_state();
    return run_dictation_pipeline(app, state, std::move(recording), std::move(target), hooks);
  }

  void run_task(audio::Recording recording, focus::FocusTarget target = text_target()) {
    if (!state) make_state();
    dictation_task(app, state, pill, std::move(recording), std::move(target), pill->showing(),
                   hooks);
  }

  std::vector<StoredEntry> entries() {
    std::vector<StoredEntry> out;
    auto lock = state->store.lock();
    auto st = lock.connection().prepare(
        "SELECT id, text, raw_text, app, window_title, inserted, duration_ms, model, project_id "
        "FROM entries ORDER BY id");
    EXPECT_TRUE(st);
    while (*st->step()) {
      StoredEntry e;
      e.id = *st->get_int(0);
      e.text = *st->get_text(1);
      e.raw_text = *st->get_text(2);
      e.app = *st->get_text(3);
      e.window_title = *st->get_text(4);
      e.inserted = *st->get_bool(5);
      e.duration_ms = *st->get_int(6);
      e.model = *st->get_text(7);
      e.project_id = *st->get_opt_int(8);
      out.push_back(e);
    }
    return out;
  }

  std::vector<StoredUsage> usage_rows() {
    std::vector<StoredUsage> out;
    auto lock = state->store.lock();
    auto st = lock.connection().prepare(
        "SELECT kind, provider, model, audio_ms, input_tokens, entry_id FROM usage ORDER BY id");
    EXPECT_TRUE(st);
    while (*st->step()) {
      StoredUsage u;
      u.kind = *st->get_text(0);
      u.provider = *st->get_text(1);
      u.model = *st->get_text(2);
      u.audio_ms = *st->get_int(3);
      u.input_tokens = *st->get_int(4);
      u.entry_id = *st->get_opt_int(5);
      out.push_back(u);
    }
    return out;
  }

  std::vector<std::filesystem::path> recordings() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_dir() / "recordings", ec)) {
      out.push_back(e.path());
    }
    return out;
  }

  bool recordings_folder_exists() const {
    return std::filesystem::exists(data_dir() / "recordings");
  }

  // Requests whose path ends with `suffix`.
  std::vector<fake::RecordedRequest> requests_to(std::string_view suffix) const {
    std::vector<fake::RecordedRequest> out;
    for (auto& r : provider_fake().requests()) {
      if (r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }

  std::size_t emitted(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : shell.emitted()) n += e.event == name;
    return n;
  }

  mirvel::test::TempDir temp;
  std::string data_name = "data";
  platform::fake::FakeShell shell;
  runtime::Runtime runtime;
  AppHandle app;
  Settings settings;
  ApiKeyCache::Map keys;
  std::shared_ptr<AppState> state;
  std::shared_ptr<platform::FakeForeground> foreground =
      std::make_shared<platform::FakeForeground>();
  std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
  std::shared_ptr<platform::FakeKeyInjector> injector =
      std::make_shared<platform::FakeKeyInjector>();
  std::shared_ptr<RecordingPill> pill = std::make_shared<RecordingPill>();
  PipelineHooks hooks;
  std::mutex sleeps_mutex;
  std::vector<std::int64_t> sleeps;
  std::atomic<int> restore_jobs{0};
};

}  // namespace mirvel::app::test
