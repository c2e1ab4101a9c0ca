// Projects: the name rule, colours and prompts, deleting, the list with its counts, and the
// picks of the overlay and the tray.
#include "core/store/projects.h"
#include "core/store/entry_list.h"
#include "core/store/summaries.h"
#include "store_fixture.h"

namespace mirvel::test {
namespace {

// Wraps creating and listing projects so that a failure is recorded without stopping the test.
class ProjectsTest : public StoreTest {
 protected:
  // Returns 0 when creation fails, after recording the error together with the name.
  std::int64_t make(const std::string& name, const std::string& color = "") {
    auto id = create_project(store(), name, color);
    EXPECT_TRUE(id) << name << ": " << id.error().chain_text();
    return id ? *id : 0;
  }
  ProjectList listed() {
    auto list = list_projects(store());
    EXPECT_TRUE(list) << list.error().chain_text();
    return list ? *list : ProjectList{};
  }
};

TEST_F(ProjectsTest, NameRule) {
  // A fixed clock makes the stored created_at exactly this value.
  store().set_clock([] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  });
  // The name is trimmed and its key lower-cased, and the colour is trimmed of spaces and tabs as
  // well.
  const std::int64_t work = make("  Work  ", " #ff0000\t");
  EXPECT_EQ(query_text("SELECT name || '|' || name_key || '|' || color FROM projects"),
            "Work|work|#ff0000");
  EXPECT_EQ(query_int("SELECT created_at FROM projects"), 1700000000123);

  struct Refusal {
    const char* name;
    const char* key;
    const char* argument;  // the `name` argument, when there is one
  };
  // Names clash by key. NBSP and the ideographic space count as whitespace, so the second name
  // trims to "work". The argument carries the trimmed name, and empty names carry no argument.
  const Refusal refusals[] = {
      {"WORK", "err.project.name_taken", "WORK"},
      {"\xC2\xA0work\xE3\x80\x80", "err.project.name_taken", "work"},  // NBSP, ideographic space
      {"   ", "err.project.name_empty", nullptr},
      {"", "err.project.name_empty", nullptr},
  };
  for (const auto& r : refusals) {
    auto id = create_project(store(), r.name, "");
    ASSERT_FALSE(id) << r.name;
    EXPECT_EQ(key_of(id.error()), r.key) << r.name;
    const TextArgs expected = r.argument ? TextArgs{{"name", r.argument}} : TextArgs{};
    EXPECT_EQ(id.error().localized_key()->args, expected) << r.name;
  }

  // Greek: the key keeps the final sigma of the full lower-case mapping.
  const std::int64_t road = make("ΟΔΟΣ ΣΠΙΤΙ");
  EXPECT_EQ(query_text("SELECT name_key FROM projects WHERE id = " + std::to_string(road)),
            "οδος σπιτι");
  auto same = create_project(store(), "οδος σπιτι", "");
  ASSERT_FALSE(same);
  EXPECT_EQ(key_of(same.error()), "err.project.name_taken");
  make("οδοσ σπιτι");  // a non-final sigma at the end is another name
  make("\xC4\xB0stanbul");
  EXPECT_EQ(query_text("SELECT name_key FROM projects WHERE name LIKE '%stanbul'"),
            "i\xCC\x87stanbul");

