// The orchestration with fakes: a fake download host for the model, the fake spawner for the
// server, and a host whose settings live in the test. "local-changed" is counted.
#include <gtest/gtest.h>

#include <mutex>

#include "core/i18n.h"
#include "core/local/local_engine.h"
#include "fake_provider.h"
#include "process/fake_process.h"
#include "put_file.h"
#include "unit/test_support.h"

namespace mirvel::local {
namespace {

namespace fs = std::filesystem;

// The fixture builds one LocalEngineState over a temporary folder, a fake HTTP host that serves
// the two model files, a FakeSpawner in place of real processes, and settings kept in this object
// behind settings_mutex. Each test arranges files and fakes first, then calls make_engine, then
// drives the engine and waits for its background work with wait_for_tasks.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // start() reports a failure as non-empty text, so the fixture stops here if the fake host
    // could not listen.
    ASSERT_EQ(host.start(), "");
    host.set_contract_replies(false);
    for (int i = 0; i < 2; ++i) {
      // Worked example: i = 0 gives 3000 bytes of 'a', and i = 1 gives 4000 bytes of 'b'. These
      // are the 3000 and 4000 "bytes" that the info dump shows for turbo-q3k and turbo.
      model_bytes[i] = std::string(3000 + 1000 * i, static_cast<char>('a' + i));
      put(dir / "digest", model_bytes[i]);
      // The digest comes from writing the bytes to a scratch file and hashing it. The dereference
      // assumes the hash succeeds, and the scratch file is overwritten on the second pass.
      digests[i] = *sha256_file_hex(dir / "digest");
    }
    // Only the processor build exists by default. Tests that need the graphics card build write
    // engine-gpu/whisper-server themselves, and without it the card build reports "missing".
    put(dir / "resources" / "engine" / "whisper-server", "#!/bin/sh\n");
  }

