// Command dispatch through the real page bridge: a fixture page in a WebKitGTK window calls
// commands with `mirvel.invoke` and reads the answers and rejections as the pages do.
#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/commands/dispatch.h"
#include "core/assets/assets.h"
#include "core/i18n.h"
#include "core/store/store.h"
#include "desktop.h"
#include "gtk/gtk_shell.h"
#include "main_loop.h"
#include "unit/test_support.h"

namespace mirvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixtures = MIRVEL_APP_FIXTURES;

using test::spin_until;

// How a call settled: {"ok":bool,"value":answer or rejection text}.
nlohmann::json call(platform::GtkShell& shell, const std::string& name, const std::string& args) {
  std::optional<platform::ShellResult<std::string>> result;
  shell.evaluate("main",
                 "return await window.call(" + nlohmann::json(name).dump() + ", " + args + ");",
                 [&](platform::ShellResult<std::string> json) { result = std::move(json); });
  if (!spin_until([&] { return result.has_value(); })) return {{"error", "timed out"}};
  if (!*result) return {{"error", result->error()}};
  return nlohmann::json::parse(**result);
}

nlohmann::json rejected(const std::string& text) {
  return {{"ok", false}, {"value", text}};
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(desktop_.start(error)) << error;
    runtime_dir_ = temp_ / "run";
    fs::create_directories(runtime_dir_);
    fs::permissions(runtime_dir_, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
    set_current_language(Language::English);
  }

  mirvel::test::TempDir temp_;
  mirvel::test::Desktop desktop_;
  fs::path runtime_dir_;
};

