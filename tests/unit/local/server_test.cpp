// The server process: started against tools/fake-whisper-server (wrapped by a script that
// adds its switches), and against the fake spawner with an injected clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "core/i18n.h"
#include "core/local/local_server.h"
#include "core/local/local_transcriber.h"
#include "process/fake_process.h"
#include "put_file.h"
#include "unit/test_support.h"

namespace mirvel::local {
namespace {

namespace fs = std::filesystem;

// Writes the file, creating its folders.
// An engine folder whose whisper-server runs the fake with extra switches.
fs::path make_engine(const test::TempDir& dir, const std::string& switches) {
  // The engine is a shell script that replaces itself with the fake server, putting the given
  // switches before whatever arguments the server process passes in "$@".
  fs::path engine = dir / "engine";
  fs::create_directories(engine);
  fs::path exe = engine / "whisper-server";
  put(exe, "#!/bin/sh\nexec '" MIRVEL_FAKE_WHISPER_SERVER "' " + switches + " \"$@\"\n");
  ::chmod(exe.c_str(), 0755);
  // A model file is written next to the engine folder, so a start reaches the spawn step; the
  // missing-engine test relies on this.
  put(dir / "model.bin", "model");
  return engine;
}

// The fake spawner's children, every probe answered, time standing still.
ServerEnvironment fake_environment(std::shared_ptr<platform::fake::FakeSpawner> spawner,
                                   std::function<Result<std::uint16_t>()> pick_port) {
  // The clock never moves, the pause returns at once and every probe answers. A start therefore
  // succeeds at its first probe unless the fake spawner makes the child exit or fail.
  ServerEnvironment env;
  env.spawner = std::move(spawner);
  env.now = [] { return std::chrono::steady_clock::time_point{}; };
  env.sleep = [](std::chrono::milliseconds) {};
  env.probe = [](std::uint16_t) { return true; };
  env.pick_port = std::move(pick_port);
  return env;
}

// Signal 0 only checks that the process exists and can be signalled. A zombie still counts as
// alive here, which is why the last test reads /proc instead.
bool process_alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Sixty-four zero bytes are all that is sent. The fake server's reply is decided by its switches,
// not by this content.
std::vector<std::uint8_t> tiny_wav() {
  return std::vector<std::uint8_t>(64, 0);
}

// The pairs fix the rule. The result is never below 1 and never above 8. With no setting, 3 cores
// give 1 and 16 give 8. A setting of 6 is kept, and a setting of 12 is capped at 8.
TEST(ServerHelpers, ThreadCountRules) {
  EXPECT_EQ(thread_count(std::nullopt, 1), 1u);
  EXPECT_EQ(thread_count(std::nullopt, 3), 1u);
  EXPECT_EQ(thread_count(std::nullopt, 16), 8u);
  EXPECT_EQ(thread_count(std::nullopt, std::nullopt), 1u);
  EXPECT_EQ(thread_count(6, 12), 6u);
  EXPECT_EQ(thread_count(12, 24), 8u);
  unsigned system = physical_core_count();
  EXPECT_GE(system, 1u);
  EXPECT_LE(system, 8u);
}

TEST(ServerHelpers, LogTailAndExitStatus) {
  test::TempDir dir;
  // Traced: blank lines are dropped and the rest are trimmed. That leaves one, two, three, four
  // and five, and only the last four are joined with " | ". The invalid byte after "five " comes
  // back replaced, and the space before it stays.
  put(dir / "log", "one\r\n\r\n  two  \nthree\n\n four\r\nfive \xff\n");
  EXPECT_EQ(server_log_tail(dir / "log"), "two | three | four | five \xEF\xBF\xBD");
  EXPECT_EQ(server_log_tail(dir / "missing"), "");
  EXPECT_EQ(exit_status_text({false, 1}), "exit code: 1");
  // A code of 1 is printed in decimal, while this one comes out as lowercase hex with a 0x prefix.
  EXPECT_EQ(exit_status_text({false, static_cast<int>(0xC0000135u)}), "exit code: 0xc0000135");
  EXPECT_EQ(inference_url(8080), "http://127.0.0.1:8080/inference");
}

// What whisper.cpp writes while it loads the model decides whether the graphics-card
// build really runs on the card; anything short of its backend line counts as not.
TEST(ServerHelpers, TheLogTellsWhetherTheCardHoldsTheModel) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> log;  // none: no file
    std::optional<std::string> refusal;
  };
  const std::string found =
      "ggml_vulkan: Found 1 Vulkan devices:\n"
      "whisper_backend_init_gpu: device 0: Vulkan0 (type: 1)\n"
      "whisper_backend_init_gpu: found GPU device 0: Vulkan0 (type: 1, cnt: 0)\n";
  // The refusal is the log line that refuses, quoted as written. A failure line after a "using ...
  // backend" line still refuses. A log with no such line, including an empty or truncated one,
  // gets the generic text.
  const Case cases[] = {
      {"the card's backend", found + "whisper_backend_init_gpu: using Vulkan0 backend\n",
       std::nullopt},
      {"carriage returns and spaces", "  whisper_backend_init_gpu: using Vulkan0 backend \r\n",
       std::nullopt},
      {"no device", "whisper_backend_init_gpu: no GPU found\nwhisper_model_load: CPU total size\n",
       "whisper_backend_init_gpu: no GPU found"},
      {"named but not started",
       found + "whisper_backend_init_gpu: using Vulkan0 backend\n"
               "whisper_backend_init_gpu: failed to initialize Vulkan0 backend\n",
       "whisper_backend_init_gpu: failed to initialize Vulkan0 backend"},
      {"another backend only", "whisper_backend_init: using BLAS backend\n",
       "its log names no graphics backend"},
      {"a line cut short", "whisper_backend_init_gpu: using \n",
       "its log names no graphics backend"},
      {"empty", "", "its log names no graphics backend"},
      {"no log", std::nullopt,
       "its log " + path_display_text(dir / "log") + " cannot be read: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // The previous case's log is removed, so the "no log" case really finds no file. Ignoring the
    // error keeps the first pass from failing when there is nothing to remove.
    fs::remove(dir / "log", ignored);
    if (c.log) put(dir / "log", *c.log);
    // The case name is streamed into the failure message, so a mismatch tells which case broke.
    EXPECT_EQ(card_backend_refusal(dir / "log"), c.refusal) << c.what;
  }
  // A folder where the log should be cannot be read either.
  fs::create_directories(dir / "folder");
  auto refusal = card_backend_refusal(dir / "folder");
  ASSERT_TRUE(refusal);
  // rfind at position 0 is a prefix check. The text after the colon comes from the system's error
  // message for reading a folder, which the test does not pin down.
  EXPECT_EQ(refusal->rfind("its log " + path_display_text(dir / "folder") + " cannot be read: ", 0),
            0u)
      << *refusal;
}

// A graphics-card server that answers on the processor is stopped and reported; one that
// names the card's backend runs. A processor server's log is not looked at.
TEST(LocalServerProcess, AGraphicsCardServerCountsOnlyOnTheCard) {
  test::TempDir dir;
  // The fake spawner never runs this script. It only has to exist, so that the start gets past its
  // engine and model checks.
  put(dir / "engine" / "whisper-server", "#!/bin/sh\n");
  put(dir / "model.bin", "model");
  auto spawner = std::make_shared<platform::fake::FakeSpawner>();
  ServerEnvironment env = fake_environment(spawner, []() -> Result<std::uint16_t> { return 7000; });
  auto server = [&](bool card) {
    return std::make_unique<LocalServer>(dir / "engine", dir / "model.bin", dir / "server.log", env,
                                         std::vector<std::pair<std::string, std::string>>{}, card);
  };

  // Every child the fake spawner starts from here on writes this line into the server log.
  spawner->set_running_log("whisper_backend_init_gpu: no GPU found\n");
  auto on_processor = server(true);
  auto refused = on_processor->start();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_card_refusal(refused.error()));
  EXPECT_EQ(refused.error().chain_text(),
            "Local transcription did not start: it did not confirm that it uses the graphics "
            "card: whisper_backend_init_gpu: no GPU found");
  // The refused child is killed rather than left running on the processor.
  EXPECT_TRUE(spawner->children()[0]->killed);
  EXPECT_FALSE(on_processor->is_running());

