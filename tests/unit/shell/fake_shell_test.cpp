/*
 * Tests drive FakeShell and Responder through the calls a real shell would receive, then check the
 * state the fake keeps: windows and their flags, emitted events, the request log and settled
 * answers. Most tests build a shell from config_with_windows and either call run, which makes the
 * start windows and drains posted jobs, or call window and command methods directly. Some steps
 * run on other threads (settling a responder, emitting, a second launch) to show results still
 * reach the caller. Work handed over by launch_again stays queued until run_posted runs it on the
 * main thread.
 */
#include "shell/fake_shell.h"

#include <gtest/gtest.h>

#include <thread>

namespace mirvel::platform::fake {
namespace {

// Both windows start hidden, and only overlay has create_at_start, so run makes overlay and leaves
// main to an explicit create_window.
ShellConfig config_with_windows() {
  ShellConfig config;
  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.visible = false;
  WindowConfig overlay;
  overlay.label = "overlay";
  overlay.page = "overlay.html";
  overlay.visible = false;
  overlay.focus = false;
  overlay.create_at_start = true;
  config.windows = {main, overlay};
  return config;
}

// The first settle wins: copy shares its state with responder, so resolving the copy marks
// responder settled and the later reject is dropped; a responder destroyed unsettled rejects with
// a fixed message.
TEST(Responder, SettlesOnceAndRejectsWhenDropped) {
  std::vector<std::pair<bool, std::string>> settled;
  {
    Responder responder([&](bool ok, std::string text) { settled.emplace_back(ok, text); });
    Responder copy = responder;
    copy.resolve("42");
    responder.reject("too late");
    EXPECT_TRUE(responder.settled());
  }
  {
    Responder dropped([&](bool ok, std::string text) { settled.emplace_back(ok, text); });
  }
  // Two entries: one from the copy's resolve, none from the late reject, one from dropping
  // `dropped`.
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(settled[0], (std::pair<bool, std::string>{true, "42"}));
  EXPECT_EQ(settled[1],
            (std::pair<bool, std::string>{false, "the command ended without an answer"}));
}

// run builds the create_at_start windows, calls the ready callback on the main thread, then runs
// posted jobs in order until exit; the exit code becomes run's result.
TEST(FakeShell, RunBuildsStartWindowsAndRunsPostedJobsUntilExit) {
  FakeShell shell(config_with_windows());
  std::vector<std::string> order;
  int code = shell.run([&] {
    order.push_back("ready");
    EXPECT_TRUE(shell.is_main_thread());
    EXPECT_TRUE(shell.has_window("overlay"));
    EXPECT_FALSE(shell.has_window("main"));
    // A job posted from inside a job queues behind those already posted, so job 2 lands after the
    // exit job.
    shell.post([&] {
      order.push_back("job 1");
      shell.post([&] { order.push_back("job 2"); });
    });
    shell.post([&] {
      order.push_back("exit");
      shell.exit(3);
    });
  });
  EXPECT_EQ(code, 3);
  // Job 2 was posted after the exit job and never runs; nothing is taken after exit.
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "job 1", "exit"}));
  // Once the shell has exited, post refuses the job and returns false.
  EXPECT_FALSE(shell.post([] {}));
}

TEST(FakeShell, CommandsFromPagesReachTheHandlerWithTheCallingWindow) {
  FakeShell shell(config_with_windows());
  std::vector<CommandCall> calls;
  // Returning true means the handler took the call, settling it now or later; false makes the
  // shell reject with "Command <name> not found". Names match case-sensitively, so "Echo" is
  // unknown.
  shell.set_command_handler([&](const CommandCall& call, Responder responder) {
    calls.push_back(call);
    if (call.name == "echo") {
      responder.resolve(call.args_json);
    } else if (call.name == "later") {
      // The responder is copied into a detached thread and settled there; the caller blocks on
      // later->wait().
      std::thread([responder]() mutable { responder.reject("Nope."); }).detach();
    } else {
      return false;
    }
    return true;
  });
  auto echo = shell.invoke("overlay", "echo", R"({"a":1})");
  // A resolve made inside the handler has already settled the answer when invoke returns.
  ASSERT_TRUE(echo->settled());
  EXPECT_TRUE(echo->ok());
  EXPECT_EQ(echo->text(), R"({"a":1})");

  // Without arguments, the handler receives "{}" as args_json, as checked below.
  auto later = shell.invoke("main", "later");
  ASSERT_TRUE(later->wait());
  EXPECT_FALSE(later->ok());
  EXPECT_EQ(later->text(), "Nope.");

  auto unknown = shell.invoke("main", "Echo");
  EXPECT_FALSE(unknown->ok());
  EXPECT_EQ(unknown->text(), "Command Echo not found");

  // Three calls: even the refused name reaches the handler first.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].window, "overlay");
  EXPECT_EQ(calls[1].window, "main");
  EXPECT_EQ(calls[1].args_json, "{}");
}

