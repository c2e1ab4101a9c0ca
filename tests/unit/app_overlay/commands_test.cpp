// The commands of the overlay page that act on the store and the settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/entries.h"
#include "core/store/entry_list.h"
#include "overlay_fixture.h"

namespace mirvel::app::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class OverlayCommands : public OverlayFixture {
 protected:
  void SetUp() override { start_with_commands(); }

  std::optional<std::int64_t> selected() { return state().settings_copy().selected_project_id; }

  // The project of the one stored dictation.
  std::optional<std::int64_t> project_of_entry() {
    auto page = list_entries(state().store, Filter{}, std::nullopt, 10);
    EXPECT_TRUE(page && page->entries.size() == 1u);
    return page ? page->entries.front().project_id : std::nullopt;
  }
};

TEST_F(OverlayCommands, DrawnKeepsTheHighestNumber) {
  for (const char* args : {R"({"seq":9})", R"({"seq":7})"}) {
    auto reply = invoke("overlay_drawn", args);
    ASSERT_TRUE(reply->ok()) << reply->text();
    EXPECT_EQ(reply->text(), "null");
  }
  EXPECT_EQ(overlay_values().last_drawn_seq.load(), 9u);
  auto bad = invoke("overlay_drawn", R"({"seq":-1})");
  EXPECT_FALSE(bad->ok());
  EXPECT_EQ(overlay_values().last_drawn_seq.load(), 9u);
}

TEST_F(OverlayCommands, CycleProjectGoesThroughTheListAndNone) {
  const std::int64_t a = add_project("Alpha", "#a00000");
  const std::int64_t b = add_project("beta", "#b00000");
  const std::int64_t c = add_project("Gamma", "");
  ASSERT_TRUE(state().write_settings([&](Settings& s) { s.selected_project_id = b; }));

  testing::internal::CaptureStderr();
  auto reply = invoke("overlay_cycle_project");
  EXPECT_EQ(reply->text(), R"({"id":)" + std::to_string(c) + R"(,"name":"Gamma","color":""})");
  EXPECT_EQ(selected(), c);
  reply = invoke("overlay_cycle_project");
  EXPECT_EQ(reply->text(), "null");
  EXPECT_EQ(selected(), std::nullopt);
  reply = invoke("overlay_cycle_project");
  EXPECT_EQ(reply->text(),
            R"({"id":)" + std::to_string(a) + R"(,"name":"Alpha","color":"#a00000"})");
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  EXPECT_THAT(lines, Contains("pill: project -> Gamma"));
  EXPECT_THAT(lines, Contains("pill: project -> none"));
  EXPECT_THAT(lines, Contains("pill: project -> Alpha"));
  EXPECT_EQ(events_named("projects-changed").size(), 3u);
  // The choice reached settings.json.
  EXPECT_EQ(load_settings(data_dir() / "settings.json").selected_project_id, a);

  // A selection that is gone starts again at the first project.
  ASSERT_TRUE(remove_project(state().store, a));
  reply = invoke("overlay_cycle_project");
  EXPECT_EQ(reply->text(),
            R"({"id":)" + std::to_string(b) + R"(,"name":"beta","color":"#b00000"})");
}

TEST_F(OverlayCommands, CycleProjectWithoutProjectsClearsTheSelection) {
  ASSERT_TRUE(state().write_settings([&](Settings& s) { s.selected_project_id = 77; }));
  auto reply = invoke("overlay_cycle_project");
  EXPECT_EQ(reply->text(), "null");
  EXPECT_EQ(selected(), std::nullopt);
}

TEST_F(OverlayCommands, CycleProjectAnswersAFailedWriteAndKeepsTheChoiceInMemory) {
  const std::int64_t a = add_project("Alpha");
  // settings.json cannot be written while a folder holds its temporary file's name.
  std::filesystem::create_directories(data_dir() / "settings.json.tmp" / "x");
  const std::size_t before = events_named("projects-changed").size();
  auto reply = invoke("overlay_cycle_project");
  ASSERT_FALSE(reply->ok());
  EXPECT_FALSE(reply->text().empty());
  EXPECT_EQ(selected(), a);
  EXPECT_EQ(events_named("projects-changed").size(), before);
}

TEST_F(OverlayCommands, PickMovesOneDictation) {
  const std::int64_t a = add_project("Alpha");
  NewEntry entry;
  entry.text = "hello there";
  entry.project_id = a;
  auto id = insert_entry(state().store, entry, 1700000000000);
  ASSERT_TRUE(id);

  testing::internal::CaptureStderr();
  auto reply =
      invoke("overlay_pick", R"({"entryId":)" + std::to_string(*id) + R"(,"projectId":null})");
  auto lines = log_messages(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(reply->ok()) << reply->text();
  EXPECT_EQ(reply->text(), "null");
  EXPECT_THAT(lines, Contains("pill: entry " + std::to_string(*id) + " moved"));
  EXPECT_THAT(events_named("entries-changed"), ElementsAre("null"));
  EXPECT_EQ(project_of_entry(), std::nullopt);

  reply = invoke("overlay_pick", R"({"entryId":)" + std::to_string(*id) + R"(,"projectId":)" +
                                     std::to_string(a) + "}");
  EXPECT_EQ(project_of_entry(), a);
  // The selection for new dictations stays.
  EXPECT_EQ(selected(), std::nullopt);

  // A project that is gone: the translated error, nothing moved, nothing announced.
  reply = invoke("overlay_pick", R"({"entryId":)" + std::to_string(*id) + R"(,"projectId":999})");
  ASSERT_FALSE(reply->ok());
  EXPECT_EQ(reply->text(), translate(Language::English, "err.project_gone"));
  EXPECT_EQ(project_of_entry(), a);
  EXPECT_EQ(events_named("entries-changed").size(), 2u);
}

}  // namespace
}  // namespace mirvel::app::test