TEST_F(Bridge, ArgumentsAnswersAndRejectionsReachThePage) {
  platform::ShellConfig config;
  config.identifier = "com.tallowmere.app-bridge-test";
  config.single_instance = false;
  config.assets = [](std::string_view path) -> std::optional<platform::ServedAsset> {
    fs::path file = kFixtures / fs::path(path).relative_path();
    if (path.find("..") != std::string_view::npos || !fs::is_regular_file(file))
      return std::nullopt;
    return platform::ServedAsset{mirvel::test::read_file(file),
                                 std::string(assets::content_type_for(path))};
  };
  platform::GtkShell shell(config, [](std::string_view) {});
  runtime::Runtime runtime(runtime::Runtime::Options{2, 2});
  auto app = std::make_shared<App>(shell, runtime);
  auto store = open_store((temp_ / "voice.db").string());
  ASSERT_TRUE(store);
  app->manage(std::make_shared<AppState>(std::move(*store), default_settings(), temp_.path(),
                                         ApiKeyCache::Map{}));

  auto table = std::make_shared<CommandTable>();
  int moves = 0;
  table->add("rename_project", [](CommandContext&, const Args& args) -> CommandOutcome {
    return json::ordered_json{{"id", args.integer("id")}, {"name", args.text("name")}};
  });
  table->add("move_entries", [&](CommandContext&, const Args&) -> CommandOutcome {
    ++moves;
    return nullptr;
  });
  table->add("overlay_drawn", [](CommandContext&, const Args& args) -> CommandOutcome {
    return args.unsigned_integer("seq");
  });
  // A task that answers only once the test lets it.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  table->add("summarise_day", [released](CommandContext&, const Args& args) -> CommandOutcome {
    released.wait();
    return json::ordered_json{{"day", args.text("day")}};
  });
  table->add("create_project", [](CommandContext&, const Args&) -> CommandOutcome {
    return tl::unexpected(refuse(localized_with_source(Error::localized("err.project_gone"),
                                                       Error::message("database is locked"))));
  });
  table->add("update_entry", [](CommandContext&, const Args&) -> CommandOutcome {
    return tl::unexpected(refuse_plain(
        Error::context("Could not update the entry", Error::message("disk I/O error"))));
  });
  table->add("send_feedback", [](CommandContext&, const Args&) -> CommandOutcome {
    return tl::unexpected(refuse_key(localized_with_source(
        Error::localized("feedback.err.unreachable"), Error::message("timed out"))));
  });
  shell.set_command_handler(command_handler(app, table));

  auto body = [&] {
    platform::WindowConfig window;
    window.label = "main";
    window.page = "commands.html";
    window.title = "Mirvel commands";
    window.size = {400, 300};
    ASSERT_TRUE(shell.create_window(window));
    ASSERT_TRUE(spin_until([&] { return shell.page_loaded("main"); }));

    const std::string bad_id = "invalid args `id` for command `rename_project`: ";
    EXPECT_EQ(call(shell, "rename_project", R"({id: 3, name: "Νέο", extra: [1]})"),
              (nlohmann::json{{"ok", true}, {"value", {{"id", 3}, {"name", "Νέο"}}}}));
    EXPECT_EQ(call(shell, "rename_project", R"({name: "x"})"),
              rejected(bad_id + "command rename_project missing required key id"));
    EXPECT_EQ(call(shell, "rename_project", R"({id: null, name: "x"})"),
              rejected(bad_id + "invalid type: null, expected i64"));
    EXPECT_EQ(call(shell, "rename_project", R"({id: 2.5, name: "x"})"),
              rejected(bad_id + "invalid type: floating point `2.5`, expected i64"));
    EXPECT_EQ(call(shell, "rename_project", R"({id: 2 ** 63, name: "x"})"),
              rejected(bad_id + "invalid value: integer `9223372036854776000`, expected i64"));
    EXPECT_EQ(call(shell, "rename_project", R"({id: "3", name: 4})"),
              rejected(bad_id + "invalid type: string \"3\", expected i64"));
    EXPECT_EQ(call(shell, "overlay_drawn", R"({seq: -1})"),
              rejected("invalid args `seq` for command `overlay_drawn`: invalid value: integer "
                       "`-1`, expected u64"));
    EXPECT_EQ(call(shell, "move_entries", R"({projectId: 1})"),
              rejected("invalid args `ids` for command `move_entries`: command move_entries "
                       "missing required key ids"));
    EXPECT_EQ(moves, 0);
    EXPECT_EQ(call(shell, "move_entries", R"({ids: [1], project_id: 4})"),
              (nlohmann::json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(call(shell, "rename_project", "new Uint8Array([1, 2])"),
              rejected(bad_id + "command rename_project expected a value for key id but the IPC "
                                "call used a bytes payload"));
    EXPECT_EQ(call(shell, "list_projects", "{}"), rejected("Command list_projects not found"));
    EXPECT_EQ(call(shell, "Rename_project", "{id: 1, name: 'x'}"),
              rejected("Command Rename_project not found"));

    // The task answers after the handler has returned, from a worker.
    std::optional<platform::ShellResult<std::string>> later;
    shell.evaluate("main",
                   "return await window.call('summarise_day', {project: null, day: '2026-02-03', "
                   "force: false});",
                   [&](platform::ShellResult<std::string> json) { later = std::move(json); });
    EXPECT_FALSE(spin_until([&] { return later.has_value(); }, 200ms));
    release->set_value();
    ASSERT_TRUE(spin_until([&] { return later.has_value(); }));
    ASSERT_TRUE(*later);
    EXPECT_EQ(nlohmann::json::parse(**later),
              (nlohmann::json{{"ok", true}, {"value", {{"day", "2026-02-03"}}}}));

    for (Language language : {Language::English, Language::Greek}) {
      set_current_language(language);
      EXPECT_EQ(call(shell, "create_project", "{name: 'n', color: 'c'}"),
                rejected(translate(language, "err.project_gone") + ": database is locked"));
      EXPECT_EQ(call(shell, "send_feedback", "{message: 'm', email: '', reasons: [], source: 's'}"),
                rejected(translate(language, "feedback.err.unreachable")));
      EXPECT_EQ(call(shell, "update_entry", "{id: 1, text: 't'}"),
                rejected("Could not update the entry"));
    }
  };
  int code = shell.run([&] {
    body();
    shell.exit(0);
  });
  EXPECT_EQ(code, 0);
  runtime.shutdown();
}

}  // namespace
}  // namespace mirvel::app
