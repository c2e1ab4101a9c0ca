// The application on the in-process shell with the desktop pieces of the data and
// local-engine commands replaced: a fake file chooser and file manager, a Downloads folder
// in the temporary folder, a fake download host for the models, a fake process spawner for
// the server and a chosen list of graphics devices. Commands are called as the pages call
// them, through the command handler.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands/data.h"
#include "app/commands/dispatch.h"
#include "app/commands/table.h"
#include "app/local_setup.h"
#include "app_fixture.h"
#include "core/local/local_files.h"
#include "fake_provider.h"
#include "file_ui/fake_file_ui.h"
#include "graphics/fake_graphics.h"
#include "mirvel/platform/folders.h"
#include "process/fake_process.h"

namespace mirvel::app::test {

namespace fs = std::filesystem;

struct Answer {
  bool ok = false;
  std::string text;  // the JSON answer, or the rejection text
};

class CommandsFixture : public AppFixture {
 protected:
  CommandsFixture() {
    EXPECT_EQ(download_host.start(), "");
    download_host.set_contract_replies(false);
    for (int i = 0; i < 2; ++i) {
      model_bytes[i] = std::string(3000 + 1000 * i, static_cast<char>('a' + i));
      fs::path scratch = temp / ("digest" + std::to_string(i));
      mirvel::test::write_file(scratch, model_bytes[i]);
      digests[i] = *local::sha256_file_hex(scratch);
    }
    fs::create_directories(temp / "resources" / "engine");
    mirvel::test::write_file(temp / "resources" / "engine" / "whisper-server", "#!/bin/sh\n");
    set_data_desktop({[this] { return downloads; }, dialog, file_manager});
  }

  ~CommandsFixture() override {
    // The engine's tasks use the fakes of this fixture: they end first.
    if (auto state = app->state(); state && state->local_engine) {
      state->local_engine->wait_for_tasks();
      state->local_engine->stop_local_server();
    }
    set_data_desktop({platform::downloads_dir, nullptr, nullptr});
  }

  SetupOptions local_options() {
    SetupOptions o = options();
    o.local.resources_dir = [dir = temp / "resources"] { return std::optional<fs::path>(dir); };
    o.local.graphics_devices = std::make_shared<platform::fake::FakeGraphicsDevices>(devices);
    if (!program_specs) {
      o.local.model_specs = std::array<local::DownloadSpec, 2>{
          local::DownloadSpec{download_host.base_url("/q3k.bin"), digests[0],
                              model_bytes[0].size()},
          local::DownloadSpec{download_host.base_url("/turbo.bin"), digests[1],
                              model_bytes[1].size()}};
    }
    o.local.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    local::ServerEnvironment env;
    env.spawner = spawner;
    env.now = [] { return std::chrono::steady_clock::time_point{}; };
    env.sleep = [](std::chrono::milliseconds) {};
    env.probe = [this](std::uint16_t) { return probe ? probe() : true; };
    env.pick_port = [this]() -> Result<std::uint16_t> { return next_port++; };
    o.local.server_environment = env;
    return o;
  }

  // Runs setup with the local options inside the fake event loop.
  void start_local() {
    std::optional<Result<void>> outcome;
    shell.run([&] { outcome = setup(app, local_options()); });
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(*outcome) << outcome->error().chain_text();
  }

  // Calls a command as a page does and waits (boundedly) for its answer.
  Answer call(std::string_view name, std::string args = "{}") {
    auto answer = std::make_shared<std::promise<Answer>>();
    std::future<Answer> got = answer->get_future();
    platform::Responder responder([answer](bool ok, std::string text) {
      answer->set_value(Answer{ok, std::move(text)});
    });
    platform::CommandCall call{"main", std::string(name), args, false};
    bool known = invoke_handler(app, commands, call, Payload{args, false}, responder);
    EXPECT_TRUE(known) << name;
    if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << name << " gave no answer";
      return Answer{false, "no answer"};
    }
    return got.get();
  }

  // The answer as JSON (null when it was a rejection).
  json::ordered_json answer_json(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.text;
    if (!answer.ok) return nullptr;
    return json::ordered_json::parse(answer.text);
  }

  std::size_t count_events(std::string_view name) const { return events_named(name).size(); }

  local::LocalEngineState& engine() { return *state().local_engine; }
  void wait_for_engine() { engine().wait_for_tasks(); }

  // Places a model file as a finished download leaves it (before or after setup).
  void put_model(local::LocalModel model) {
    fs::path file = data_dir() / "models" / std::string(local::model_info(model).file_name);
    fs::create_directories(file.parent_path());
    mirvel::test::write_file(file, model_bytes[static_cast<int>(model)]);
  }

  std::shared_ptr<const CommandTable> commands = application_commands();
  std::shared_ptr<platform::fake::FakeFileDialog> dialog =
      std::make_shared<platform::fake::FakeFileDialog>();
  std::shared_ptr<platform::fake::FakeFileManager> file_manager =
      std::make_shared<platform::fake::FakeFileManager>();
  std::optional<fs::path> downloads = temp / "Downloads";
  fake::FakeProvider download_host;
  std::string model_bytes[2];
  std::string digests[2];
  std::vector<platform::GraphicsDevice> devices;
  // The program's own download specs instead of the fake host's (nothing may be fetched).
  bool program_specs = false;
  std::shared_ptr<platform::fake::FakeSpawner> spawner =
      std::make_shared<platform::fake::FakeSpawner>();
  std::function<bool()> probe;
  std::atomic<std::uint16_t> next_port{7000};
};

}  // namespace mirvel::app::test
