// The real engine: whisper.cpp's servers as the build makes them (build/share/mirvel/engine
// and engine-gpu), run by the local engine on the tiny model that tools/tiny-whisper-model
// writes. Mesa's software Vulkan device (llvmpipe) stands in for the graphics card.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/local/local_engine.h"
#include "fake_provider.h"
#include "mirvel/platform/graphics_devices.h"
#include "unit/test_support.h"

namespace mirvel::local {
namespace {

namespace fs = std::filesystem;

struct ServerProcess {
  pid_t pid = 0;
  std::vector<std::string> args;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The whisper-server processes this test process started and that have not been reaped.
std::vector<ServerProcess> server_children() {
  std::vector<ServerProcess> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_all(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid() || stat.substr(open + 1, close - open - 1) != "whisper-server" ||
        state == "Z") {
      continue;
    }
    ServerProcess process{static_cast<pid_t>(std::stol(name)), {}};
    std::string cmdline = read_all(entry.path() / "cmdline");
    for (std::size_t start = 0; start < cmdline.size();) {
      std::size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      process.args.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    found.push_back(std::move(process));
  }
  return found;
}

// One second of a 440 Hz tone, 16 kHz mono 16-bit PCM.
std::vector<std::uint8_t> tone_wav() {
  const std::uint32_t rate = 16000, samples = 16000, data = samples * 2;
  std::vector<std::uint8_t> wav;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    wav.push_back(static_cast<std::uint8_t>(v));
    wav.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto tag = [&](std::string_view t) {
    for (char c : t) wav.push_back(static_cast<std::uint8_t>(c));
  };
  tag("RIFF");
  u32(36 + data);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  tag("data");
  u32(data);
  for (std::uint32_t i = 0; i < samples; ++i) {
    u16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * i / rate))));
  }
  return wav;
}

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(MIRVEL_WHISPER_SERVER))
        << "whisper-server is missing: build the target whisper-server";
    model = dir / "tiny-model.bin";
    std::string command = std::string("'" MIRVEL_TINY_WHISPER_MODEL "' '") + model.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << "tiny-whisper-model failed";
    make_engine(tiny_model_config(std::nullopt));
  }

  // The engine on the tiny model; with a card, the graphics-card build is wanted.
  LocalFiles::Config tiny_model_config(std::optional<GraphicsCard> card) {
    LocalFiles::Config config = base_config();
    if (card) {
      config.card = card->name;
      config.card_device = card->device;
    }
    config.test_model_file = model;
    for (auto& spec : config.model_specs) spec = {"", "", fs::file_size(model)};
    return config;
  }

  LocalFiles::Config base_config() {
    LocalFiles::Config config;
    config.base = dir / "data";
    fs::create_directories(config.base);
    config.processor_engine_dir = fs::path(MIRVEL_WHISPER_SERVER).parent_path();
    config.gpu_engine_dir = fs::path(MIRVEL_WHISPER_SERVER_GPU).parent_path();
    config.selected = LocalModel::Turbo;
    return config;
  }

  void make_engine(LocalFiles::Config config) {
    engine.reset();
    files = std::make_shared<LocalFiles>(std::move(config));
    LocalEngineHost host;
    host.read_settings = [] { return LocalSettings{true, true, "turbo"}; };
    host.change_settings = [](const std::function<void(LocalSettings&)>&) -> Result<void> {
      return {};
    };
    host.main_window_visible = [] { return false; };
    host.emit_local_changed = [] {};
    host.log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    };
    engine = std::make_unique<LocalEngineState>(files, ServerEnvironment::system(), runtime, host);
  }

  void TearDown() override {
    engine.reset();
    for (const auto& left : server_children()) ::kill(left.pid, SIGKILL);
  }

  Result<stt::TranscriptResult> dictate() {
    auto transcriber = engine->prepare_local_transcription();
    if (!transcriber) return fail(transcriber.error());
    std::vector<std::uint8_t> wav = tone_wav();
    return (*transcriber)->transcribe(wav, {});
  }

  // Exactly one server runs, this program, and a dictation through the engine is heard.
  void expect_only_server_hears(const fs::path& program) {
    auto servers = server_children();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].args[0], program.string());
    auto heard = dictate();
    ASSERT_TRUE(heard) << heard.error().chain_text();
    EXPECT_EQ(heard->text, "The tiny model heard you.");
  }

  bool logged(std::string_view line) {
    std::lock_guard lock(log_mutex);
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  test::TempDir dir;
  fs::path model;
  runtime::Runtime runtime{runtime::Runtime::Options{2, 2}};
  std::shared_ptr<LocalFiles> files;
  std::unique_ptr<LocalEngineState> engine;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

TEST_F(RealEngineTest, StartsTranscribesSurvivesAKillAndStopsAtTheEnd) {
  engine->sync_local_engine();
  engine->wait_for_tasks();
  ASSERT_TRUE(logged("local: the server is running (Cpu, whisper-large-v3-turbo)"))
      << testing::PrintToString(log) << read_all(files->server_log_path());
  EXPECT_EQ(engine->build_local_info()["running"], true);

  auto servers = server_children();
  ASSERT_EQ(servers.size(), 1u);
  const auto& args = servers[0].args;
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[0], fs::path(MIRVEL_WHISPER_SERVER).string());
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 3),
            (std::vector<std::string>{"--host", "127.0.0.1"}));
  EXPECT_EQ(args[3], "--port");
  EXPECT_EQ(args[5], "-m");
  EXPECT_EQ(args[6], model.string());
  EXPECT_EQ(args[7], "-t");
  EXPECT_EQ(args[8], std::to_string(physical_core_count()));

  auto first = dictate();
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(first->text, "The tiny model heard you.");

  // The server dies between dictations: the next one starts it again on a new process.
  ASSERT_EQ(::kill(servers[0].pid, SIGKILL), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (engine->build_local_info()["running"] == true &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto second = dictate();
  ASSERT_TRUE(second) << second.error().chain_text();
  EXPECT_EQ(second->text, "The tiny model heard you.");
  auto restarted = server_children();
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_NE(restarted[0].pid, servers[0].pid);

  // The end of the engine (Mirvel's exit) ends the server: no process is left behind.
  engine.reset();
  EXPECT_TRUE(server_children().empty());
  EXPECT_NE(::kill(restarted[0].pid, 0), 0);
}

// Mesa's software Vulkan device as the card, found through the real Vulkan loader, with the
// Vulkan build of the server to run on it.
void find_software_card(GraphicsCard& card) {
  ASSERT_TRUE(fs::is_regular_file(MIRVEL_WHISPER_SERVER_GPU))
      << "the Vulkan whisper-server is missing: build the target whisper-server-gpu";
  auto found = find_graphics_card(platform::vulkan_graphics_devices()->list(), "llvmpipe");
  ASSERT_TRUE(found) << "no llvmpipe Vulkan device: install the Debian package mesa-vulkan-drivers";
  card = *found;
}

TEST_F(RealEngineTest, TheVulkanBuildTranscribesOnTheCard) {
  GraphicsCard card;
  ASSERT_NO_FATAL_FAILURE(find_software_card(card));
  make_engine(tiny_model_config(card));
  engine->sync_local_engine();
  engine->wait_for_tasks();
  std::string server_log = read_all(files->server_log_path());
  ASSERT_TRUE(logged("local: the server is running (Vulkan, whisper-large-v3-turbo)"))
      << testing::PrintToString(log) << server_log;
  auto servers = server_children();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].args[0], fs::path(MIRVEL_WHISPER_SERVER_GPU).string());

  auto heard = dictate();
  ASSERT_TRUE(heard) << heard.error().chain_text();
  EXPECT_EQ(heard->text, "The tiny model heard you.");
  // It really ran on the Vulkan device, and only on the one it was told to use.
  server_log = read_all(files->server_log_path());
  EXPECT_NE(server_log.find("ggml_vulkan: Found 1 Vulkan devices:"), std::string::npos)
      << server_log;
  EXPECT_NE(server_log.find("ggml_vulkan: 0 = " + card.name), std::string::npos) << server_log;
  EXPECT_NE(server_log.find("using Vulkan0 backend"), std::string::npos) << server_log;
}

