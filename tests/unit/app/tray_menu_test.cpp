// The tray's menu and tooltip as plain data, how they follow the settings, the projects and
// the saved authtoken, and what clicks on the icon and the items do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/tray_menu.h"
#include "app_fixture.h"
#include "core/store/entries.h"

namespace mirvel::app::test {
namespace {

using platform::TrayItem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One line per item, submenu items indented: kind, id, text, then "off" when disabled and
// "[x]" / "[ ]" for check items.
void describe(const platform::TrayMenu& menu, std::vector<std::string>& out,
              const std::string& indent) {
  // The function recurses into every item's children, so a submenu's items follow it indented by
  // two more spaces per level.
  for (const TrayItem& item : menu) {
    std::string line = indent;
    switch (item.kind) {
      case TrayItem::Kind::Item:
        line += "item " + item.id + " " + item.text;
        break;
      case TrayItem::Kind::Check:
        line += "check " + item.id + " " + item.text + (item.checked ? " [x]" : " [ ]");
        break;
      case TrayItem::Kind::Submenu:
        line += "submenu " + item.id + " " + item.text;
        break;
      case TrayItem::Kind::Separator:
        line += "separator";
        break;
    }
    // " off" is appended after the check mark, as in "check public … [ ] off".
    if (!item.enabled) line += " off";
    out.push_back(line);
    describe(item.items, out, indent + "  ");
  }
}

// This is the entry point for a whole menu, starting with no indent.
std::vector<std::string> describe(const platform::TrayMenu& menu) {
  std::vector<std::string> out;
  describe(menu, out, "");
  return out;
}

class TrayMenu : public AppFixture {
 protected:
  // Every test starts the application first, so the store, the settings and the tray already
  // exist.
  void SetUp() override { start(); }

  Store& store() { return state().store; }

  // Each project is created with the same colour. On failure the test records an error and gets 0,
  // so it can keep running.
  std::int64_t project(const std::string& name) {
    auto id = create_project(store(), name, "#123456");
    EXPECT_TRUE(id) << name;
    return id ? *id : 0;
  }

  // Each dictation's created_at sets how recent its project is, and the menu orders projects by
  // this.
  void dictation(std::int64_t project_id, std::int64_t created_at) {
    NewEntry entry;
    entry.project_id = project_id;
    entry.text = "words";
    entry.raw_text = "words";
    entry.app = "code";
    entry.model = "gpt-transcribe";
    ASSERT_TRUE(insert_entry(store(), entry, created_at));
  }