  // With a card name the device number is fixed at 0, which reappears as GGML_VK_VISIBLE_DEVICES=0
  // in the Vulkan child's environment. Spec index 0 (q3k.bin, 3000 bytes) and index 1 (turbo.bin,
  // 4000 bytes) line up with the order of the "models" list in the info.
  void make_engine(std::optional<std::string> card = std::nullopt) {
    LocalFiles::Config config;
    config.base = dir.path();
    config.processor_engine_dir = dir / "resources" / "engine";
    config.gpu_engine_dir = dir / "resources" / "engine-gpu";
    if (card) config.card_device = 0;
    config.model_specs = {
        DownloadSpec{host.base_url("/q3k.bin"), digests[0], model_bytes[0].size()},
        DownloadSpec{host.base_url("/turbo.bin"), digests[1], model_bytes[1].size()}};
    config.card = std::move(card);
    // The free-space probe returns an empty optional for every path.
    config.download.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    files = std::make_shared<LocalFiles>(config);
    // Both the files' changed callback and the host's emit_local_changed raise the same counter,
    // so `changed` sums both sources.
    files->set_changed_callback([this] { ++changed; });

    ServerEnvironment env;
    env.spawner = spawner;
    // Time is frozen and sleeping returns at once, so any waiting loop in the server start runs
    // without delay.
    env.now = [] { return std::chrono::steady_clock::time_point{}; };
    env.sleep = [](std::chrono::milliseconds) {};
    // Every probe reports the server as answering. Before it does, it runs on_probe, which lets a
    // test act at the exact moment the engine checks a fresh server.
    env.probe = [this](std::uint16_t) {
      if (on_probe) on_probe();
      return true;
    };
    // Ports are handed out as 7000, 7001 and so on, one per pick.
    env.pick_port = [this]() -> Result<std::uint16_t> { return next_port++; };

    LocalEngineHost engine_host;
    engine_host.read_settings = [this] {
      std::lock_guard lock(settings_mutex);
      return settings;
    };
    // The change runs under the lock on a snapshot taken first. When save_fails is set, the
    // snapshot is put back and a context error wrapping "disk full" is returned, so a failed save
    // leaves the record as it was.
    engine_host.change_settings =
        [this](const std::function<void(LocalSettings&)>& change) -> Result<void> {
      std::lock_guard lock(settings_mutex);
      LocalSettings before = settings;
      change(settings);
      if (save_fails) {
        settings = before;
        return fail(Error::context("could not save settings.json", Error::message("disk full")));
      }
      return {};
    };
    engine_host.main_window_visible = [] { return true; };
    engine_host.emit_local_changed = [this] { ++changed; };
    engine_host.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    };
    engine = std::make_unique<LocalEngineState>(files, env, runtime, engine_host);
  }

  // The match is on a whole log line, not a substring.
  bool logged(std::string_view line) {
    std::lock_guard lock(log_mutex);
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  // This writes the settings directly, bypassing the engine. The engine sees the value through
  // read_settings on its next call, such as sync_local_engine.
  void set_stt(std::optional<bool> on) {
    std::lock_guard lock(settings_mutex);
    settings.local_stt = on;
  }

  test::TempDir dir;
  fake::FakeProvider host;
  std::string model_bytes[2];
  std::string digests[2];
  std::shared_ptr<platform::fake::FakeSpawner> spawner =
      std::make_shared<platform::fake::FakeSpawner>();
  runtime::Runtime runtime{runtime::Runtime::Options{2, 2}};
  std::shared_ptr<LocalFiles> files;
  std::unique_ptr<LocalEngineState> engine;
  // A hook run inside each probe; when it is empty, probes only answer true.
  std::function<void()> on_probe;
  std::uint16_t next_port = 7000;
  // The counter is atomic because the callbacks can fire from tasks while the test thread reads
  // it.
  std::atomic<int> changed{0};
  std::mutex settings_mutex;
  LocalSettings settings;
  // When true, it makes change_settings roll back and fail.
  bool save_fails = false;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

// With local_stt unset, "answer" is null and "ask" is true. "model_bytes" is 3000 because
// turbo-q3k, spec 0, is the selected model.
TEST_F(EngineTest, InfoBeforeTheUserAnswered) {
  make_engine();
  auto info = engine->build_local_info();
  EXPECT_EQ(info.dump(),
            R"({"answer":null,"model_id":"turbo-q3k","model":{"state":"missing"},"models":[)"
            R"({"id":"turbo-q3k","bytes":3000,"on_disk":false,"cpu_seconds":8,"available":true},)"
            R"({"id":"turbo","bytes":4000,"on_disk":false,"cpu_seconds":19,"available":true}],)"
            R"("cuda":{"state":"missing"},"card":null,"engine":"cpu","model_bytes":3000,)"
            R"("cuda_bytes":null,"disk_bytes":0,"use_gpu":true,"running":false,)"
            R"("start_error":null,"ask":true,"cpu_seconds":8,"cpu_fallback":false})");
}

// Only one reply is queued, so exactly one download can succeed. That download is for the default
// model turbo-q3k, and the server starts after it.
TEST_F(EngineTest, TurningOnDownloadsTheMissingModelThenStartsTheServer) {
  make_engine();
  // The reply carries the exact bytes whose digest SetUp computed, so the download passes its
  // check.
  host.push_reply(fake::Reply::text(200, "application/octet-stream", model_bytes[0]));
  auto info = engine->switch_local_stt(true);
  ASSERT_TRUE(info);
  engine->wait_for_tasks();
  EXPECT_EQ(test::read_file(files->model_file_path(LocalModel::TurboQ3k)), model_bytes[0]);
  EXPECT_TRUE(logged("local: transcribing on this computer is on"));
  EXPECT_TRUE(logged("local: downloading the model"));
  EXPECT_TRUE(logged("local: the model is downloaded"));
  EXPECT_TRUE(logged("local: the server is running (Cpu, whisper-large-v3-turbo-q3k)"));
  auto now = engine->build_local_info();
  EXPECT_EQ(now["running"], true);
  EXPECT_EQ(now["answer"], true);
  EXPECT_EQ(now["ask"], false);
  EXPECT_EQ(now["model"]["state"], "ready");
  // begin, at least one progress step, finish, and the start's own announcement
  EXPECT_GE(changed.load(), 4);
  ASSERT_EQ(spawner->spawned().size(), 1u);
  EXPECT_EQ(spawner->spawned()[0].args[5], files->model_file_path(LocalModel::TurboQ3k).string());

  int before = changed.load();
  ASSERT_TRUE(engine->switch_local_stt(false));
  EXPECT_EQ(engine->build_local_info()["running"], false);
  EXPECT_TRUE(spawner->children()[0]->killed);
  // Turning off kills the running child and raises exactly one notification.
  EXPECT_EQ(changed.load(), before + 1);
}

TEST_F(EngineTest, AFailedModelDownloadStartsNothing) {
  make_engine();
  // A 404 ends the download as "failed". Nothing is spawned, and preparing a transcription reports
  // the model as not downloaded.
  host.push_reply(fake::Reply::json(404, "{}"));
  set_stt(true);
  engine->sync_local_engine();
  engine->wait_for_tasks();
  EXPECT_TRUE(logged("local: the model was not downloaded: The download failed (404 Not Found)."));
  EXPECT_TRUE(spawner->spawned().empty());
  auto info = engine->build_local_info();
  EXPECT_EQ(info["model"]["state"], "failed");
  auto prepared = engine->prepare_local_transcription();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().localized_key()->key, "err.local.not_downloaded");
}

