// The local-engine commands and setup's local engine with the fakes: turning local
// transcription on downloads a missing model and starts the server, turning it off while the
// server starts leaves it stopped, a model switch restarts with the other model, the cancel
// routing, removal refused while local transcription is on, the fall-back from the graphics
// card to the processor, failed saves of settings.json, and the server's end at exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/run.h"
#include "commands_fixture.h"
#include "core/log.h"

namespace mirvel::app::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class LocalCommands : public CommandsFixture {
 protected:
  void start_with(std::optional<bool> local_stt, std::string model = "turbo-q3k") {
    Settings settings = default_settings();
    settings.local_stt = local_stt;
    settings.local_model = std::move(model);
    write_settings_file(settings);
    start_local();
  }

  void serve_model(int index) {
    download_host.push_reply(
        fake::Reply::text(200, "application/octet-stream", model_bytes[index]));
  }

  Settings saved_settings() { return load_settings(data_dir() / "settings.json"); }

  // Makes every later write of settings.json fail: a folder holds the temporary file's name.
  void break_settings_file() {
    fs::create_directories(data_dir() / "settings.json.tmp" / "in-the-way");
  }

  json::ordered_json info() { return answer_json(call("local_info")); }
};

TEST_F(LocalCommands, SetupLogsTheStateAndAnnouncesTheStoppedEngine) {
  using Type = platform::GraphicsDevice::Type;
  devices = {{Type::IntegratedGpu, 8ull << 30, "Intel UHD"},
             {Type::DiscreteGpu, 1ull << 30, "AMD small"},
             {Type::DiscreteGpu, 8ull << 30, "AMD Radeon RX 7600"}};
  testing::internal::CaptureStderr();
  start_with(std::nullopt, "turbo");
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("local transcription: not answered yet, model: "
                              "whisper-large-v3-turbo, graphics card: AMD Radeon RX 7600"));
  // Not on: the engine is brought to a stop and says so once.
  EXPECT_EQ(count_events("local-changed"), 1u);
  auto now = info();
  EXPECT_EQ(now["answer"], nullptr);
  EXPECT_EQ(now["card"], "AMD Radeon RX 7600");
  EXPECT_EQ(now["model_id"], "turbo");
  EXPECT_EQ(now["running"], false);
  EXPECT_TRUE(spawner->spawned().empty());
}

TEST_F(LocalCommands, SetupLogsOffAndNoCard) {
  testing::internal::CaptureStderr();
  start_with(false);
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("local transcription: off, model: whisper-large-v3-turbo-q3k, "
                              "graphics card: none"));
}

TEST_F(LocalCommands, TurningOnDownloadsTheMissingModelThenStartsTheServer) {
  start_with(std::nullopt);
  const std::size_t before = count_events("local-changed");
  serve_model(0);
  testing::internal::CaptureStderr();
  auto answer = answer_json(call("set_local_stt", R"({"on":true})"));
  wait_for_engine();
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(answer["answer"], true);
  EXPECT_EQ(answer["ask"], false);
  EXPECT_EQ(saved_settings().local_stt, std::optional<bool>(true));
  EXPECT_EQ(mirvel::test::read_file(engine().files()->model_file_path(local::LocalModel::TurboQ3k)),
            model_bytes[0]);
  auto spawned = spawner->spawned();
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].program, temp / "resources" / "engine" / "whisper-server");
  EXPECT_THAT(lines, Contains("local: transcribing on this computer is on"));
  EXPECT_THAT(lines, Contains("local: the server is running (Cpu, whisper-large-v3-turbo-q3k)"));
  // The download began, ended, and the server came up: each was announced.
  EXPECT_GE(count_events("local-changed") - before, 3u);
  auto now = info();
  EXPECT_EQ(now["running"], true);
  EXPECT_EQ(now["model"]["state"], "ready");
}