  // list_tray_projects picks the projects from the store for the given selection, and
  // build_tray_menu lays them out with the language, public state, token and optional update
  // version.
  std::vector<std::string> menu_for(std::optional<std::int64_t> selected, Language language,
                                    bool public_on = false, bool token = false,
                                    std::optional<std::string> version = std::nullopt) {
    return describe(build_tray_menu(language, public_on, token,
                                    list_tray_projects(store(), selected), version));
  }
};

TEST_F(TrayMenu, WithoutProjectsThereIsNoSubmenu) {
  // With no projects the target submenu is left out. A version adds an "update" item between the
  // separator and Quit.
  EXPECT_THAT(
      menu_for(std::nullopt, Language::English),
      ElementsAre("item open Open Mirvel", "check public Public address for AI clients [ ] off",
                  "separator", "item quit Quit"));
  EXPECT_THAT(
      menu_for(std::nullopt, Language::English, false, false, "0.1.8"),
      ElementsAre("item open Open Mirvel", "check public Public address for AI clients [ ] off",
                  "separator", "item update Update to 0.1.8…", "item quit Quit"));
}

// Seven projects are created, and each gets one dictation one step newer than the one before.
TEST_F(TrayMenu, ManyProjectsListFiveWithTheSelectedOneByRecency) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(project("P" + std::to_string(i)));
  // P0 has the oldest dictation, P6 the newest.
  for (int i = 0; i < 7; ++i) dictation(ids[i], 1'700'000'000'000 + i * 1000);
  auto p = [&](int i) { return std::to_string(ids[i]); };
  // Five projects are listed: the four newest (P6 to P3) and the selected P0, which sorts last as
  // the oldest. P1 and P2 are left out, and "All projects…" follows a separator.
  EXPECT_THAT(
      menu_for(ids[0], Language::English),
      ElementsAre(
          "item open Open Mirvel", "submenu target New dictations go to: P0",
          "  check project:none No project (Unassigned) [ ]", "  check project:" + p(6) + " P6 [ ]",
          "  check project:" + p(5) + " P5 [ ]", "  check project:" + p(4) + " P4 [ ]",
          "  check project:" + p(3) + " P3 [ ]", "  check project:" + p(0) + " P0 [x]",
          "  separator", "  item projects All projects…",
          "check public Public address for AI clients [ ] off", "separator", "item quit Quit"));
}

TEST_F(TrayMenu, ADeletedSelectionChecksNoProject) {
  // The "&" in the name is shown as is.
  std::int64_t keep = project("Keep & go");
  std::int64_t gone = project("Gone");
  // When the selected id no longer exists, the header reads "No project" and the none item is
  // checked.
  ASSERT_TRUE(remove_project(store(), gone));
  EXPECT_THAT(
      menu_for(gone, Language::English),
      ElementsAre("item open Open Mirvel", "submenu target New dictations go to: No project",
                  "  check project:none No project (Unassigned) [x]",
                  "  check project:" + std::to_string(keep) + " Keep & go [ ]",
                  "check public Public address for AI clients [ ] off", "separator",
                  "item quit Quit"));
}

TEST_F(TrayMenu, LongNamesAreCutForTheMenu) {
  // A 45-character name is cut to 39 characters followed by "…".
  std::int64_t id = project(std::string(45, 'a'));
  auto menu = menu_for(id, Language::English);
  EXPECT_THAT(menu, Contains("  check project:" + std::to_string(id) + " " + std::string(39, 'a') +
                             "… [x]"));
}

TEST_F(TrayMenu, ThePublicItemFollowsTheTunnelAndTheToken) {
  struct Case {
    bool tunnel;
    bool token;
    std::string line;
  };
  // The public item is disabled only when there is neither a tunnel nor a token, and it is checked
  // whenever the tunnel is on.
  for (const Case& c : {Case{false, false, "check public Public address for AI clients [ ] off"},
                        Case{false, true, "check public Public address for AI clients [ ]"},
                        Case{true, false, "check public Public address for AI clients [x]"},
                        Case{true, true, "check public Public address for AI clients [x]"}}) {
    EXPECT_THAT(menu_for(std::nullopt, Language::English, c.tunnel, c.token), Contains(c.line))
        << c.tunnel << c.token;
  }
}

TEST_F(TrayMenu, GreekTexts) {
  // The project name in Greek appears both in the submenu header and in its item.
  std::int64_t id = project("Έργο");
  EXPECT_THAT(menu_for(id, Language::Greek, false, false, "0.2.0"),
              ElementsAre("item open Άνοιγμα του Mirvel",
                          "submenu target Οι νέες υπαγορεύσεις πηγαίνουν σε: Έργο",
                          "  check project:none Κανένα (Χωρίς έργο) [ ]",
                          "  check project:" + std::to_string(id) + " Έργο [x]",
                          "check public Δημόσια διεύθυνση για AI clients [ ] off", "separator",
                          "item update Ενημέρωση στην έκδοση 0.2.0…", "item quit Έξοδος"));
}

TEST_F(TrayMenu, TheMenuOnTheIconFollowsTheSettingsAndTheSavedToken) {
  // The saved authtoken enables the public item even though the tunnel is off.
  save_key("ngrok-authtoken", "2abcdefghijklmnopqrstuvwxyz");
  Settings settings = state().settings_copy();
  settings.ui_language = "el";
  rebuild_tray_menu(*app, settings);
  auto menu = describe(tray.menu());
  EXPECT_THAT(menu, Contains("check public Δημόσια διεύθυνση για AI clients [ ]"));
  EXPECT_THAT(menu.front(), "item open Άνοιγμα του Mirvel");
  // Any other language value gives English.
  settings.ui_language = "EL";
  rebuild_tray_menu(*app, settings);
  EXPECT_EQ(describe(tray.menu()).front(), "item open Open Mirvel");
}

TEST_F(TrayMenu, AMenuThatCannotBeSetIsLoggedAndTheOldOneStays) {
  auto before = tray.menu();
  project("New");
  // The next set_menu call fails. The failure is logged as a single line and the tray keeps its
  // previous menu.
  tray.fail_next("set_menu", "the indicator went away");
  testing::internal::CaptureStderr();
  rebuild_tray_menu(*app, state().settings_copy());
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, ElementsAre("could not rebuild the tray menu: the indicator went away"));
  EXPECT_EQ(tray.menu(), before);
}

TEST(TrayTooltip, LinesFollowHandsFreeTheHotkeyReachabilityAndTheUpdate) {
  Settings settings = default_settings();
  settings.hands_free = false;
  // An unknown hotkey falls back to the Right Shift text. With hands_free false, the double-tap
  // clause is left out.
  settings.hotkey = "NoSuchKey";
  EXPECT_EQ(build_tray_tooltip(settings, false, std::nullopt),
            "Mirvel — hold Right Shift to dictate");
  settings.hands_free = true;
  settings.hotkey = "F9";
  // The second argument adds the "Reachable from the internet" line, and a version adds an update
  // line. Lines are joined with "\n".
  EXPECT_EQ(build_tray_tooltip(settings, true, "0.1.8"),
            "Mirvel — hold F9 to dictate, or double-tap for hands-free\n"
            "Reachable from the internet\nVersion 0.1.8 is available");
  // ScrollLock is shown as "Scroll Lock" in the Greek text.
  settings.hotkey = "ScrollLock";
  settings.ui_language = "el";
  EXPECT_EQ(build_tray_tooltip(settings, false, "0.1.8"),
            "Mirvel — κράτα το Scroll Lock για υπαγόρευση ή πάτα το δύο φορές για να μιλήσεις "
            "χωρίς κράτημα\nΔιαθέσιμη η έκδοση 0.1.8");
}