TEST_F(RealEngineTest, AVulkanBuildThatCannotStartFallsBackToTheProcessor) {
  // A graphics-card build that ends at once (as one does whose driver refuses it); the
  // processor's is the real one. (A device number the machine lacks is no such case: the
  // Vulkan build then runs on the processor.)
  const fs::path broken = dir / "engine-gpu";
  fs::create_directories(broken);
  std::ofstream(broken / "whisper-server") << "#!/bin/sh\necho 'no usable device' >&2\nexit 1\n";
  fs::permissions(broken / "whisper-server", fs::perms::owner_all);
  LocalFiles::Config config = tiny_model_config(GraphicsCard{"a card that went away", 0});
  config.gpu_engine_dir = broken;
  make_engine(std::move(config));
  engine->sync_local_engine();
  engine->wait_for_tasks();
  ASSERT_TRUE(logged("local: the server is running (Cpu, whisper-large-v3-turbo)"))
      << testing::PrintToString(log);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("local: the graphics card engine did not start, using the processor: ", 0) ==
           0;
  })) << testing::PrintToString(log);
  EXPECT_TRUE(engine->cpu_fallback());
  auto heard = dictate();
  ASSERT_TRUE(heard) << heard.error().chain_text();
  EXPECT_EQ(heard->text, "The tiny model heard you.");
  auto servers = server_children();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].args[0], fs::path(MIRVEL_WHISPER_SERVER).string());
}