TEST_F(LocalCommands, TurningOffWhileTheServerStartsLeavesItStopped) {
  start_with(std::nullopt);
  put_model(local::LocalModel::TurboQ3k);
  std::thread turn_off;
  std::atomic<bool> asked{false};
  // The server answers only once the user has turned local transcription off meanwhile.
  probe = [&] {
    if (!asked.exchange(true)) {
      turn_off = std::thread([this] { EXPECT_TRUE(call("set_local_stt", R"({"on":false})").ok); });
    }
    for (int i = 0; i < 5000; ++i) {
      if (state().settings_copy().local_stt == std::optional<bool>(false)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  ASSERT_TRUE(call("set_local_stt", R"({"on":true})").ok);
  for (int i = 0; i < 5000 && !asked.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  wait_for_engine();
  if (turn_off.joinable()) turn_off.join();
  wait_for_engine();
  auto now = info();
  EXPECT_EQ(now["answer"], false);
  EXPECT_EQ(now["running"], false);
  auto children = spawner->children();
  ASSERT_EQ(children.size(), 1u);
  std::lock_guard lock(children[0]->mutex);
  EXPECT_TRUE(children[0]->killed);
}

TEST_F(LocalCommands, TurningOffStopsTheRunningServerAndSaysSoOnce) {
  serve_model(0);
  start_with(true);
  wait_for_engine();
  ASSERT_EQ(info()["running"], true);
  const std::size_t before = count_events("local-changed");
  auto answer = answer_json(call("set_local_stt", R"({"on":false})"));
  EXPECT_EQ(answer["running"], false);
  EXPECT_EQ(answer["answer"], false);
  EXPECT_EQ(count_events("local-changed") - before, 1u);
}

TEST_F(LocalCommands, SwitchingTheModelDownloadsItAndRestartsTheServerWithIt) {
  put_model(local::LocalModel::TurboQ3k);
  start_with(true);
  wait_for_engine();
  ASSERT_EQ(spawner->spawned().size(), 1u);

  // The same model, or a spelling of the other one that is not exact: nothing changes.
  const std::string file_before = mirvel::test::read_file(data_dir() / "settings.json");
  EXPECT_EQ(answer_json(call("set_local_model", R"({"model":"turbo-q3k"})"))["model_id"],
            "turbo-q3k");
  for (std::string wrong : {"Turbo", " turbo", ""}) {
    Answer refused = call("set_local_model", R"({"model":")" + wrong + "\"}");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "unknown local model " + wrong);
  }
  EXPECT_EQ(mirvel::test::read_file(data_dir() / "settings.json"), file_before);

  serve_model(1);
  testing::internal::CaptureStderr();
  auto answer = answer_json(call("set_local_model", R"({"model":"turbo"})"));
  wait_for_engine();
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_EQ(answer["model_id"], "turbo");
  EXPECT_EQ(saved_settings().local_model, "turbo");
  EXPECT_THAT(lines, Contains("local: the model is whisper-large-v3-turbo"));
  auto spawned = spawner->spawned();
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_THAT(spawned[1].args,
              Contains(engine().files()->model_file_path(local::LocalModel::Turbo).string()));
  {
    auto children = spawner->children();
    std::lock_guard lock(children[0]->mutex);
    EXPECT_TRUE(children[0]->killed);
  }
  EXPECT_EQ(info()["running"], true);
}

// "cuda" stays an accepted value, with nothing to cancel: the card's build comes with Mirvel.
TEST_F(LocalCommands, CancelStopsTheModelDownloadsForAnythingButCuda) {
  start_with(false);
  auto files = engine().files();
  struct Case {
    std::string what;
    bool models_cancelled;
  };
  for (const Case& c : std::vector<Case>{
           {"cuda", false}, {"model", true}, {"", true}, {"CUDA", true}, {" cuda", true}}) {
    SCOPED_TRACE("what = \"" + c.what + "\"");
    files->model_slot(local::LocalModel::TurboQ3k).cancel_flag().store(false);
    files->model_slot(local::LocalModel::Turbo).cancel_flag().store(false);
    Answer a = call("local_cancel", R"({"what":")" + c.what + "\"}");
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_EQ(files->model_slot(local::LocalModel::TurboQ3k).cancel_flag().load(),
              c.models_cancelled);
    EXPECT_EQ(files->model_slot(local::LocalModel::Turbo).cancel_flag().load(), c.models_cancelled);
  }
}

TEST_F(LocalCommands, CancelEndsAServerStartInProgressAndRetryStartsItAgain) {
  put_model(local::LocalModel::TurboQ3k);
  start_with(std::nullopt);
  std::thread cancel;
  std::atomic<bool> cancelled{false};
  // The server does not answer until the user has cancelled (or, should the cancel not
  // reach the start, for 20 s); after that it answers at once.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  probe = [&] {
    if (cancelled.load() || std::chrono::steady_clock::now() > give_up) return true;
    if (!cancel.joinable()) {
      cancel = std::thread([&] {
        EXPECT_TRUE(call("local_cancel", R"({"what":"model"})").ok);
        cancelled.store(true);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  };
  testing::internal::CaptureStderr();
  ASSERT_TRUE(call("set_local_stt", R"({"on":true})").ok);
  for (int i = 0; i < 20000 && !cancelled.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  wait_for_engine();
  if (cancel.joinable()) cancel.join();
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("local: the server did not start: Local transcription did not "
                              "start: it was stopped while starting"));
  auto now = info();
  EXPECT_EQ(now["answer"], true);
  EXPECT_EQ(now["running"], false);
  EXPECT_EQ(now["start_error"], "Local transcription did not start: it was stopped while starting");
  {
    auto children = spawner->children();
    ASSERT_EQ(children.size(), 1u);
    std::lock_guard lock(children[0]->mutex);
    EXPECT_TRUE(children[0]->killed);
  }

  ASSERT_TRUE(call("local_retry").ok);
  wait_for_engine();
  now = info();
  EXPECT_EQ(now["running"], true);
  EXPECT_EQ(now["start_error"], nullptr);
}

TEST_F(LocalCommands, ARightSizedModelInModelsIsUsedAndKeptAtStart) {
  // The program's specs: the smaller model has no source, so the stored default
  // "turbo-q3k" uses the full model; a file of its exact size (sparse here) is present.
  program_specs = true;
  fs::path model = data_dir() / "models" / "ggml-large-v3-turbo.bin";
  fs::create_directories(model.parent_path());
  { std::ofstream create(model); }
  fs::resize_file(model, 1'624'555'275);
  testing::internal::CaptureStderr();
  start_with(true, "turbo-q3k");
  wait_for_engine();
  // The start line names the model that runs, not the stored choice.
  EXPECT_THAT(log_messages(testing::internal::GetCapturedStderr()),
              Contains("local transcription: on, model: whisper-large-v3-turbo, graphics card: "
                       "none"));
  EXPECT_EQ(fs::file_size(model), 1'624'555'275u);
  auto spawned = spawner->spawned();
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_THAT(spawned[0].args, Contains(model.string()));
  auto now = info();
  EXPECT_EQ(now["model_id"], "turbo");
  EXPECT_EQ(now["model"]["state"], "ready");
  EXPECT_EQ(now["running"], true);
  EXPECT_EQ(now["models"][0]["id"], "turbo-q3k");
  EXPECT_EQ(now["models"][0]["available"], false);
  EXPECT_EQ(now["models"][1]["available"], true);
  // Asking for the smaller model keeps the full one and the stored value.
  auto asked = answer_json(call("set_local_model", R"({"model":"turbo-q3k"})"));
  EXPECT_EQ(asked["model_id"], "turbo");
  EXPECT_EQ(saved_settings().local_model, "turbo-q3k");
  wait_for_engine();
  EXPECT_EQ(spawner->spawned().size(), 1u);
  EXPECT_EQ(fs::file_size(model), 1'624'555'275u);
}

TEST_F(LocalCommands, RemovingFilesIsRefusedWhileLocalTranscriptionIsOn) {
  put_model(local::LocalModel::TurboQ3k);
  start_with(true);
  wait_for_engine();
  const fs::path model = engine().files()->model_file_path(local::LocalModel::TurboQ3k);
  Answer kept = call("local_remove_files");
  EXPECT_TRUE(kept.ok);
  EXPECT_TRUE(fs::exists(model));
  EXPECT_EQ(answer_json(kept)["running"], true);

  ASSERT_TRUE(call("set_local_stt", R"({"on":false})").ok);
  testing::internal::CaptureStderr();
  auto removed = answer_json(call("local_remove_files"));
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_FALSE(fs::exists(engine().files()->models_dir()));
  EXPECT_EQ(removed["model"]["state"], "missing");
  EXPECT_EQ(removed["disk_bytes"], 0);
  EXPECT_THAT(lines, Contains("local: the downloaded files were removed"));
}

TEST_F(LocalCommands, AGraphicsCardServerThatDoesNotStartFallsBackToTheProcessor) {
  devices = {{platform::GraphicsDevice::Type::Cpu, 8ull << 30, "llvmpipe"},
             {platform::GraphicsDevice::Type::DiscreteGpu, 8ull << 30, "NVIDIA GeForce RTX 4070"}};
  fs::create_directories(temp / "resources" / "engine-gpu");
  mirvel::test::write_file(temp / "resources" / "engine-gpu" / "whisper-server", "#!/bin/sh\n");
  put_model(local::LocalModel::TurboQ3k);
  spawner->exit_next({false, 1}, "ggml_vulkan: No devices found.\n");
  testing::internal::CaptureStderr();
  start_with(true);
  wait_for_engine();
  auto lines = log_messages(testing::internal::GetCapturedStderr());

  auto spawned = spawner->spawned();
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(spawned[0].program, temp / "resources" / "engine-gpu" / "whisper-server");
  // The card found is the one the engine is told to use: the second device.
  using Variables = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(spawned[0].environment, (Variables{{"GGML_VK_VISIBLE_DEVICES", "1"}}));
  EXPECT_TRUE(spawned[1].environment.empty());
  EXPECT_EQ(spawned[1].program, temp / "resources" / "engine" / "whisper-server");
  EXPECT_THAT(lines, Contains(HasSubstr("local: the graphics card engine did not start, using "
                                        "the processor: ")));
  auto now = info();
  EXPECT_EQ(now["engine"], "cpu");
  EXPECT_EQ(now["cpu_fallback"], true);
  EXPECT_EQ(now["running"], true);
  EXPECT_EQ(now["start_error"], nullptr);

  // Choosing the graphics card again gives it another chance; this time it takes the card.
  spawner->set_running_log("whisper_backend_init_gpu: using Vulkan0 backend\n");
  ASSERT_TRUE(call("set_local_gpu", R"({"on":true})").ok);
  wait_for_engine();
  now = info();
  EXPECT_EQ(now["engine"], "cuda");
  EXPECT_EQ(now["cpu_fallback"], false);
  EXPECT_EQ(now["running"], true);
  ASSERT_EQ(spawner->spawned().size(), 3u);
  EXPECT_EQ(spawner->spawned()[2].program, temp / "resources" / "engine-gpu" / "whisper-server");
}

TEST_F(LocalCommands, AFailedSaveOfSettingsLeavesTheSettingAsItWas) {
  start_with(false);
  break_settings_file();
  const std::size_t events = count_events("local-changed");
  testing::internal::CaptureStderr();
  Answer stt = call("set_local_stt", R"({"on":true})");
  Answer gpu = call("set_local_gpu", R"({"on":false})");
  Answer model = call("set_local_model", R"({"model":"turbo"})");
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  for (const Answer& a : {stt, gpu, model}) {
    EXPECT_FALSE(a.ok);
    EXPECT_FALSE(a.text.empty());
    EXPECT_THAT(a.text, Not(HasSubstr("{")));
  }
  Settings now = state().settings_copy();
  EXPECT_EQ(now.local_stt, std::optional<bool>(false));
  EXPECT_TRUE(now.local_use_gpu);
  EXPECT_EQ(now.local_model, "turbo-q3k");
  EXPECT_EQ(engine().files()->selected_model(), local::LocalModel::TurboQ3k);
  EXPECT_THAT(lines, Not(Contains(HasSubstr("local: "))));
  EXPECT_EQ(count_events("local-changed"), events);
  EXPECT_TRUE(spawner->spawned().empty());
  EXPECT_EQ(info()["answer"], false);
}

TEST_F(LocalCommands, RetryStartsAgainAfterAFailedDownload) {
  start_with(std::nullopt);
  download_host.push_reply(fake::Reply::text(404, "text/plain", "gone"));
  ASSERT_TRUE(call("set_local_stt", R"({"on":true})").ok);
  wait_for_engine();
  EXPECT_EQ(info()["model"]["state"], "failed");
  EXPECT_TRUE(spawner->spawned().empty());

  serve_model(0);
  ASSERT_TRUE(call("local_retry").ok);
  wait_for_engine();
  auto now = info();
  EXPECT_EQ(now["model"]["state"], "ready");
  EXPECT_EQ(now["running"], true);
}

TEST_F(LocalCommands, TheServerEndsWhenMirvelEnds) {
  put_model(local::LocalModel::TurboQ3k);
  start_with(true);
  wait_for_engine();
  ASSERT_EQ(info()["running"], true);
  on_run_event(*app, RunEvent::Exit);
  auto children = spawner->children();
  ASSERT_EQ(children.size(), 1u);
  std::lock_guard lock(children[0]->mutex);
  EXPECT_TRUE(children[0]->killed);
}

}  // namespace
}  // namespace mirvel::app::test