// The model file is put in place before make_engine, so no download is needed.
TEST_F(EngineTest, TurningOffWhileStartingLeavesItStopped) {
  put(dir / "models" / "ggml-large-v3-turbo-q3_k.bin", model_bytes[0]);
  make_engine();
  // Turning the setting off during the start's probe must still end with the child killed and
  // nothing running.
  on_probe = [this] { set_stt(false); };
  set_stt(true);
  engine->sync_local_engine();
  engine->wait_for_tasks();
  ASSERT_EQ(spawner->children().size(), 1u);
  EXPECT_TRUE(spawner->children()[0]->killed);
  EXPECT_EQ(engine->build_local_info()["running"], false);
}

// A 3000-byte file is accepted on its size alone. No request is made, and the file's own bytes are
// kept rather than replaced.
TEST_F(EngineTest, AModelOfTheRightSizeOnDiskIsKeptAndRun) {
  // Bytes other than the download's: the user's own file of the exact size is present.
  fs::path model = dir / "models" / "ggml-large-v3-turbo-q3_k.bin";
  put(model, std::string(3000, 'z'));
  make_engine();
  set_stt(true);
  engine->sync_local_engine();
  engine->wait_for_tasks();
  EXPECT_EQ(host.request_count(), 0u);
  ASSERT_EQ(spawner->spawned().size(), 1u);
  EXPECT_EQ(test::read_file(model), std::string(3000, 'z'));
  EXPECT_EQ(engine->build_local_info()["model"]["state"], "ready");
}

TEST_F(EngineTest, SwitchingTheModel) {
  put(dir / "models" / "ggml-large-v3-turbo-q3_k.bin", model_bytes[0]);
  make_engine();
  set_stt(true);
  engine->sync_local_engine();
  engine->wait_for_tasks();
  ASSERT_EQ(spawner->spawned().size(), 1u);

  // Model ids are matched exactly, so "Turbo" with a capital letter is refused by name.
  auto wrong = engine->set_local_model("Turbo");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "unknown local model Turbo");
  std::size_t lines = log.size();
  // Choosing the model already selected succeeds and adds no log line.
  ASSERT_TRUE(engine->set_local_model("turbo-q3k"));
  EXPECT_EQ(log.size(), lines);

  // Switching to turbo downloads its 4000 bytes. The old server is then killed and a second one is
  // started on the new file.
  host.push_reply(fake::Reply::text(200, "application/octet-stream", model_bytes[1]));
  auto info = engine->set_local_model("turbo");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["model_id"], "turbo");
  EXPECT_EQ((*info)["cpu_seconds"], 19);
  engine->wait_for_tasks();
  EXPECT_EQ(settings.local_model, "turbo");
  EXPECT_TRUE(logged("local: the model is whisper-large-v3-turbo"));
  EXPECT_TRUE(logged("local: the server is running (Cpu, whisper-large-v3-turbo)"));
  ASSERT_EQ(spawner->spawned().size(), 2u);
  EXPECT_TRUE(spawner->children()[0]->killed);
  EXPECT_EQ(spawner->spawned()[1].args[5], files->model_file_path(LocalModel::Turbo).string());
  // Switching away from turbo-q3k raises the cancel flag of its slot.
  EXPECT_TRUE(engine->files()->model_slot(LocalModel::TurboQ3k).cancel_flag().load());
}

TEST_F(EngineTest, CancelRouting) {
  make_engine();
  // The card's build is never downloaded: "cuda" is accepted and cancels nothing.
  auto info = engine->cancel_local_download("cuda");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["cuda"]["state"], "missing");
  EXPECT_FALSE(files->model_slot(LocalModel::TurboQ3k).cancel_flag().load());
  EXPECT_FALSE(files->model_slot(LocalModel::Turbo).cancel_flag().load());
  // "model" raises the cancel flags of both model slots, not just the selected one.
  ASSERT_TRUE(engine->cancel_local_download("model"));
  EXPECT_TRUE(files->model_slot(LocalModel::TurboQ3k).cancel_flag().load());
  EXPECT_TRUE(files->model_slot(LocalModel::Turbo).cancel_flag().load());
}

