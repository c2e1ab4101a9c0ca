// Day summaries: storing, reading with staleness, and the prompt in force.
#include "core/store/summaries.h"
#include "core/store/entry_list.h"
#include "core/store/projects.h"
#include "store_fixture.h"

namespace mirvel::test {
namespace {

constexpr const char* kDay = "2024-04-02";

class SummariesTest : public StoreTest {
 protected:
  // Writes the summary as a writer does: the day's entries, the prompt, the hash.
  void summarise(std::optional<std::int64_t> project, const std::string& day,
                 const std::string& text = "summary") {
    auto entries = day_entries(store(), project, day);
    auto prompt = project_summary_prompt(store(), project);
    ASSERT_TRUE(entries && prompt);
    ASSERT_TRUE(upsert_summary(store(), project, day, text, "model-x", *prompt,
                               summary_source_hash(*prompt, *entries)));
  }
  bool stale(std::optional<std::int64_t> project, const std::string& day = kDay) {
    auto s = stored_summary(store(), project, day);
    EXPECT_TRUE(s) << s.error().chain_text();
    EXPECT_TRUE(s && *s);
    return s && *s && (*s)->stale;
  }
};

TEST_F(SummariesTest, StalenessFollowsEditsMovesAndPrompts) {
  auto p = create_project(store(), "P", "");
  ASSERT_TRUE(p);
  const std::int64_t a = add(new_entry("first", *p), local_ms(2024, 4, 2, 9));
  add(new_entry("second", *p), local_ms(2024, 4, 2, 10));
  const std::int64_t loose = add(new_entry("loose"), local_ms(2024, 4, 2, 11));

  summarise(*p, kDay);
  summarise(std::nullopt, kDay);
  EXPECT_FALSE(stale(*p));
  EXPECT_FALSE(stale(std::nullopt));

  // Editing a text, and editing it back.
  ASSERT_TRUE(update_entry_text(store(), a, "first, edited"));
  EXPECT_TRUE(stale(*p));
  ASSERT_TRUE(update_entry_text(store(), a, "first"));
  EXPECT_FALSE(stale(*p));

  // Moving a dictation out of the unassigned ones and into the project.
  ASSERT_TRUE(move_entries(store(), std::vector<std::int64_t>{loose}, *p));
  EXPECT_TRUE(stale(*p));
  EXPECT_TRUE(stale(std::nullopt));
  ASSERT_TRUE(move_entries(store(), std::vector<std::int64_t>{loose}, std::nullopt));
  EXPECT_FALSE(stale(*p));

  // The project's own prompt, and back to the default (also through a blank prompt).
  ASSERT_TRUE(set_summary_prompt(store(), *p, "Short."));
  EXPECT_TRUE(stale(*p));
  EXPECT_FALSE(stale(std::nullopt));
  ASSERT_TRUE(set_summary_prompt(store(), *p, "   "));
  EXPECT_FALSE(stale(*p));

  // A new summary after a change is fresh again, and keeps its row.
  const std::int64_t row =
      query_int("SELECT id FROM summaries WHERE project_key = " + std::to_string(*p));
  add(new_entry("third", *p), local_ms(2024, 4, 2, 12));
  EXPECT_TRUE(stale(*p));
  summarise(*p, kDay, "summary 2");
  EXPECT_FALSE(stale(*p));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM summaries"), 2);
  EXPECT_EQ(query_int("SELECT id FROM summaries WHERE project_key = " + std::to_string(*p)), row);
  EXPECT_EQ(query_text("SELECT text FROM summaries WHERE id = " + std::to_string(row)),
            "summary 2");

  // With every dictation of its day gone, a summary is still there, and stale.
  ASSERT_TRUE(remove_entry(store(), loose));
  EXPECT_TRUE(stale(std::nullopt));
}

TEST_F(SummariesTest, PromptInForce) {
  auto p = create_project(store(), "P", "");
  ASSERT_TRUE(p);
  const std::string default_prompt(kDefaultSummaryPrompt);
  const std::pair<std::optional<std::int64_t>, std::string> cases[] = {
      {std::nullopt, default_prompt},
      {*p, default_prompt},
      {*p + 100, default_prompt},  // no such project
  };
  for (const auto& [project, prompt] : cases)
    EXPECT_EQ(*project_summary_prompt(store(), project), prompt);

  exec(("UPDATE projects SET summary_prompt = '  Keep  it\n' WHERE id = " + std::to_string(*p))
           .c_str());
  EXPECT_EQ(*project_summary_prompt(store(), *p), "  Keep  it\n");  // stored value, untrimmed
  exec("UPDATE projects SET summary_prompt = ' \t '");
  EXPECT_EQ(*project_summary_prompt(store(), *p), default_prompt);
}

TEST_F(SummariesTest, ReadsByProjectAndRange) {
  auto p = create_project(store(), "P", "");
  ASSERT_TRUE(p);
  store().set_clock([] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1712000000000));
  });
  for (const char* day : {"2024-04-03", "2024-04-01", "2024-04-05"}) {
    ASSERT_TRUE(upsert_summary(store(), *p, day, day, "m", "p", "0000000000000000"));
  }
  ASSERT_TRUE(upsert_summary(store(), std::nullopt, "2024-04-01", "none", "m", "p", "h"));

  auto list = project_summaries(store(), *p, "2024-04-01", "2024-04-04");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].day, "2024-04-01");
  EXPECT_EQ((*list)[1].day, "2024-04-03");
  EXPECT_TRUE((*list)[0].stale);  // its hash is not the one of its (empty) sources
  EXPECT_EQ((*list)[0].project_id, *p);

  auto reversed = project_summaries(store(), *p, "2024-04-05", "2024-04-01");
  ASSERT_TRUE(reversed);
  EXPECT_TRUE(reversed->empty());

  auto none = stored_summary(store(), std::nullopt, "2024-04-01");
  ASSERT_TRUE(none && *none);
  const DaySummary& s = **none;
  EXPECT_EQ(s.project_id, std::nullopt);
  EXPECT_EQ(s.text, "none");
  EXPECT_EQ(s.created_at, 1712000000000);
  EXPECT_EQ(json::write_compact(day_summary_json(s)),
            R"({"project_id":null,"day":"2024-04-01","text":"none","model":"m",)"
            R"("created_at":1712000000000,"prompt":"p","stale":true})");

  auto missing = stored_summary(store(), *p, "2024-04-02");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
}

}  // namespace
}  // namespace mirvel::test
