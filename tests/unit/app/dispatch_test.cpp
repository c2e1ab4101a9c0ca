// Command dispatch: the catalogue, argument decoding (kinds, absent and null values, the
// first bad argument in table order, bytes payloads), unknown names, main-thread and task
// commands, the failure forms and the state check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/commands/dispatch.h"
#include "app_fixture.h"

namespace mirvel::app::test {
namespace {

using ::testing::ElementsAre;

// The expected task and stateless lists are compared in catalogue order, so reordering the
// catalogue fails this test even with the same commands. The name set proves the 57 names are
// distinct, and the last lookup shows names match case-sensitively.
TEST(CommandCatalogue, HoldsTheFiftySevenCommandsWithTheirPlacesToRun) {
  auto commands = command_catalogue();
  ASSERT_EQ(commands.size(), 57u);
  std::set<std::string_view> names;
  std::vector<std::string_view> tasks;
  std::vector<std::string_view> stateless;
  for (const CommandSpec& spec : commands) {
    names.insert(spec.name);
    if (spec.runs == Runs::Task) tasks.push_back(spec.name);
    if (!spec.takes_state) stateless.push_back(spec.name);
  }
  EXPECT_EQ(names.size(), 57u);
  EXPECT_THAT(
      tasks, ElementsAre("list_input_devices", "send_feedback", "set_api_key", "mcp_info",
                         "set_ngrok_token", "clear_ngrok_token", "set_mcp_tunnel", "update_check",
                         "update_install", "summarise_day", "suggest_summary_prompt", "export_data",
                         "pick_import_file", "import_data"));
  EXPECT_THAT(stateless, ElementsAre("list_hotkeys", "list_input_devices", "overlay_ready",
                                     "overlay_drawn", "overlay_fit", "default_summary_prompt"));
  const CommandSpec* move = find_command_spec("move_entries");
  ASSERT_NE(move, nullptr);
  // move_entries declares ids first, then projectId as an optional integer; decoding checks
  // arguments in this declared order.
  ASSERT_EQ(move->args.size(), 2u);
  EXPECT_EQ(move->args[0].key, "ids");
  EXPECT_EQ(move->args[1].key, "projectId");
  EXPECT_EQ(move->args[1].kind, ArgKind::OptionalInteger);
  EXPECT_EQ(find_command_spec("Move_entries"), nullptr);
}

// add accepts a name once and only if it is in the catalogue; refused adds are not counted by
// size.
TEST(CommandTable, TakesOnlyCatalogueCommandsOnce) {
  CommandTable table;
  auto body = [](CommandContext&, const Args&) -> CommandOutcome { return nullptr; };
  EXPECT_TRUE(table.add("list_projects", body));
  EXPECT_FALSE(table.add("list_projects", body));
  EXPECT_FALSE(table.add("drop_everything", body));
  EXPECT_EQ(table.size(), 1u);
}

// One decoding case: the command, the argument text, and the rejection (empty: decoded).
struct DecodeCase {
  std::string command;
  std::string args;
  std::string rejection;
};

// Builds the full rejection text: bad("rename_project", "id", "x") gives "invalid args `id` for
// command `rename_project`: x".
std::string bad(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

TEST(DecodeArgs, RejectsWhatDoesNotFitAndNamesTheFirstBadArgument) {
  // Extra keys are ignored; a JSON array or a missing key reports the argument as missing;
  // 9223372036854775808 is one past the i64 range; when two values are bad, the first in the
  // command's table order is named, not the first in the text; null is refused for
  // rename_project's id and list_entries' filter but accepted for projectId, cursor and the client
  // id; a command that takes no arguments accepts even text that is not JSON.
  const std::vector<DecodeCase> cases = {
      {"rename_project", R"({"id":7,"name":"Work"})", ""},
      {"rename_project", R"({"id":7,"name":"Work","extra":[1,2]})", ""},
      {"rename_project", R"({})",
       bad("rename_project", "id", "command rename_project missing required key id")},
      {"rename_project", R"([7,"Work"])",
       bad("rename_project", "id", "command rename_project missing required key id")},
      {"rename_project", R"({"id":null,"name":"Work"})",
       bad("rename_project", "id", "invalid type: null, expected i64")},
      {"rename_project", R"({"id":1.5,"name":"Work"})",
       bad("rename_project", "id", "invalid type: floating point `1.5`, expected i64")},
      {"rename_project", R"({"id":9223372036854775808,"name":"Work"})",
       bad("rename_project", "id", "invalid value: integer `9223372036854775808`, expected i64")},
      {"rename_project", R"({"id":"7","name":"Work"})",
       bad("rename_project", "id", "invalid type: string \"7\", expected i64")},
      {"rename_project", R"({"name":5,"id":"x"})",
       bad("rename_project", "id", "invalid type: string \"x\", expected i64")},
      {"rename_project", R"({"id":7,"name":5})",
       bad("rename_project", "name", "invalid type: integer `5`, expected a string")},
      {"rename_project", R"({"id":7})",
       bad("rename_project", "name", "command rename_project missing required key name")},
      {"overlay_drawn", R"({"seq":-1})",
       bad("overlay_drawn", "seq", "invalid value: integer `-1`, expected u64")},
      {"overlay_drawn", R"({"seq":18446744073709551615})", ""},
      {"overlay_fit", R"({"width":"wide","pill":1})",
       bad("overlay_fit", "width", "invalid type: string \"wide\", expected f64")},
      {"overlay_fit", R"({"width":400,"pill":-2.5})", ""},
      {"move_entries", R"({"ids":[1,2],"projectId":null})", ""},
      {"move_entries", R"({"ids":[1,"2"]})",
       bad("move_entries", "ids", "invalid type: string \"2\", expected i64")},
      {"move_entries", R"({"ids":{"0":1}})",
       bad("move_entries", "ids", "invalid type: map, expected a sequence")},
      {"move_entries", R"({"projectId":3})",
       bad("move_entries", "ids", "command move_entries missing required key ids")},
      {"set_local_stt", R"({"on":1})",
       bad("set_local_stt", "on", "invalid type: integer `1`, expected a boolean")},
      {"mcp_remove_client", R"({"id":null})", ""},
      // Null removes every client: a misspelt or missing key must not.
      {"mcp_remove_client", R"({})",
       bad("mcp_remove_client", "id", "command mcp_remove_client missing required key id")},
      {"mcp_remove_client", R"({"ids":null})",
       bad("mcp_remove_client", "id", "command mcp_remove_client missing required key id")},
      {"mcp_remove_client", R"({"id":3})",
       bad("mcp_remove_client", "id", "invalid type: integer `3`, expected a string")},
      {"send_feedback", R"({"message":"m","email":"","reasons":["a",1],"source":"s"})",
       bad("send_feedback", "reasons", "invalid type: integer `1`, expected a string")},
      {"list_entries", R"({"filter":{},"cursor":null})", ""},
      {"list_entries", R"({"filter":null})",
       bad("list_entries", "filter", "invalid type: null, expected struct Filter")},
      {"list_entries", R"({"filter":{},"cursor":{"created_at":1}})",
       bad("list_entries", "cursor", "missing field `id`")},
      {"list_entries", R"({"filter":{},"limit":2.0})",
       bad("list_entries", "limit", "invalid type: floating point `2.0`, expected i64")},
      {"set_price", R"({"model":"m","price":{"unit":"tokens","input":1,"output":2}})", ""},
      {"save_settings", R"({"settings":{"hands_free":"yes"}})",
       bad("save_settings", "settings", "invalid type: string \"yes\", expected a boolean")},
      {"list_projects", R"(not json at all)", ""},
  };
  for (const DecodeCase& c : cases) {
    const CommandSpec* spec = find_command_spec(c.command);
    // A command name missing from the catalogue ends the whole test here.
    ASSERT_NE(spec, nullptr) << c.command;
    // The second Payload field marks a bytes payload; false here means the text is JSON to decode.
    auto args = decode_args(spec->name, spec->args, Payload{c.args, false});
    // An empty rejection means the case must decode; otherwise the exact error text is compared,
    // and the args text is streamed to name the failing case.
    if (c.rejection.empty()) {
      EXPECT_TRUE(args) << c.command << " " << c.args << ": " << args.error();
    } else {
      ASSERT_FALSE(args) << c.command << " " << c.args;
      EXPECT_EQ(args.error(), c.rejection) << c.args;
    }
  }
}

// Arguments are read by their declared key only, so "project_id" leaves projectId absent; nested
// filter, scope and cursor objects decode into their types, and a missing optional price reads as
// nullopt.
TEST(DecodeArgs, GivesTheDecodedValues) {
  const CommandSpec* move = find_command_spec("move_entries");
  auto args = decode_args(move->name, move->args, Payload{R"({"ids":[3,-4],"project_id":9})"});
  ASSERT_TRUE(args);
  EXPECT_THAT(args->integers("ids"), ElementsAre(3, -4));
  // A key written differently is simply not read.
  EXPECT_EQ(args->optional_integer("projectId"), std::nullopt);

  const CommandSpec* entries = find_command_spec("list_entries");
  args = decode_args(entries->name, entries->args,
                     Payload{R"({"filter":{"query":"q","scope":{"kind":"project","id":5}},)"
                             R"("cursor":{"created_at":10,"id":2},"limit":20})"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->filter("filter").query, "q");
  EXPECT_EQ(args->filter("filter").scope, Scope::project(5));
  EXPECT_EQ(args->cursor("cursor"), (Cursor{10, 2}));
  EXPECT_EQ(args->optional_integer("limit"), 20);

  const CommandSpec* price = find_command_spec("set_price");
  args = decode_args(price->name, price->args, Payload{R"({"model":"m"})"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->price("price"), std::nullopt);
}

// A bytes payload carries no keys, so the first declared argument is reported as lacking a value;
// with no declared arguments nothing is read and decoding succeeds.
TEST(DecodeArgs, ABytesPayloadIsRefusedForTheFirstArgumentOnly) {
  const CommandSpec* rename = find_command_spec("rename_project");
  auto args = decode_args(rename->name, rename->args, Payload{"", true});
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(), bad("rename_project", "id",
                              "command rename_project expected a value for key id but the IPC "
                              "call used a bytes payload"));
  // A command without arguments reads nothing of it.
  const CommandSpec* list = find_command_spec("list_projects");
  EXPECT_TRUE(decode_args(list->name, list->args, Payload{"", true}));
}

// --- through the handler ----------------------------------------------------------------

class Dispatch : public AppFixture {
 protected:
  // Each test starts from an empty table, so only the bodies it adds can run.
  Dispatch() { table_ = std::make_shared<CommandTable>(); }

  // Registers an AppState through manage; without it, commands that take the state are refused, as
  // the last test shows.
  void with_state() {
    std::filesystem::create_directories(data_dir());
    auto store = open_store((data_dir() / "voice.db").string());
    ASSERT_TRUE(store);
    app->manage(std::make_shared<AppState>(std::move(*store), default_settings(), data_dir(),
                                           ApiKeyCache::Map{}));
  }

  void add(std::string_view name, CommandBody body) {
    ASSERT_TRUE(table_->add(name, std::move(body))) << name;
  }

  // The handler holds the shared table, so bodies added after serve, like list_projects in the
  // throwing test, are also found.
  void serve() { shell.set_command_handler(command_handler(app, table_)); }

  std::shared_ptr<CommandTable> table_;
};

// A main-thread command is settled as soon as invoke returns. The reply's key order follows the
// body's ordered_json, not the request, and non-ASCII text passes through unchanged.
TEST_F(Dispatch, MainThreadCommandsAnswerBeforeTheHandlerReturns) {
  with_state();
  add("rename_project", [](CommandContext& context, const Args& args) -> CommandOutcome {
    EXPECT_NE(context.state, nullptr);
    EXPECT_EQ(context.window, "main");
    return json::ordered_json{{"id", args.integer("id")}, {"name", args.text("name")}};
  });
  serve();
  auto reply = shell.invoke("main", "rename_project", R"({"name":"Ünï","id":4})");
  ASSERT_TRUE(reply->settled());
  EXPECT_TRUE(reply->ok());
  EXPECT_EQ(reply->text(), R"({"id":4,"name":"Ünï"})");
}

// An exception derived from std::exception answers "task panicked: " plus its message; any other
// thrown value answers just "task panicked".
TEST_F(Dispatch, AMainThreadBodyThatThrowsIsAnsweredWithTheError) {
  with_state();
  add("rename_project",
      [](CommandContext&, const Args&) -> CommandOutcome { throw std::runtime_error("boom"); });
  add("delete_project", [](CommandContext&, const Args&) -> CommandOutcome { throw 42; });
  serve();
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  };
  for (const Case& c : {Case{"rename_project", R"({"id":1,"name":"x"})", "task panicked: boom"},
                        Case{"delete_project", R"({"id":1})", "task panicked"}}) {
    SCOPED_TRACE(c.name);
    auto reply = shell.invoke("main", c.name, c.args);
    ASSERT_TRUE(reply->settled());
    EXPECT_FALSE(reply->ok());
    EXPECT_EQ(reply->text(), c.answer);
  }
  // The process lives on and answers the next call.
  add("list_projects",
      [](CommandContext&, const Args&) -> CommandOutcome { return json::ordered_json::array(); });
  // The call after the two throwing ones shows the handler still dispatches normally.
  auto reply = shell.invoke("main", "list_projects");
  ASSERT_TRUE(reply->settled());
  EXPECT_EQ(reply->text(), "[]");
}

// Names are matched exactly: a changed case, a trailing space, or a name with no body in this
// table all get "Command NAME not found", and no body runs.
TEST_F(Dispatch, UnknownNamesAreRejectedByTheShellAndRunNothing) {
  with_state();
  std::atomic<int> runs{0};
  add("list_projects", [&](CommandContext&, const Args&) -> CommandOutcome {
    ++runs;
    return json::ordered_json::array();
  });
  serve();
  for (std::string name : {"List_projects", "list_projects ", "nothing", "get_settings"}) {
    auto reply = shell.invoke("main", name);
    ASSERT_TRUE(reply->settled());
    EXPECT_FALSE(reply->ok());
    EXPECT_EQ(reply->text(), "Command " + name + " not found");
  }
  EXPECT_EQ(runs, 0);
}

// Decoding fails before the body is called, so neither the counter nor the entries-changed event
// moves. An empty ids array is valid, and a body returning nullptr answers "null".
TEST_F(Dispatch, ABadArgumentKeepsTheBodyFromRunning) {
  with_state();
  std::atomic<int> moved{0};
  add("move_entries", [&](CommandContext& context, const Args&) -> CommandOutcome {
    ++moved;
    emit_to_all(*context.app, "entries-changed");
    return nullptr;
  });
  serve();
  auto reply = shell.invoke("main", "move_entries", R"({"projectId":1})");
  EXPECT_FALSE(reply->ok());
  EXPECT_EQ(reply->text(),
            bad("move_entries", "ids", "command move_entries missing required key ids"));
  EXPECT_EQ(moved, 0);
  EXPECT_TRUE(events_named("entries-changed").empty());

  reply = shell.invoke("main", "move_entries", R"({"ids":[]})");
  EXPECT_TRUE(reply->ok());
  EXPECT_EQ(reply->text(), "null");
  EXPECT_EQ(moved, 1);
}

// Calls invoke_handler directly to pass a bytes payload; it returns true for a handled call while
// the rejection arrives through the responder with ok false.
TEST_F(Dispatch, ABytesPayloadThroughTheHandler) {
  with_state();
  add("delete_entry", [](CommandContext&, const Args&) -> CommandOutcome { return nullptr; });
  // The responder's callback stores ok and text into this shared pair, which outlives the call.
  auto reply = std::make_shared<std::pair<bool, std::string>>();
  platform::Responder responder([reply](bool ok, std::string text) {
    *reply = {ok, std::move(text)};
  });
  std::shared_ptr<const CommandTable> table = table_;
  EXPECT_TRUE(
      invoke_handler(app, table, {"main", "delete_entry", ""}, Payload{"", true}, responder));
  EXPECT_FALSE(reply->first);
  EXPECT_EQ(reply->second, bad("delete_entry", "id",
                               "command delete_entry expected a value for key id but the IPC "
                               "call used a bytes payload"));
}

// A task command returns from invoke unsettled. The body records its thread and blocks on the
// shared future, so the reply cannot settle until release is set; wait then returns the body's
// answer.
TEST_F(Dispatch, TaskCommandsAreAcceptedAtOnceAndAnswerFromATask) {
  with_state();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> ran_on;
  add("summarise_day", [&, released](CommandContext&, const Args& args) -> CommandOutcome {
    ran_on.set_value(std::this_thread::get_id());
    released.wait();
    return json::ordered_json{{"day", args.text("day")}, {"force", args.boolean("force")}};
  });
  serve();
  auto reply =
      shell.invoke("main", "summarise_day", R"({"project":null,"day":"2026-01-02","force":true})");
  EXPECT_FALSE(reply->settled());
  // Blocks until the body has started, and checks that it runs on another thread than the test's.
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  release.set_value();
  ASSERT_TRUE(reply->wait());
  EXPECT_TRUE(reply->ok());
  EXPECT_EQ(reply->text(), R"({"day":"2026-01-02","force":true})");
}

// For a task command even a decode error is answered from the task, so the test must wait for the
// reply; the body still never runs.
TEST_F(Dispatch, ATaskCommandWithABadArgumentRejectsFromTheTask) {
  with_state();
  std::atomic<int> runs{0};
  add("suggest_summary_prompt", [&](CommandContext&, const Args&) -> CommandOutcome {
    ++runs;
    return "text";
  });
  add("export_data",
      [](CommandContext&, const Args&) -> CommandOutcome { throw std::runtime_error("boom"); });
  serve();
  auto reply = shell.invoke("main", "suggest_summary_prompt", R"({"projectId":"x"})");
  ASSERT_TRUE(reply->wait());
  EXPECT_FALSE(reply->ok());
  EXPECT_EQ(reply->text(),
            bad("suggest_summary_prompt", "projectId", "invalid type: string \"x\", expected i64"));
  EXPECT_EQ(runs, 0);

  // A throwing task body gets the same "task panicked: boom" answer as a main-thread one.
  reply = shell.invoke("main", "export_data");
  ASSERT_TRUE(reply->wait());
  EXPECT_FALSE(reply->ok());
  EXPECT_EQ(reply->text(), "task panicked: boom");
}

// Four ways to refuse: refuse gives the translated key, ": " and the cause; refuse_key gives only
// the translated key and drops its cause; refuse_plain gives the context text without its cause;
// refuse_text passes its text through. The language is read at each call, so switching it before
// the calls changes the answers.
TEST_F(Dispatch, TheFailureFormsAndTheLanguageOfTheMoment) {
  with_state();
  const Error gone_with_cause = localized_with_source(Error::localized("err.project_gone"),
                                                      Error::message("database is locked"));
  add("create_project", [&](CommandContext&, const Args&) -> CommandOutcome {
    return tl::unexpected(refuse(gone_with_cause));
  });
  add("update_entry", [](CommandContext&, const Args&) -> CommandOutcome {
    return tl::unexpected(refuse_plain(
        Error::context("Could not update the entry", Error::message("disk I/O error"))));
  });
  add("send_feedback", [&](CommandContext&, const Args&) -> CommandOutcome {
    return tl::unexpected(refuse_key(localized_with_source(Error::localized("feedback.err.failed"),
                                                           Error::message("HTTP 500"))));
  });
  add("set_local_model", [](CommandContext&, const Args& args) -> CommandOutcome {
    return tl::unexpected(refuse_text("unknown local model " + args.text("model")));
  });
  serve();

  // Every case here fails, so call waits, checks that ok is false and returns the text.
  auto call = [&](const std::string& name, const std::string& args) {
    auto reply = shell.invoke("main", name, args);
    EXPECT_TRUE(reply->wait());
    EXPECT_FALSE(reply->ok());
    return reply->text();
  };
  const std::string feedback_args =
      R"({"message":"m","email":"","reasons":[],"source":"settings"})";
  for (Language language : {Language::English, Language::Greek}) {
    set_current_language(language);
    EXPECT_EQ(call("create_project", R"({"name":"n","color":"c"})"),
              translate(language, "err.project_gone") + ": database is locked");
    EXPECT_EQ(call("send_feedback", feedback_args), translate(language, "feedback.err.failed"));
    EXPECT_EQ(call("update_entry", R"({"id":1,"text":"t"})"), "Could not update the entry");
    EXPECT_EQ(call("set_local_model", R"({"model":"huge"})"), "unknown local model huge");
  }
  // Without distinct English and Greek texts the loop could not tell whether the language of the
  // moment was used.
  EXPECT_NE(translate(Language::Greek, "err.project_gone"),
            translate(Language::English, "err.project_gone"));
}

// No state is managed here. A main-thread command that takes state is refused at once; a task
// command like mcp_info is refused from its task, hence the wait; list_hotkeys takes none and runs
// with a null state, from the overlay window too.
TEST_F(Dispatch, CommandsThatNeedTheStateAreRefusedBeforeItIsRegistered) {
  add("list_projects", [](CommandContext&, const Args&) -> CommandOutcome { return nullptr; });
  add("list_hotkeys", [](CommandContext& context, const Args&) -> CommandOutcome {
    EXPECT_EQ(context.state, nullptr);
    return json::ordered_json::array();
  });
  add("mcp_info", [](CommandContext&, const Args&) -> CommandOutcome { return nullptr; });
  serve();
  auto reply = shell.invoke("main", "list_projects");
  EXPECT_FALSE(reply->ok());
  EXPECT_EQ(reply->text(), state_not_managed_text("list_projects"));
  // The refusal text is fixed word for word, besides matching state_not_managed_text.
  EXPECT_EQ(reply->text(),
            "state not managed for field `state` on command `list_projects`. You must call "
            "`.manage()` before using this command");
  reply = shell.invoke("main", "mcp_info");
  ASSERT_TRUE(reply->wait());
  EXPECT_EQ(reply->text(), state_not_managed_text("mcp_info"));
  reply = shell.invoke("overlay", "list_hotkeys");
  EXPECT_TRUE(reply->ok());
  EXPECT_EQ(reply->text(), "[]");
}

}  // namespace
}  // namespace mirvel::app::test