TEST_F(EngineTest, RemoveIsRefusedWhileLocalTranscriptionIsOn) {
  put(dir / "models" / "ggml-large-v3-turbo-q3_k.bin", model_bytes[0]);
  make_engine();
  set_stt(true);
  // While local transcription is on, the call still succeeds but leaves the models folder in
  // place.
  ASSERT_TRUE(engine->remove_local_files());
  EXPECT_TRUE(fs::exists(dir / "models"));
  set_stt(false);
  // Once it is off, the folder is deleted and disk_bytes drops to 0.
  auto info = engine->remove_local_files();
  ASSERT_TRUE(info);
  EXPECT_FALSE(fs::exists(dir / "models"));
  EXPECT_TRUE(logged("local: the downloaded files were removed"));
  EXPECT_EQ((*info)["disk_bytes"], 0);
}

TEST_F(EngineTest, AGraphicsCardStartFailureFallsBackToTheProcessor) {
  put(dir / "models" / "ggml-large-v3-turbo-q3_k.bin", model_bytes[0]);
  put(dir / "resources" / "engine-gpu" / "whisper-server", "#!/bin/sh\n");
  make_engine("AMD Radeon RX 7600");
  set_stt(true);
  EXPECT_EQ(engine->build_local_info()["engine"], "cuda");
  // The next spawned child exits with code 1 and the given stderr text. That text shows up at the
  // end of the fallback log line.
  spawner->exit_next(platform::ExitStatus{false, 1}, "vulkan init failed\n");
  // The card start fails first. A second child then starts from the processor's engine folder, and
  // its success clears start_error.
  ASSERT_TRUE(engine->start_local_server_with_fallback());
  EXPECT_TRUE(engine->cpu_fallback());
  EXPECT_TRUE(logged(
      "local: the graphics card engine did not start, using the processor: Local transcription "
      "did not start: it exited with exit code: 1: vulkan init failed"));
  ASSERT_EQ(spawner->spawned().size(), 2u);
  EXPECT_EQ(spawner->spawned()[0].working_dir, dir / "resources" / "engine-gpu");
  EXPECT_EQ(spawner->spawned()[1].working_dir, dir / "resources" / "engine");
  auto info = engine->build_local_info();
  EXPECT_EQ(info["engine"], "cpu");
  EXPECT_EQ(info["cpu_fallback"], true);
  EXPECT_EQ(info["start_error"], nullptr);
  EXPECT_EQ(info["running"], true);

  // Trying the card again clears the fall-back and restarts the server on the card.
  spawner->set_running_log("whisper_backend_init_gpu: using Vulkan0 backend\n");
  // Asking for the card again clears cpu_fallback, kills the processor server (child 1), and
  // spawns a third child from engine-gpu.
  auto again = engine->switch_local_gpu(true);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["cpu_fallback"], false);
  EXPECT_EQ((*again)["engine"], "cuda");
  engine->wait_for_tasks();
  ASSERT_EQ(spawner->spawned().size(), 3u);
  EXPECT_TRUE(spawner->children()[1]->killed);
  EXPECT_EQ(spawner->spawned()[2].working_dir, dir / "resources" / "engine-gpu");
  EXPECT_TRUE(logged("local: the server is running (Vulkan, whisper-large-v3-turbo-q3k)"));
  info = engine->build_local_info();
  EXPECT_EQ(info["running"], true);
  EXPECT_EQ(info["cpu_fallback"], false);
}