// request_close asks the close-request handler and removes the window only on allow; destroy
// removes it without asking.
TEST(FakeShell, CloseRequestsAskTheHandlerButDestroyDoesNot) {
  FakeShell shell(config_with_windows());
  ASSERT_TRUE(shell.create_window(*shell.window_config("main")));
  ASSERT_TRUE(shell.create_window(*shell.window_config("overlay")));
  ASSERT_TRUE(shell.show("main"));
  std::vector<std::string> asked;
  shell.set_close_request_handler([&](const std::string& label) {
    asked.push_back(label);
    if (label == "main") {
      (void)shell.hide(label);
      return CloseDecision::prevent;
    }
    return CloseDecision::allow;
  });

  // The handler hides main and prevents the close, so the window stays but is no longer visible.
  EXPECT_EQ(shell.request_close("main"), CloseDecision::prevent);
  ASSERT_TRUE(shell.window("main"));
  EXPECT_FALSE(shell.window("main")->visible);

  EXPECT_EQ(shell.request_close("overlay"), CloseDecision::allow);
  EXPECT_FALSE(shell.has_window("overlay"));
  // A label with no window yields a result that tests false, and the handler is not asked.
  EXPECT_FALSE(shell.request_close("nothing"));

  ASSERT_TRUE(shell.destroy("main"));
  EXPECT_FALSE(shell.has_window("main"));
  EXPECT_EQ(asked, (std::vector<std::string>{"main", "overlay"}));
  EXPECT_FALSE(shell.destroy("main"));
}

// run with no ready callback returns after building overlay; main is then added by hand.
TEST(FakeShell, EventsReachEveryWindowOrOne) {
  FakeShell shell(config_with_windows());
  shell.run({});
  ASSERT_TRUE(shell.create_window(*shell.window_config("main")));
  // emit_all from another thread reaches every existing window in emission order.
  std::thread([&] { shell.emit_all("entries-changed", "null"); }).join();
  shell.emit_to("overlay", "overlay-level", "0.5");
  // The unknown target is still logged in emitted() but reaches no window.
  shell.emit_to("gone", "overlay-level", "1");

  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(shell.window("main")->events, (Events{{"entries-changed", "null"}}));
  EXPECT_EQ(shell.window("overlay")->events,
            (Events{{"entries-changed", "null"}, {"overlay-level", "0.5"}}));
  auto emitted = shell.emitted();
  ASSERT_EQ(emitted.size(), 3u);
  // The broadcast record carries no target, while emit_to records the label.
  EXPECT_FALSE(emitted[0].target);
  EXPECT_EQ(emitted[2].target, "gone");
}

TEST(FakeShell, ScriptedFailuresAndWindowState) {
  FakeShell shell(config_with_windows());
  // fail_next makes only the next call of the named operation fail with the given text; the call
  // after it succeeds.
  shell.fail_next("create_window", "no display");
  auto failed = shell.create_window(*shell.window_config("main"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no display");
  ASSERT_TRUE(shell.create_window(*shell.window_config("main")));
  // A second window with a taken label is refused.
  EXPECT_FALSE(shell.create_window(*shell.window_config("main")));  // label taken

  // minimize's result is ignored; show, unminimize and focus together leave main visible, focused
  // and not minimized.
  shell.minimize("main");
  ASSERT_TRUE(shell.show("main"));
  ASSERT_TRUE(shell.unminimize("main"));
  ASSERT_TRUE(shell.focus("main"));
  auto main = shell.window("main");
  EXPECT_TRUE(main->visible && main->focused && !main->minimized);

  shell.fail_next("show", "busy");
  EXPECT_FALSE(shell.show("main"));
  EXPECT_TRUE(shell.show("main"));
  EXPECT_FALSE(shell.hide("nothing"));

  shell.set_theme(Theme::dark);
  EXPECT_EQ(shell.theme(), Theme::dark);
  // The evaluator replaces script evaluation; evaluate passes its result to the callback before
  // returning, since result is read right after.
  shell.set_evaluator(
      [](const std::string& label, const std::string& body) -> ShellResult<std::string> {
        return "\"" + label + ":" + body + "\"";
      });
  std::string result;
  shell.evaluate("main", "return 1", [&](ShellResult<std::string> json) { result = *json; });
  EXPECT_EQ(result, "\"main:return 1\"");

  // requests() logs each operation as "<operation> <argument>" text, including set_theme as "theme
  // dark".
  auto requests = shell.requests();
  EXPECT_EQ(requests.front(), "create_window main");
  EXPECT_NE(std::find(requests.begin(), requests.end(), "theme dark"), requests.end());
}

TEST(FakeShell, LaterLaunchesRunTheHandlerOnTheMainThread) {
  FakeShell shell;
  std::vector<std::string> seen;
  shell.set_second_instance_handler([&](const SecondInstance& launch) {
    EXPECT_TRUE(shell.is_main_thread());
    seen.push_back(launch.cwd);
  });
  // launch_again from another thread only queues the handler; run_posted runs queued work on the
  // calling thread and returns how many jobs ran.
  std::thread([&] { shell.launch_again({{"--x"}, "/work"}); }).join();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(shell.run_posted(), 1u);
  EXPECT_EQ(seen, std::vector<std::string>{"/work"});
}

}  // namespace
}  // namespace mirvel::platform::fake