  // The same "no GPU" log does not stop a processor server, because its log is not checked.
  auto processor = server(false);
  ASSERT_TRUE(processor->start());
  EXPECT_TRUE(processor->is_running());

  spawner->set_running_log("whisper_backend_init_gpu: using Vulkan0 backend\n");
  auto on_card = server(true);
  ASSERT_TRUE(on_card->start());
  EXPECT_TRUE(on_card->is_running());

  // Other start failures are not the card's refusal.
  spawner->exit_next({false, 1}, "bad model\n");
  auto exited = server(true)->start();
  ASSERT_FALSE(exited);
  EXPECT_FALSE(is_card_refusal(exited.error()));
}

TEST(LocalServerProcess, StartsOnAFreePortAndReusesTheRunningProcess) {
  test::TempDir dir;
  LocalServer server(make_engine(dir, "--text 'kalimera'"), dir / "model.bin", dir / "server.log",
                     ServerEnvironment::system());
  auto url = server.start();
  ASSERT_TRUE(url) << url.error().chain_text();
  auto port = server.port();
  ASSERT_TRUE(port);
  EXPECT_EQ(*url, inference_url(*port));
  EXPECT_TRUE(server.is_running());
  // The process is already running, so the second start returns the same URL.
  EXPECT_EQ(*server.start(), *url);  // nothing new started

  auto log = test::read_file(dir / "server.log");
  // The fake server writes this line into the log that the server process points it at.
  EXPECT_NE(log.find("loading model from '" + (dir / "model.bin").string() + "'"),
            std::string::npos);

  // The no-op deleter lets the shared pointer borrow a server that lives on the stack without
  // freeing it.
  LocalTranscriber transcriber(std::shared_ptr<LocalServer>(&server, [](LocalServer*) {}),
                               "whisper-large-v3-turbo", {});
  auto wav = tiny_wav();
  auto text = transcriber.transcribe(wav, {});
  ASSERT_TRUE(text) << text.error().chain_text();
  EXPECT_EQ(text->text, "kalimera");
  EXPECT_EQ(transcriber.label(), "local/whisper-large-v3-turbo");
  EXPECT_EQ(transcriber.model_name(), "whisper-large-v3-turbo");
  EXPECT_FALSE(transcriber.is_cloud());

  server.stop();
  EXPECT_FALSE(server.is_running());
}