// The card's server answers either way; only its backend line makes it a card start.
TEST_F(EngineTest, AGraphicsCardServerThatAnswersOnTheProcessorIsAFailedCardStart) {
  // Each case pairs a server log with the reason expected for refusing it as a card start. A null
  // reason means the log confirms the card.
  struct Case {
    const char* log;
    const char* why;  // none: it runs on the card
  };
  // Worked cases: "using Vulkan0 backend" alone confirms the card. "no GPU found" is refused with
  // that line as the reason. A later "failed to initialize" line overrides an earlier "using"
  // line. A log with no backend line at all gets the reason "its log names no graphics backend".
  const Case cases[] = {
      {"whisper_backend_init_gpu: using Vulkan0 backend\n", nullptr},
      {"whisper_backend_init_gpu: no GPU found\n", "whisper_backend_init_gpu: no GPU found"},
      {"whisper_backend_init_gpu: using Vulkan0 backend\n"
       "whisper_backend_init_gpu: failed to initialize Vulkan0 backend\n",
       "whisper_backend_init_gpu: failed to initialize Vulkan0 backend"},
      {"whisper_init_from_file_with_params_no_state: loading model\n",
       "its log names no graphics backend"},
  };
  put(dir / "models" / "ggml-large-v3-turbo-q3_k.bin", model_bytes[0]);
  put(dir / "resources" / "engine-gpu" / "whisper-server", "#!/bin/sh\n");
  // Every case gets its own spawner, log and engine. The spawner is replaced before make_engine,
  // because make_engine copies the pointer into the environment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    spawner = std::make_shared<platform::fake::FakeSpawner>();
    spawner->set_running_log(c.log);
    {
      std::lock_guard lock(log_mutex);
      log.clear();
    }
    // In every case the server ends up running with no start_error. What differs is whether it
    // runs on the card or on the processor after a fallback.
    make_engine("AMD Radeon RX 7600");
    set_stt(true);
    engine->sync_local_engine();
    engine->wait_for_tasks();
    auto info = engine->build_local_info();
    EXPECT_EQ(info["running"], true);
    EXPECT_EQ(info["start_error"], nullptr);
    auto spawned = spawner->spawned();
    if (c.why == nullptr) {
      EXPECT_TRUE(logged("local: the server is running (Vulkan, whisper-large-v3-turbo-q3k)"));
      EXPECT_EQ(info["engine"], "cuda");
      EXPECT_EQ(info["cpu_fallback"], false);
      ASSERT_EQ(spawned.size(), 1u);
      continue;
    }
    EXPECT_TRUE(
        logged("local: the graphics card engine did not start, using the processor: Local "
               "transcription did not start: it did not confirm that it uses the graphics card: " +
               std::string(c.why)));
    EXPECT_TRUE(logged("local: the server is running (Cpu, whisper-large-v3-turbo-q3k)"));
    EXPECT_EQ(info["engine"], "cpu");
    EXPECT_EQ(info["cpu_fallback"], true);
    ASSERT_EQ(spawned.size(), 2u);
    EXPECT_EQ(spawned[0].working_dir, dir / "resources" / "engine-gpu");
    EXPECT_TRUE(spawner->children()[0]->killed);
    EXPECT_EQ(spawned[1].working_dir, dir / "resources" / "engine");
    EXPECT_FALSE(spawner->children()[1]->killed);
    // The server had loaded the model: its file was not taken for damaged.
    EXPECT_FALSE(files->model_damaged(LocalModel::TurboQ3k));
  }
}

// A card's server that cannot load a damaged model says nothing about the card: the model is
// downloaded again, and the card runs it without a restart of Mirvel.
TEST_F(EngineTest, ADamagedModelIsNoGraphicsCardFailure) {
  // A zero-filled file of the right size passes the size check but not the digest check.
  const fs::path model = dir / "models" / "ggml-large-v3-turbo-q3_k.bin";
  put(model, std::string(model_bytes[0].size(), '\0'));
  put(dir / "resources" / "engine-gpu" / "whisper-server", "#!/bin/sh\n");
  make_engine("AMD Radeon RX 7600");
  // The first child dies with "failed to load model". The running log applies to later children,
  // so the start after the re-download confirms Vulkan.
  spawner->exit_next(platform::ExitStatus{false, 1}, "failed to load model\n");
  spawner->set_running_log("whisper_backend_init_gpu: using Vulkan0 backend\n");
  set_stt(true);
  engine->sync_local_engine();
  engine->wait_for_tasks();
  EXPECT_TRUE(
      logged("local: the model file is damaged: its SHA-256 digest is not the published one"));
  // A model that cannot load is treated as a damaged file, not as a card failure: there is no
  // fallback and no second spawn on the processor.
  EXPECT_FALSE(engine->cpu_fallback());
  for (const auto& line : log) {
    EXPECT_EQ(line.find("using the processor"), std::string::npos) << line;
  }
  ASSERT_EQ(spawner->spawned().size(), 1u);  // the processor was not tried on it
  auto info = engine->build_local_info();
  EXPECT_EQ(info["model"]["state"], "missing");
  EXPECT_EQ(info["start_error"], "The model file is damaged. Download it again to replace it.");
  EXPECT_EQ(info["engine"], "cuda");

  host.push_reply(fake::Reply::text(200, "application/octet-stream", model_bytes[0]));
  // local_retry downloads the model again and restarts on the card without any fallback being
  // cleared.
  ASSERT_TRUE(engine->local_retry());
  engine->wait_for_tasks();
  EXPECT_EQ(test::read_file(model), model_bytes[0]);
  ASSERT_EQ(spawner->spawned().size(), 2u);
  EXPECT_EQ(spawner->spawned()[1].working_dir, dir / "resources" / "engine-gpu");
  EXPECT_TRUE(logged("local: the server is running (Vulkan, whisper-large-v3-turbo-q3k)"));
  info = engine->build_local_info();
  EXPECT_EQ(info["running"], true);
  EXPECT_EQ(info["engine"], "cuda");
  EXPECT_EQ(info["start_error"], nullptr);
}

