// The project commands against a real store and a real settings.json: name rules, the
// selection kept in step with deletions, the events in their order, and failures to
// write the settings file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands_fixture.h"
#include "core/i18n.h"
#include "core/store/summaries.h"

namespace mirvel::app::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ProjectCommands : public CommandsTest {
 protected:
  nlohmann::json settings_file() {
    return nlohmann::json::parse(mirvel::test::read_file(data_dir() / "settings.json"));
  }
  std::vector<std::string> project_names() {
    std::vector<std::string> names;
    const auto list = answer("list_projects");
    for (const auto& p : list["projects"]) names.push_back(p["name"]);
    return names;
  }
  // A folder holds the name of settings.json's temporary file: every later write fails.
  void break_settings_file() {
    std::filesystem::create_directories(data_dir() / "settings.json.tmp" / "blocked");
  }
};

TEST_F(ProjectCommands, NamesAreTrimmedAndUniqueWhateverTheirLetterCase) {
  auto first = call("create_project", R"({"name":"  Ψ Project \t","color":"#8e2c3a"})");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.text, "1");  // a plain integer
  EXPECT_EQ(refusal("create_project", R"({"name":"ψ PROJECT","color":""})"),
            "A project named \"ψ PROJECT\" already exists.");
  EXPECT_EQ(refusal("create_project", R"({"name":" \n ","color":""})"), "Enter a project name.");
  auto second = answer("create_project", R"({"name":"Other","color":"#1f9d55"})");
  EXPECT_EQ(second, 2);

  // Renaming a project to its own name in other letters is no clash; to another's name is.
  EXPECT_EQ(answer("rename_project", R"({"id":1,"name":"ψ project"})"), nullptr);
  EXPECT_EQ(refusal("rename_project", R"({"id":2,"name":"  Ψ PROJECT "})"),
            "A project named \"Ψ PROJECT\" already exists.");
  EXPECT_EQ(refusal("rename_project", R"({"id":2,"name":""})"), "Enter a project name.");
  // An id without a project changes nothing and still succeeds.
  EXPECT_EQ(answer("rename_project", R"({"id":77,"name":"Ghost"})"), nullptr);
  EXPECT_EQ(answer("set_project_color", R"({"id":2,"color":"#b2459e"})"), nullptr);
  EXPECT_EQ(answer("set_project_color", R"({"id":77,"color":"#b2459e"})"), nullptr);

  EXPECT_THAT(project_names(), ElementsAre("Other", "ψ project"));
  auto list = answer("list_projects");
  EXPECT_EQ(list["projects"][0]["color"], "#b2459e");
  EXPECT_EQ(list["all"], 0);
  // Creating selects nothing.
  EXPECT_EQ(answer("get_selected_project"), nullptr);
  // One announcement per success, none for a refusal.
  EXPECT_EQ(event_names(), std::vector<std::string>(6, "projects-changed"));

  set_current_language(Language::Greek);
  EXPECT_EQ(refusal("create_project", R"({"name":"","color":""})"),
            translate(Language::Greek, "err.project.name_empty"));
}

TEST_F(ProjectCommands, TheSelectionIsCheckedAgainstTheStoreAndWrittenToTheFile) {
  const std::int64_t work = add_project("Work");
  EXPECT_EQ(answer("get_selected_project"), nullptr);

  EXPECT_EQ(answer("set_selected_project", R"({"id":)" + std::to_string(work) + "}"), nullptr);
  EXPECT_EQ(answer("get_selected_project"), work);
  EXPECT_EQ(settings_file()["selected_project_id"], work);

  EXPECT_EQ(refusal("set_selected_project", R"({"id":404})"), "That project no longer exists.");
  set_current_language(Language::Greek);
  EXPECT_EQ(refusal("set_selected_project", R"({"id":404})"),
            translate(Language::Greek, "err.project_gone"));
  set_current_language(Language::English);
  EXPECT_EQ(settings_file()["selected_project_id"], work);

  // Removed behind the commands' back: the selection reads as none but stays in the file.
  ASSERT_TRUE(remove_project(store(), work));
  EXPECT_EQ(answer("get_selected_project"), nullptr);
  EXPECT_EQ(settings_file()["selected_project_id"], work);
  // Null clears it even so.
  EXPECT_EQ(answer("set_selected_project", R"({"id":null})"), nullptr);
  EXPECT_TRUE(settings_file()["selected_project_id"].is_null());
  EXPECT_THAT(event_names(), ElementsAre("projects-changed", "projects-changed"));
}

TEST_F(ProjectCommands, DeletingTheSelectedProjectClearsTheSelection) {
  const std::int64_t work = add_project("Work");
  const std::int64_t entry = add_entry("hello", work, local_ms(2025, 3, 4, 9, 0));
  ASSERT_TRUE(upsert_summary(store(), work, "2025-03-04", "sum", "m", "p", "h"));
  ASSERT_EQ(answer("set_selected_project", R"({"id":)" + std::to_string(work) + "}"), nullptr);
  const auto before = shell.emitted().size();

  EXPECT_EQ(answer("delete_project", R"({"id":)" + std::to_string(work) + "}"), nullptr);
  std::vector<std::string> events;
  for (std::size_t i = before; i < shell.emitted().size(); ++i) {
    events.push_back(shell.emitted()[i].event);
  }
  EXPECT_THAT(events, ElementsAre("projects-changed", "entries-changed"));
  EXPECT_TRUE(settings_file()["selected_project_id"].is_null());
  EXPECT_EQ(answer("get_selected_project"), nullptr);
  auto list = answer("list_projects");
  EXPECT_THAT(list["projects"], IsEmpty());
  EXPECT_EQ(list["unassigned"], 1);
  EXPECT_EQ(answer("list_entries", R"({"filter":{}})")["entries"][0]["id"], entry);
  EXPECT_EQ(answer("list_summaries", R"({"project":)" + std::to_string(work) +
                                         R"(,"from":"2025-01-01","to":"2025-12-31"})")
                .dump(),
            "[]");
}

TEST_F(ProjectCommands, DeletingAnotherProjectLeavesTheSettingsFileAlone) {
  const std::int64_t work = add_project("Work");
  const std::int64_t other = add_project("Other");
  ASSERT_EQ(answer("set_selected_project", R"({"id":)" + std::to_string(work) + "}"), nullptr);
  const std::string file = mirvel::test::read_file(data_dir() / "settings.json");

  EXPECT_EQ(answer("delete_project", R"({"id":)" + std::to_string(other) + "}"), nullptr);
  // An id without a project is no error either.
  EXPECT_EQ(answer("delete_project", R"({"id":999})"), nullptr);
  EXPECT_EQ(mirvel::test::read_file(data_dir() / "settings.json"), file);
  EXPECT_EQ(answer("get_selected_project"), work);
  EXPECT_THAT(event_names(), ElementsAre("projects-changed", "projects-changed", "entries-changed",
                                         "projects-changed", "entries-changed"));
}

TEST_F(ProjectCommands, AFailedSettingsWriteAnswersItsTextAndAnnouncesNothing) {
  const std::int64_t work = add_project("Work");
  break_settings_file();

  const std::string failed =
      refusal("set_selected_project", R"({"id":)" + std::to_string(work) + "}");
  EXPECT_FALSE(failed.empty());
  EXPECT_THAT(event_names(), IsEmpty());
  // The choice stays in memory; it reaches the file with the next write that succeeds.
  EXPECT_EQ(answer("get_selected_project"), work);

  EXPECT_FALSE(refusal("delete_project", R"({"id":)" + std::to_string(work) + "}").empty());
  EXPECT_THAT(event_names(), IsEmpty());
  EXPECT_THAT(answer("list_projects")["projects"], IsEmpty());
  EXPECT_EQ(answer("get_selected_project"), nullptr);
}

}  // namespace
}  // namespace mirvel::app::test