TEST(LocalServerProcess, ADeadServerIsRestartedOnceOnANewProcess) {
  test::TempDir dir;
  auto server = std::make_shared<LocalServer>(make_engine(dir, "--die-after 1"), dir / "model.bin",
                                              dir / "server.log", ServerEnvironment::system());
  LocalTranscriber transcriber(server, "m", {});
  auto wav = tiny_wav();
  ASSERT_TRUE(transcriber.transcribe(wav, {}));
  // The first process answered once and died; the next request restarts it once.
  for (int i = 0; i < 100 && server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(server->is_running());
  // This request finds the server dead and must start a new process to get an answer.
  auto again = transcriber.transcribe(wav, {});
  ASSERT_TRUE(again) << again.error().chain_text();
  server->stop();
}

TEST(LocalServerProcess, AnImmediateExitReportsTheCodeAndTheTail) {
  test::TempDir dir;
  LocalServer server(make_engine(dir, "--exit-code 7 --stderr-lines 6"), dir / "model.bin",
                     dir / "server.log", ServerEnvironment::system());
  auto url = server.start();
  ASSERT_FALSE(url);
  // Exit code 7 is reported, followed by the log tail. Its four lines, 2 to 5 of the fake's
  // output, each carry physical_core_count() as the thread count.
  EXPECT_EQ(localized_error_text(Language::English, url.error()),
            "Local transcription did not start: it exited with exit code: 7: fake server line 2 "
            "(threads " +
                std::to_string(physical_core_count()) + ") | fake server line 3 (threads " +
                std::to_string(physical_core_count()) + ") | fake server line 4 (threads " +
                std::to_string(physical_core_count()) + ") | fake server line 5 (threads " +
                std::to_string(physical_core_count()) + ")");
  EXPECT_FALSE(server.is_running());
}

TEST(LocalServerProcess, MissingEngineComesBeforeMissingModel) {
  test::TempDir dir;
  LocalServer server(dir / "nowhere", dir / "no-model.bin", dir / "server.log",
                     ServerEnvironment::system());
  auto url = server.start();
  ASSERT_FALSE(url);
  // Checked before it is dereferenced on the next line.
  ASSERT_NE(url.error().localized_key(), nullptr);
  EXPECT_EQ(url.error().localized_key()->key, "err.local.no_engine");

  // Now that the engine exists, the missing model is what is reported.
  LocalServer no_model(make_engine(dir, ""), dir / "no-model.bin", dir / "server.log",
                       ServerEnvironment::system());
  url = no_model.start();
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().localized_key()->key, "err.local.no_model");
}