// The processor has nothing to fall back to, so its exit text is kept as start_error until the
// server is stopped.
TEST_F(EngineTest, AProcessorStartFailureIsStoredForThePages) {
  put(dir / "models" / "ggml-large-v3-turbo-q3_k.bin", model_bytes[0]);
  make_engine();
  spawner->exit_next(platform::ExitStatus{false, 2}, "bad model\n");
  set_stt(true);
  engine->sync_local_engine();
  engine->wait_for_tasks();
  EXPECT_TRUE(
      logged("local: the server did not start: Local transcription did not start: it "
             "exited with exit code: 2: bad model"));
  EXPECT_EQ(engine->build_local_info()["start_error"],
            "Local transcription did not start: it exited with exit code: 2: bad model");
  // Stopping clears the stored start error.
  engine->stop_local_server();
  EXPECT_EQ(engine->build_local_info()["start_error"], nullptr);
}

// A model file of the right size is trusted until the server cannot load it; then a wrong
// digest makes it damaged: offered for download again, and replaced only by the download.
TEST_F(EngineTest, ARightSizedModelTheServerCannotLoadIsCheckedAndDownloadedAgain) {
  // Before any start, the size alone makes the zero-filled file "ready".
  const fs::path model = dir / "models" / "ggml-large-v3-turbo-q3_k.bin";
  const std::string damaged(model_bytes[0].size(), '\0');
  put(model, damaged);
  make_engine();
  EXPECT_EQ(engine->build_local_info()["model"]["state"], "ready");
  spawner->exit_next(platform::ExitStatus{false, 1}, "failed to load model\n");
  set_stt(true);
  engine->sync_local_engine();
  engine->wait_for_tasks();
  EXPECT_TRUE(
      logged("local: the model file is damaged: its SHA-256 digest is not the published "
             "one"));
  EXPECT_TRUE(
      logged("local: the server did not start: The model file is damaged. Download it "
             "again to replace it."));
  auto info = engine->build_local_info();
  EXPECT_EQ(info["model"]["state"], "missing");
  EXPECT_EQ(info["models"][0]["on_disk"], false);
  EXPECT_EQ(info["start_error"], "The model file is damaged. Download it again to replace it.");
  // Finding the file damaged marks the model missing and not on disk, but the bytes are left in
  // place.
  EXPECT_EQ(test::read_file(model), damaged);  // nothing replaces it but a checked download
  auto transcriber = engine->prepare_local_transcription();
  ASSERT_FALSE(transcriber);
  EXPECT_EQ(transcriber.error().localized_key()->key, "err.local.not_downloaded");

  // A download whose digest is wrong leaves the damaged file where it is.
  host.push_reply(fake::Reply::text(200, "application/octet-stream", std::string(3000, 'x')));
  ASSERT_TRUE(engine->local_retry());
  engine->wait_for_tasks();
  EXPECT_EQ(test::read_file(model), damaged);
  EXPECT_EQ(engine->build_local_info()["model"]["state"], "failed");
  EXPECT_EQ(spawner->spawned().size(), 1u);

  // The checked download replaces it, and the server starts on it.
  host.push_reply(fake::Reply::text(200, "application/octet-stream", model_bytes[0]));
  ASSERT_TRUE(engine->local_retry());
  engine->wait_for_tasks();
  EXPECT_EQ(test::read_file(model), model_bytes[0]);
  info = engine->build_local_info();
  EXPECT_EQ(info["model"]["state"], "ready");
  EXPECT_EQ(info["start_error"], nullptr);
  EXPECT_EQ(info["running"], true);
  EXPECT_EQ(spawner->spawned().size(), 2u);
}