  // The validator can be called on its own and treats newlines and tabs as blank as well.
  auto blank = validate_project_name(" \t\n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(key_of(blank.error()), "err.project.name_empty");
  // Four projects were made: Work, ΟΔΟΣ ΣΠΙΤΙ, οδοσ σπιτι and the stanbul one.
  EXPECT_EQ(listed().projects.size(), 4u);
  (void)work;
}

TEST_F(ProjectsTest, RenameColourAndPrompt) {
  const std::int64_t three = make("Work");
  const std::int64_t four = make("Home");

  ASSERT_TRUE(set_project_name(store(), three, "work"));  // its own row does not count
  EXPECT_EQ(query_text("SELECT name FROM projects WHERE id = " + std::to_string(three)), "work");
  // " HOME " is trimmed and clashes with Home by key; the error names the trimmed text.
  auto taken = set_project_name(store(), three, " HOME ");
  ASSERT_FALSE(taken);
  EXPECT_EQ(key_of(taken.error()), "err.project.name_taken");
  EXPECT_EQ(taken.error().localized_key()->args, (TextArgs{{"name", "HOME"}}));
  auto empty = set_project_name(store(), three, "   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(key_of(empty.error()), "err.project.name_empty");
  EXPECT_TRUE(set_project_name(store(), 999, "Anything"));  // no project: no change, no error
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM projects"), 2);

  // Colours are trimmed of surrounding spaces.
  ASSERT_TRUE(set_project_color(store(), four, "  blue "));
  EXPECT_EQ(query_text("SELECT color FROM projects WHERE id = " + std::to_string(four)), "blue");
  // Setting the colour of a missing project is a no-op, like renaming one.
  EXPECT_TRUE(set_project_color(store(), 999, "red"));

  // The prompt is trimmed, trailing newline included.
  ASSERT_TRUE(set_summary_prompt(store(), four, "  Bullet points only.\n"));
  EXPECT_EQ(query_text("SELECT summary_prompt FROM projects WHERE id = " + std::to_string(four)),
            "Bullet points only.");
  // Unlike the name and the colour, the prompt reports a missing project as an error.
  auto gone = set_summary_prompt(store(), 999, "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(key_of(gone.error()), "err.project_gone");
  // Storing the same value again still finds the row.
  EXPECT_TRUE(set_summary_prompt(store(), four, "Bullet points only."));
}

TEST_F(ProjectsTest, ListWithCounts) {
  // With no projects and no entries, both counts are zero.
  ProjectList empty = listed();
  EXPECT_TRUE(empty.projects.empty());
  EXPECT_EQ(empty.all, 0);
  EXPECT_EQ(empty.unassigned, 0);

  const std::int64_t beta = make("beta", "green");
  const std::int64_t alpha = make("Alpha");
  // beta's entries are at 1000 and 3000, and the unassigned one is at 2000.
  add(new_entry("x", beta), 1000);
  add(new_entry("y", beta), 3000);
  add(new_entry("z"), 2000);

  ProjectList list = listed();
  ASSERT_EQ(list.projects.size(), 2u);
  EXPECT_EQ(list.projects[0].id, alpha);  // by name_key: "alpha" before "beta"
  EXPECT_EQ(list.projects[0].entries, 0);
  // A project with no entries has no last_used.
  EXPECT_EQ(list.projects[0].last_used, std::nullopt);
  EXPECT_EQ(list.projects[1].entries, 2);
  // last_used is the newest created_at among the project's entries.
  EXPECT_EQ(list.projects[1].last_used, 3000);
  // all counts every entry, and unassigned counts only z.
  EXPECT_EQ(list.all, 3);
  EXPECT_EQ(list.unassigned, 1);

  // A hand-made list pins the JSON field order independently of the store.
  const ProjectList fixed{{Project{2, "Alpha", "", 5, 0, std::nullopt, ""},
                           Project{1, "beta", "green", 6, 2, 3000, "p"}},
                          3,
                          1};
  EXPECT_EQ(json::write_compact(project_list_json(fixed)),
            R"({"projects":[{"id":2,"name":"Alpha","color":"","created_at":5,"entries":0,)"
            R"("last_used":null,"summary_prompt":""},{"id":1,"name":"beta","color":"green",)"
            R"("created_at":6,"entries":2,"last_used":3000,"summary_prompt":"p"}],"all":3,)"
            R"("unassigned":1})");
  EXPECT_EQ(json::write_compact(project_ref_json(ProjectRef{7, "A", "red"})),
            R"({"id":7,"name":"A","color":"red"})");
  // No project is written as a bare null.
  EXPECT_EQ(json::write_compact(project_ref_json(std::nullopt)), "null");
}

TEST_F(ProjectsTest, RemoveUnassignsEntriesAndDeletesOnlyItsSummaries) {
  const std::int64_t doomed = make("Doomed");
  const std::int64_t other = make("Other");
  for (int i = 0; i < 3; ++i) add(new_entry("d", doomed), local_ms(2024, 2, 1 + i));
  add(new_entry("o", other), local_ms(2024, 2, 1));
  add(new_entry("u"), local_ms(2024, 2, 1));
  // Two summaries belong to Doomed, one to Other and one to no project.
  for (auto [project, day] :
       std::initializer_list<std::pair<std::optional<std::int64_t>, const char*>>{
           {doomed, "2024-02-01"},
           {doomed, "2024-02-02"},
           {other, "2024-02-01"},
           {std::nullopt, "2024-02-01"}}) {
    ASSERT_TRUE(upsert_summary(store(), project, day, "s", "m", "p", "h"));
  }
  ASSERT_EQ(listed().unassigned, 1);

  ASSERT_TRUE(remove_project(store(), doomed));
  ProjectList list = listed();
  ASSERT_EQ(list.projects.size(), 1u);
  EXPECT_EQ(list.projects[0].id, other);
  // The one unassigned entry plus Doomed's three gives 4.
  EXPECT_EQ(list.unassigned, 4);
  // Only Doomed's two summaries go; the unassigned one is stored under project_key 0 and stays.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM summaries"), 2);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM summaries WHERE project_key = 0"), 1);
  auto exists = project_exists(store(), doomed);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  EXPECT_TRUE(*project_exists(store(), other));
  EXPECT_TRUE(remove_project(store(), doomed));  // already gone: no error

  // A new project never takes the id of a deleted one.
  EXPECT_GT(make("Doomed"), other);
}

// A failing statement inside the deletion leaves everything as it was.
TEST_F(ProjectsTest, RemoveIsAllOrNothing) {
  const std::int64_t p = make("P");
  add(new_entry("x", p), 1000);
  ASSERT_TRUE(upsert_summary(store(), p, "2024-01-01", "s", "m", "p", "h"));
  // The trigger makes the project delete itself fail with the message "no".
  exec("CREATE TRIGGER refuse BEFORE DELETE ON projects BEGIN SELECT RAISE(ABORT, 'no'); END;");
  auto removed = remove_project(store(), p);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().chain_text(), "no");
  // The entry keeps its project and the summary survives, so the unassigning and the summary
  // deletion were rolled back together with the failed delete.
  EXPECT_FALSE(store().lock().connection().in_transaction());
  EXPECT_EQ(query_int("SELECT project_id FROM entries"), p);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM summaries"), 1);
}

// Without a name, the project is called "P" followed by its id.
Project project(std::int64_t id, std::optional<std::int64_t> last_used, std::string name = "") {
  Project p;
  p.id = id;
  p.name = name.empty() ? "P" + std::to_string(id) : std::move(name);
  p.last_used = last_used;
  return p;
}

std::vector<std::int64_t> ids(const std::vector<Project>& projects) {
  std::vector<std::int64_t> out;
  for (const auto& p : projects) out.push_back(p.id);
  return out;
}

TEST(ProjectPicks, RecencyOrder) {
  // A (last at 1000), B (none), C (at 3000), D (none), listed in that order.
  const std::vector<Project> list{project(1, 1000), project(2, std::nullopt), project(3, 3000),
                                  project(4, std::nullopt)};
  using Ids = std::vector<std::int64_t>;
  // Used projects come first by latest use (3 at 3000, then 1 at 1000), then never-used ones in
  // list order (2, 4).
  EXPECT_EQ(ids(recent_projects(list, std::nullopt, 4)), (Ids{3, 1, 2, 4}));
  // The current project leads, and the rest follow by recency until the limit of 2.
  EXPECT_EQ(ids(recent_projects(list, 2, 2)), (Ids{2, 3}));
  EXPECT_EQ(ids(recent_projects(list, 99, 3)), (Ids{3, 1, 2}));  // unlisted current: ignored
  // A limit of 0 gives no projects.
  EXPECT_EQ(ids(recent_projects(list, 1, 0)), Ids{});
}

TEST(ProjectPicks, TrayMenu) {
  // An empty project list gives no menu at all.
  EXPECT_EQ(project_menu_items({}, std::nullopt, 5), std::nullopt);

  std::vector<Project> six;
  // last_used is id × 100, so project 6 is the most recent.
  for (std::int64_t i = 1; i <= 6; ++i) six.push_back(project(i, i * 100));
  six[1].name = std::string(41, 'n');
  // Project 2 gets a 41-character name and no use, which puts it behind all used projects.
  six[1].last_used = std::nullopt;

  // Five of the six fit: 6, 5, 4, 3 and 1 by recency, so more is set.
  auto menu = project_menu_items(six, std::nullopt, 5);
  ASSERT_TRUE(menu);
  EXPECT_TRUE(menu->more);
  EXPECT_EQ(menu->selected, std::nullopt);
  ASSERT_EQ(menu->items.size(), 5u);
  EXPECT_EQ(menu->items[0], (std::pair<std::int64_t, std::string>{6, "P6"}));
  EXPECT_EQ(menu->items[4].first, 1);

  // Selected and in the menu: it keeps its place by recency.
  auto with_two = project_menu_items(six, 2, 5);
  ASSERT_TRUE(with_two);
  EXPECT_EQ(with_two->selected, 2);
  // The 41-character name is cut to 39 characters, with the suffix appended.
  EXPECT_EQ(with_two->items.back(),
            (std::pair<std::int64_t, std::string>{2, std::string(39, 'n') + "\xE2\x80\xA6"}));
  EXPECT_EQ(with_two->items.size(), 5u);
  // Selected but not among the items.
  auto small = project_menu_items(six, 2, 0);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->selected, std::nullopt);
  EXPECT_TRUE(small->more);

  // One project fits within the limit, so more is false, and a "&" in the name is doubled in the
  // item text.
  auto few = project_menu_items(std::vector<Project>{project(1, 5, "R&D")}, 1, 5);
  ASSERT_TRUE(few);
  EXPECT_FALSE(few->more);
  EXPECT_EQ(few->items[0].second, "R&&D");
}

}  // namespace
}  // namespace mirvel::test