TEST(LocalServerProcess, NoAnswerTimesOutByTheInjectedClock) {
  test::TempDir dir;
  make_engine(dir, "");
  // An empty log leaves nothing after the colon in the time-out message.
  put(dir / "server.log", "");
  auto spawner = std::make_shared<platform::fake::FakeSpawner>();
  auto now = std::chrono::steady_clock::time_point{};
  int probes = 0;
  ServerEnvironment env;
  env.spawner = spawner;
  env.now = [&] { return now; };
  // Each pause moves the injected clock forward, so the 60 s limit passes without real waiting.
  env.sleep = [&](std::chrono::milliseconds pause) { now += pause; };
  env.probe = [&](std::uint16_t) {
    ++probes;
    return false;
  };
  env.pick_port = []() -> Result<std::uint16_t> { return 5555; };
  env.threads = 4;
  LocalServer server(dir / "engine", dir / "model.bin", dir / "server.log", env);
  auto url = server.start();
  ASSERT_FALSE(url);
  EXPECT_EQ(localized_error_text(Language::English, url.error()),
            "Local transcription did not start: no answer after 60 s: ");
  // 601 probes over 60 s fit one probe at time zero and one after each of 600 pauses.
  EXPECT_EQ(probes, 601);
  ASSERT_EQ(spawner->children().size(), 1u);
  EXPECT_TRUE(spawner->children()[0]->killed);
  auto spawned = spawner->spawned()[0];
  // The -t value comes from env.threads, and the port is the picked one.
  EXPECT_EQ(spawned.args, (std::vector<std::string>{"--host", "127.0.0.1", "--port", "5555", "-m",
                                                    (dir / "model.bin").string(), "-t", "4"}));
  EXPECT_EQ(spawned.working_dir, dir / "engine");
}

// Turning local transcription off while the server comes up must not wait for the
// readiness time-out: the stop is seen at the next probe and the child is ended.
TEST(LocalServerProcess, AStopDuringTheReadinessWaitEndsTheStartAtOnce) {
  test::TempDir dir;
  make_engine(dir, "");
  auto spawner = std::make_shared<platform::fake::FakeSpawner>();
  auto now = std::chrono::steady_clock::time_point{};
  int probes = 0;
  std::thread stopper;
  ServerEnvironment env;
  env.spawner = spawner;
  env.now = [&] { return now; };
  env.probe = [&](std::uint16_t) {
    ++probes;
    return false;
  };
  env.pick_port = []() -> Result<std::uint16_t> { return 5555; };
  env.threads = 4;
  LocalServer* target = nullptr;
  std::atomic<bool> stop_returned{false};
  env.sleep = [&](std::chrono::milliseconds pause) {
    now += pause;
    // A stop from another thread while this start holds the process lock.
    if (probes == 3 && !stopper.joinable()) {
      stopper = std::thread([&] {
        target->stop();
        stop_returned = true;
      });
      while (!target->was_stopped()) std::this_thread::yield();
    }
  };
  LocalServer server(dir / "engine", dir / "model.bin", dir / "server.log", env);
  target = &server;
  auto url = server.start();
  // The stopper thread must be joined before the test ends. Its return shows that stop did not
  // wait for the start to finish.
  stopper.join();
  ASSERT_FALSE(url);
  EXPECT_TRUE(stop_returned);
  // No fourth probe was made: the stop was seen before probing again.
  EXPECT_EQ(probes, 3);
  ASSERT_EQ(spawner->children().size(), 1u);
  EXPECT_TRUE(spawner->children()[0]->killed);
  EXPECT_TRUE(server.was_stopped());
}