// The save fails inside switch_local_stt. The command returns the error, the setting stays unset,
// and no task starts a server.
TEST_F(EngineTest, ASaveFailureFailsTheCommandWithItsMessage) {
  make_engine();
  save_fails = true;
  auto result = engine->switch_local_stt(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain_text(), "could not save settings.json");
  EXPECT_EQ(settings.local_stt, std::nullopt);
  engine->wait_for_tasks();
  EXPECT_TRUE(spawner->spawned().empty());
}

TEST_F(EngineTest, PreparingATranscription) {
  make_engine();
  // begin(0) marks the selected model as downloading, so preparing refuses with the percentage
  // done.
  files->model_slot(LocalModel::TurboQ3k).begin(0);
  auto prepared = engine->prepare_local_transcription();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(localized_error_text(Language::English, prepared.error()),
            "The model for transcribing on this computer is still downloading (0%). Try again "
            "when it is done.");
  // Worked example: 1500 of 3000 bytes gives the "50" argument of the localized message.
  files->model_slot(LocalModel::TurboQ3k).report_progress(1500, 3000);
  prepared = engine->prepare_local_transcription();
  EXPECT_EQ(prepared.error().localized_key()->args[0].second, "50");

  // Once the file exists at its full size, preparing succeeds but starts no server. The server is
  // left for the transcription to start.
  put(dir / "models" / "ggml-large-v3-turbo-q3_k.bin", model_bytes[0]);
  prepared = engine->prepare_local_transcription();
  ASSERT_TRUE(prepared);
  EXPECT_EQ((*prepared)->label(), "local/whisper-large-v3-turbo-q3k");
  EXPECT_TRUE(spawner->spawned().empty());  // started by the transcription, not here
}

TEST_F(EngineTest, SwitchingTheGraphicsCardRestartsTheServerWithoutDownloading) {
  put(dir / "models" / "ggml-large-v3-turbo-q3_k.bin", model_bytes[0]);
  put(dir / "resources" / "engine-gpu" / "whisper-server", "#!/bin/sh\n");
  // The record and the files both say processor first. The card build is present, so "cuda" is
  // "ready" without any download.
  settings.local_use_gpu = false;
  spawner->set_running_log("whisper_backend_init_gpu: using Vulkan0 backend\n");
  make_engine("AMD Radeon RX 7600");
  files->set_use_gpu(false);
  set_stt(true);
  engine->sync_local_engine();
  engine->wait_for_tasks();
  ASSERT_EQ(spawner->spawned().size(), 1u);
  EXPECT_EQ(spawner->spawned()[0].working_dir, dir / "resources" / "engine");
  auto info = engine->build_local_info();
  EXPECT_EQ(info["cuda"]["state"], "ready");  // it comes with Mirvel
  EXPECT_EQ(info["engine"], "cpu");

  ASSERT_TRUE(engine->switch_local_gpu(true));
  engine->wait_for_tasks();
  EXPECT_EQ(host.request_count(), 0u);
  ASSERT_EQ(spawner->spawned().size(), 2u);
  EXPECT_TRUE(spawner->children()[0]->killed);
  EXPECT_EQ(spawner->spawned()[1].working_dir, dir / "resources" / "engine-gpu");
  using Variables = std::vector<std::pair<std::string, std::string>>;
  // The card's device number, 0, is passed to the Vulkan child through its environment.
  EXPECT_EQ(spawner->spawned()[1].environment, (Variables{{"GGML_VK_VISIBLE_DEVICES", "0"}}));
  EXPECT_TRUE(logged("local: the server is running (Vulkan, whisper-large-v3-turbo-q3k)"));
  EXPECT_EQ(engine->build_local_info()["engine"], "cuda");

  ASSERT_TRUE(engine->switch_local_gpu(false));
  engine->wait_for_tasks();
  ASSERT_EQ(spawner->spawned().size(), 3u);
  EXPECT_TRUE(spawner->children()[1]->killed);
  EXPECT_EQ(spawner->spawned()[2].working_dir, dir / "resources" / "engine");
  // Going back to the processor starts a child with an empty environment.
  EXPECT_TRUE(spawner->spawned()[2].environment.empty());
  EXPECT_EQ(engine->build_local_info()["engine"], "cpu");
}

// A card is named, but its build folder is empty. The card engine stays "missing", the processor
// is used, and nothing is requested over HTTP.
TEST_F(EngineTest, ACardWithoutItsBuildStaysOnTheProcessorAndDownloadsNothing) {
  put(dir / "models" / "ggml-large-v3-turbo-q3_k.bin", model_bytes[0]);
  make_engine("AMD Radeon RX 7600");
  ASSERT_TRUE(engine->switch_local_gpu(true));
  engine->wait_for_tasks();
  EXPECT_EQ(host.request_count(), 0u);
  auto info = engine->build_local_info();
  EXPECT_EQ(info["cuda"]["state"], "missing");
  EXPECT_EQ(info["engine"], "cpu");
}