TEST(TrayProjectId, ParsesAsASigned64BitDecimal) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
    std::string error;
  };
  // A sign is accepted, including "-0", and both int64 limits parse. An empty text, a lone sign, a
  // trailing letter or a leading space is rejected, and each overflow direction has its own
  // message.
  const std::vector<Case> cases = {
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"12a", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_decimal_i64(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.value);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

class TrayActions : public TrayMenu {
 protected:
  // Runs the body of a project item as its one-shot thread would.
  std::vector<std::string> select(const std::string& id) {
    // select_project_from_tray is called directly on the test thread, so its log lines can be
    // captured synchronously.
    testing::internal::CaptureStderr();
    select_project_from_tray(app, id);
    return log_messages(testing::internal::GetCapturedStderr());
  }
};

TEST_F(TrayActions, ChoosingAProjectStoresItAndAnnouncesIt) {
  std::int64_t id = project("Work");
  // A valid id is logged and stored both in memory and in settings.json, and "projects-changed" is
  // emitted once with a null payload.
  auto lines = select("project:" + std::to_string(id));
  EXPECT_THAT(lines, ElementsAre("tray: project -> " + std::to_string(id)));
  EXPECT_EQ(state().settings_copy().selected_project_id, id);
  auto file = deserialize_settings(mirvel::test::read_file(data_dir() / "settings.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->selected_project_id, id);
  EXPECT_THAT(events_named("projects-changed"), ElementsAre("null"));
  // The tray follows on the main thread.
  shell.run_posted();
  EXPECT_THAT(describe(tray.menu()),
              Contains("  check project:" + std::to_string(id) + " Work [x]"));

  // "project:none" clears the selection and emits a second event.
  lines = select("project:none");
  EXPECT_THAT(lines, ElementsAre("tray: project -> none"));
  EXPECT_EQ(state().settings_copy().selected_project_id, std::nullopt);
  EXPECT_EQ(events_named("projects-changed").size(), 2u);
}

TEST_F(TrayActions, AnItemThatNamesNoProjectIsLoggedAndStillRefreshes) {
  std::int64_t id = project("Work");
  // The selection is set to the project first. A nullopt result is the success case here.
  ASSERT_EQ(store_settings(state(), id), std::nullopt);
  struct Case {
    std::string id;
    std::string error;
  };
  // Each bad item logs its parse or lookup error and leaves the selection unchanged. Every one
  // still emits "projects-changed", so four cases give four events.
  for (const Case& c :
       {Case{"project:abc", "invalid digit found in string"},
        Case{"project:", "cannot parse integer from empty string"},
        Case{"project:99999", "the project is gone"}, Case{"other:1", "not a project item"}}) {
    auto lines = select(c.id);
    EXPECT_THAT(lines, ElementsAre("tray: could not select " + c.id + ": " + c.error));
  }
  EXPECT_EQ(state().settings_copy().selected_project_id, id);
  EXPECT_EQ(events_named("projects-changed").size(), 4u);
}

TEST_F(TrayActions, ClicksAndItems) {
  save_key("openai-api-key", "k");
  ASSERT_TRUE(shell.hide("main"));
  // Neither a right-button release nor a left-button press shows the window. Only the left-button
  // release does.
  tray.click({platform::TrayButton::Right, platform::TrayButtonState::Up});
  tray.click({platform::TrayButton::Left, platform::TrayButtonState::Down});
  EXPECT_FALSE(shell.window("main")->visible);
  tray.click({platform::TrayButton::Left, platform::TrayButtonState::Up});
  EXPECT_TRUE(shell.window("main")->visible);

  // The "open", "projects" and "update" items each show the hidden main window.
  for (std::string id : {"open", "projects", "update"}) {
    ASSERT_TRUE(shell.hide("main"));
    tray.choose(id);
    EXPECT_TRUE(shell.window("main")->visible) << id;
  }
  // An unknown item id is simply ignored.
  tray.choose("something else");
  // The public address switches on a thread of its own; without an authtoken it only
  // announces the unchanged state again.
  const std::size_t announced = events_named("mcp-tunnel-changed").size();
  tray.choose("public");
  // The event is awaited with eventually because the switch runs on its own thread. mcp_tunnel
  // stays false.
  EXPECT_TRUE(eventually([&] { return events_named("mcp-tunnel-changed").size() > announced; }));
  EXPECT_FALSE(state().settings_copy().mcp_tunnel);
  // No exit code is set until Quit is chosen, which then sets it to 0.
  EXPECT_FALSE(shell.exit_code().has_value());
  tray.choose("quit");
  EXPECT_EQ(shell.exit_code(), 0);
}

}  // namespace
}  // namespace mirvel::app::test