// The local panel asks whether the server runs from the main thread: a start waiting for
// readiness must not make it wait too.
TEST(LocalServerProcess, AskingWhileAStartWaitsAnswersAtOnce) {
  test::TempDir dir;
  make_engine(dir, "");
  auto spawner = std::make_shared<platform::fake::FakeSpawner>();
  std::promise<void> waiting;
  std::promise<void> answered;
  std::shared_future<void> answered_future = answered.get_future().share();
  bool first_sleep = true;
  ServerEnvironment env;
  env.spawner = spawner;
  env.now = [] { return std::chrono::steady_clock::time_point{}; };
  env.probe = [&](std::uint16_t) {
    // The probe fails until the test sets the answered promise.
    return answered_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  env.sleep = [&](std::chrono::milliseconds) {
    if (first_sleep) {
      first_sleep = false;
      waiting.set_value();
    }
    // The wait lets the starter pick up the answer soon after it is set, without a tight spin.
    answered_future.wait_for(std::chrono::milliseconds(5));
  };
  env.pick_port = []() -> Result<std::uint16_t> { return 5555; };
  LocalServer server(dir / "engine", dir / "model.bin", dir / "server.log", env);
  std::thread starter([&] { EXPECT_TRUE(server.start()); });
  // The start is now inside its readiness wait.
  waiting.get_future().wait();
  // This must not block on the start in progress. If it did, the test would hang, because answered
  // is only set after this line.
  EXPECT_FALSE(server.is_running_now());
  answered.set_value();
  starter.join();
  EXPECT_TRUE(server.is_running_now());
}

TEST(LocalServerProcess, AKilledChildIsReplacedAtTheNextStart) {
  test::TempDir dir;
  make_engine(dir, "");
  auto spawner = std::make_shared<platform::fake::FakeSpawner>();
  std::uint16_t next_port = 6000;
  ServerEnvironment env =
      fake_environment(spawner, [&]() -> Result<std::uint16_t> { return next_port++; });
  LocalServer server(dir / "engine", dir / "model.bin", dir / "server.log", env);
  EXPECT_EQ(*server.start(), inference_url(6000));
  // Giving the fake child an exit status makes it count as ended.
  spawner->children()[0]->status = platform::ExitStatus{true, 9};
  EXPECT_FALSE(server.is_running());
  // pick_port advanced, so the replacement child gets the next port.
  EXPECT_EQ(*server.start(), inference_url(6001));
  EXPECT_EQ(spawner->spawned().size(), 2u);

  // The next spawn fails with this message. Stopping first forces the start to try a new spawn.
  spawner->fail_next("no such program");
  server.stop();
  auto failed = server.start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "Local transcription did not start: no such program");
}

// A descriptor Mirvel holds without close-on-exec (as some libraries open their sockets)
// must not reach the server process.
TEST(LocalServerProcess, TheChildInheritsNoDescriptorOfMirvel) {
  test::TempDir dir;
  // Opened without O_CLOEXEC, so only the spawner can keep it out of the child. It must be 3 or
  // higher to be a real extra descriptor.
  const int leaky = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(leaky, 3);
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "if [ -e /proc/self/fd/" + std::to_string(leaky) +
                            " ]; then echo inherited; else echo closed; fi"};
  options.log_file = dir / "child.log";
  auto child = platform::system_process_spawner()->spawn(options);
  ::close(leaky);
  ASSERT_TRUE(child) << child.error();
  // Polls for up to 500 × 10 ms = 5 s for the shell to exit.
  for (int i = 0; i < 500; ++i) {
    auto ended = (*child)->try_wait();
    ASSERT_TRUE(ended);
    if (*ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(test::read_file(dir / "child.log"), "closed\n");
}

TEST(LocalServerProcess, TheChildDiesWithItsParent) {
  test::TempDir dir;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t probe = ::fork();
  // The pipe's write end becomes the probe's standard output, where it writes the pid of the child
  // it spawns.
  if (probe == 0) {
    ::dup2(out[1], 1);
    ::execl(MIRVEL_SPAWN_PROBE, MIRVEL_SPAWN_PROBE, "/bin/sleep", (dir / "log").c_str(), "30",
            nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[32] = {};
  // Reads at most 31 bytes, leaving the zero that atol needs to stop.
  ssize_t got = ::read(out[0], buffer, sizeof buffer - 1);
  ::close(out[0]);
  ASSERT_GT(got, 0);
  pid_t child = static_cast<pid_t>(std::atol(buffer));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_alive(child));
  ::kill(probe, SIGKILL);
  ::waitpid(probe, nullptr, 0);
  bool gone = false;
  // Polls for up to 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && !gone; ++i) {
    // The orphan is reaped by init (or a subreaper); a zombie counts as gone as well.
    std::ifstream in("/proc/" + std::to_string(child) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty read means the /proc entry is gone. State Z right after the closing parenthesis of
    // the command name marks a zombie.
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace mirvel::local