// A graphics-card build that answers while running on the processor (whisper.cpp's Vulkan
// build does so quietly when it finds no device it can use) is a failed card start: it is
// stopped, the log says why, and the processor's engine takes over.
TEST_F(RealEngineTest, AGraphicsCardServerThatRunsOnTheProcessorFallsBack) {
  GraphicsCard card;
  ASSERT_NO_FATAL_FAILURE(find_software_card(card));
  struct Case {
    const char* what;
    fs::path gpu_engine_dir;
    std::size_t device;
  };
  const Case cases[] = {
      {"the processor build in the card's place", fs::path(MIRVEL_WHISPER_SERVER).parent_path(),
       card.device},
      {"the Vulkan build told a device the machine lacks",
       fs::path(MIRVEL_WHISPER_SERVER_GPU).parent_path(), card.device + 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(log_mutex);
      log.clear();
    }
    LocalFiles::Config config = tiny_model_config(GraphicsCard{card.name, c.device});
    config.gpu_engine_dir = c.gpu_engine_dir;
    make_engine(std::move(config));
    engine->sync_local_engine();
    engine->wait_for_tasks();
    EXPECT_TRUE(
        logged("local: the graphics card engine did not start, using the processor: Local "
               "transcription did not start: it did not confirm that it uses the graphics card: "
               "whisper_backend_init_gpu: no GPU found"))
        << testing::PrintToString(log);
    ASSERT_TRUE(logged("local: the server is running (Cpu, whisper-large-v3-turbo)"))
        << testing::PrintToString(log) << read_all(files->server_log_path());
    EXPECT_TRUE(engine->cpu_fallback());
    auto info = engine->build_local_info();
    EXPECT_EQ(info["engine"], "cpu");
    EXPECT_EQ(info["cpu_fallback"], true);
    EXPECT_EQ(info["start_error"], nullptr);
    // Only the processor's server is left, and it transcribes.
    ASSERT_NO_FATAL_FAILURE(expect_only_server_hears(MIRVEL_WHISPER_SERVER));
  }
}

// A model file of the right size whose bytes are not the model: the server cannot load it,
// its digest shows it damaged, and a checked download from a local host replaces it. On the
// graphics card this is no failure of the card: after the download the card runs it.
class RealEngineDamagedModel : public RealEngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RealEngineDamagedModel, IsReportedAndReplacedByACheckedDownload) {
  const bool on_card = GetParam();
  const std::string good = read_all(model);
  fake::FakeProvider host;
  ASSERT_EQ(host.start(), "");
  host.set_contract_replies(false);
  LocalFiles::Config config = base_config();
  if (on_card) {
    GraphicsCard card;
    ASSERT_NO_FATAL_FAILURE(find_software_card(card));
    config.card = card.name;
    config.card_device = card.device;
  }
  const std::string running = std::string("local: the server is running (") +
                              (on_card ? "Vulkan" : "Cpu") + ", whisper-large-v3-turbo)";
  auto digest = sha256_file_hex(model);
  ASSERT_TRUE(digest);
  for (auto& spec : config.model_specs) spec = {host.base_url("/model.bin"), *digest, good.size()};
  config.download.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
  make_engine(std::move(config));
  const fs::path file = files->model_file_path(LocalModel::Turbo);
  const std::string damaged(good.size(), '\0');
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << damaged;

  engine->sync_local_engine();
  engine->wait_for_tasks();
  ASSERT_TRUE(
      logged("local: the model file is damaged: its SHA-256 digest is not the published one"))
      << testing::PrintToString(log) << read_all(files->server_log_path());
  auto info = engine->build_local_info();
  EXPECT_EQ(info["model"]["state"], "missing");
  EXPECT_EQ(info["start_error"], "The model file is damaged. Download it again to replace it.");
  EXPECT_EQ(info["running"], false);
  EXPECT_EQ(read_all(file), damaged);
  EXPECT_TRUE(server_children().empty());
  EXPECT_TRUE(host.requests().empty());
  EXPECT_FALSE(engine->cpu_fallback());
  EXPECT_EQ(info["engine"], on_card ? "cuda" : "cpu");

  // The page's Download.
  host.push_reply(fake::Reply::text(200, "application/octet-stream", good));
  ASSERT_TRUE(engine->local_retry());
  engine->wait_for_tasks();
  ASSERT_TRUE(logged(running)) << testing::PrintToString(log) << read_all(files->server_log_path());
  EXPECT_EQ(read_all(file), good);
  info = engine->build_local_info();
  EXPECT_EQ(info["model"]["state"], "ready");
  EXPECT_EQ(info["start_error"], nullptr);
  expect_only_server_hears(on_card ? MIRVEL_WHISPER_SERVER_GPU : MIRVEL_WHISPER_SERVER);
}

INSTANTIATE_TEST_SUITE_P(RealEngine, RealEngineDamagedModel, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OnTheCard" : "OnTheProcessor");
                         });

}  // namespace
}  // namespace mirvel::local