// The rule shown by the cases: the first DiscreteGpu with at least 2 GiB of local memory wins. A
// Cpu-type device counts only when the switch names it and it also has 2 GiB. Integrated, virtual
// and other devices never win, whatever their memory.
TEST(GraphicsCard, TheFirstDiscreteCardWithTwoGibibytesWins) {
  using Type = platform::GraphicsDevice::Type;
  using Devices = std::vector<platform::GraphicsDevice>;
  struct Case {
    const char* what;
    Devices devices;
    std::string_view software;  // the tests' switch
    std::optional<std::size_t> device;
  };
  // Worked value: 2'147'483'648 is 2^31 bytes. "one byte short" is 2'147'483'647 and loses, while
  // exactly 2^31 wins.
  const std::uint64_t two_gib = 2'147'483'648ull;
  const Case cases[] = {
      {"no devices", {}, "", std::nullopt},
      {"one byte short", {{Type::DiscreteGpu, two_gib - 1, "small"}}, "", std::nullopt},
      {"exactly 2 GiB", {{Type::DiscreteGpu, two_gib, "exact"}}, "", 0},
      {"the first of two",
       {{Type::IntegratedGpu, 16 * two_gib, "integrated"},
        {Type::DiscreteGpu, two_gib, "first"},
        {Type::DiscreteGpu, 4 * two_gib, "second"}},
       "",
       1},
      {"not integrated, virtual or other",
       {{Type::IntegratedGpu, 4 * two_gib, "a"},
        {Type::VirtualGpu, 4 * two_gib, "b"},
        {Type::Other, 4 * two_gib, "c"}},
       "",
       std::nullopt},
      {"a software device", {{Type::Cpu, 8 * two_gib, "llvmpipe (LLVM 15)"}}, "", std::nullopt},
      {"a software device named by the switch",
       {{Type::IntegratedGpu, 8 * two_gib, "integrated"},
        {Type::Cpu, 8 * two_gib, "llvmpipe (LLVM 15)"}},
       "llvmpipe",
       1},
      {"another software device than the one named",
       {{Type::Cpu, 8 * two_gib, "SwiftShader"}},
       "llvmpipe",
       std::nullopt},
      {"a named software device with too little memory",
       {{Type::Cpu, two_gib - 1, "llvmpipe"}},
       "llvmpipe",
       std::nullopt},
  };
  // Each case is checked first for whether a card was found at all, then for its index, then for
  // the name taken from that index.
  for (const auto& c : cases) {
    auto card = find_graphics_card(c.devices, c.software);
    ASSERT_EQ(card.has_value(), c.device.has_value()) << c.what;
    if (!card) continue;
    EXPECT_EQ(card->device, *c.device) << c.what;
    EXPECT_EQ(card->name, c.devices[*c.device].name) << c.what;
  }
}

}  // namespace
}  // namespace mirvel::local

namespace mirvel::local {
namespace {

// apply_local_settings_change applies the change, then calls save with the changed record. The
// record is kept only if the save succeeds.
TEST(LocalSettingsChange, AFailedSaveRestoresTheRecord) {
  Settings settings = default_settings();
  int saves = 0;
  auto ok = apply_local_settings_change(
      settings, [](LocalSettings& fields) { fields.local_stt = true; },
      [&](const Settings& saved) -> Result<void> {
        ++saves;
        EXPECT_EQ(saved.local_stt, std::optional<bool>(true));
        return {};
      });
  ASSERT_TRUE(ok);
  EXPECT_EQ(settings.local_stt, std::optional<bool>(true));

  // The save sees "turbo" before it fails, yet the record returns to the default "turbo-q3k". The
  // earlier successful local_stt change is left in place.
  auto failed = apply_local_settings_change(
      settings, [](LocalSettings& fields) { fields.local_model = "turbo"; },
      [&](const Settings& saved) -> Result<void> {
        ++saves;
        EXPECT_EQ(saved.local_model, "turbo");
        return fail_message("No space left on device");
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "No space left on device");
  EXPECT_EQ(settings.local_model, "turbo-q3k");
  EXPECT_EQ(settings.local_stt, std::optional<bool>(true));
  EXPECT_EQ(saves, 2);
}

}  // namespace
}  // namespace mirvel::local
