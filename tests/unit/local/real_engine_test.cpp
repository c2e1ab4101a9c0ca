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
    make_engine(std::nullopt);
  }

  // The engine on the tiny model; with a card, the graphics-card build is wanted.
  void make_engine(std::optional<GraphicsCard> card) {
    engine.reset();
    model = dir / "tiny-model.bin";
    std::string command = std::string("'" MIRVEL_TINY_WHISPER_MODEL "' '") + model.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << "tiny-whisper-model failed";

    LocalFiles::Config config;
    config.base = dir / "data";
    fs::create_directories(config.base);
    config.processor_engine_dir = fs::path(MIRVEL_WHISPER_SERVER).parent_path();
    config.gpu_engine_dir = fs::path(MIRVEL_WHISPER_SERVER_GPU).parent_path();
    if (card) {
      config.card = card->name;
      config.card_device = card->device;
    }
    config.test_model_file = model;
    for (auto& spec : config.model_specs) spec = {"", "", fs::file_size(model)};
    config.selected = LocalModel::Turbo;
    files = std::make_shared<LocalFiles>(config);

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

// Mesa's software Vulkan device as the card, found through the real Vulkan loader.
GraphicsCard software_card() {
  auto card = find_graphics_card(platform::vulkan_graphics_devices()->list(), "llvmpipe");
  return card.value_or(GraphicsCard{"", 0});
}

TEST_F(RealEngineTest, TheVulkanBuildTranscribesOnTheCard) {
  ASSERT_TRUE(fs::is_regular_file(MIRVEL_WHISPER_SERVER_GPU))
      << "the Vulkan whisper-server is missing: build the target whisper-server-gpu";
  GraphicsCard card = software_card();
  ASSERT_FALSE(card.name.empty())
      << "no llvmpipe Vulkan device: install the Debian package mesa-vulkan-drivers";
  make_engine(card);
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
  ASSERT_TRUE(fs::is_regular_file(MIRVEL_WHISPER_SERVER_GPU))
      << "the Vulkan whisper-server is missing: build the target whisper-server-gpu";
  // A device number the machine does not have: the Vulkan build ends at once.
  make_engine(GraphicsCard{"a card that went away", 99});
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

}  // namespace
}  // namespace mirvel::local
