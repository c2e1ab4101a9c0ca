// Usage rows and the dashboard's statistics over a seeded store with known totals.
#include <future>

#include "core/store/dashboard.h"
#include "core/store/projects.h"
#include "core/store/usage.h"
#include "store_fixture.h"

namespace mirvel::test {
namespace {

// usage records a row of the given kind, cost and time with every other field fixed and no entry,
// returning its id, or 0 after a failed expectation. board returns an empty Dashboard on error, so
// the test goes on checking.
class DashboardTest : public StoreTest {
 protected:
  std::int64_t usage(UsageKind kind, std::int64_t cost, std::int64_t created_at) {
    auto id = record_usage(store(), UsageRow{kind, "openai", "m", 0, 0, 0, cost, std::nullopt},
                           created_at);
    EXPECT_TRUE(id) << id.error().chain_text();
    return id ? *id : 0;
  }
  Dashboard board(const char* from, const char* to) {
    auto d = dashboard(store(), from, to);
    EXPECT_TRUE(d) << d.error().chain_text();
    return d ? *d : Dashboard{};
  }
};

// The day column is the local date of created_at: the last millisecond of the 16th stays on the
// 16th, and one millisecond later falls on the 17th.
TEST_F(DashboardTest, UsageRows) {
  // The day is the local date of the instant, to the millisecond.
  const std::int64_t last_ms = local_ms(2024, 3, 16, 23, 59, 59) + 999;
  const std::int64_t a = usage(UsageKind::Stt, 1, last_ms);
  const std::int64_t b = usage(UsageKind::Cleanup, 1, last_ms + 1);
  EXPECT_EQ(query_text("SELECT day FROM usage WHERE id = " + std::to_string(a)), "2024-03-16");
  EXPECT_EQ(query_text("SELECT day FROM usage WHERE id = " + std::to_string(b)), "2024-03-17");

  // Empty provider and model are stored as empty strings, estimated as 0 and entry_id as NULL.
  auto bare = record_usage(store(), UsageRow{UsageKind::Suggestion, "", "", 0, 0, 0, 0, {}}, 1);
  ASSERT_TRUE(bare);
  EXPECT_EQ(query_text("SELECT kind || '|' || provider || '|' || model || '|' || estimated || "
                       "'|' || (entry_id IS NULL) FROM usage WHERE id = " +
                       std::to_string(*bare)),
            "suggestion|||0|1");

  // The missing id 999 is skipped, so only a and b are linked; an empty id list succeeds and links
  // nothing.
  ASSERT_TRUE(link_usage_to_entry(store(), std::vector<std::int64_t>{a, b, 999}, 42));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM usage WHERE entry_id = 42"), 2);
  ASSERT_TRUE(link_usage_to_entry(store(), std::vector<std::int64_t>{}, 43));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM usage WHERE entry_id = 43"), 0);
}

// record_priced_usage takes created_at from the store clock and prices the record. The built-in
// whisper-1 price gives 360000 micros for 3,600,000 ms, an override of Price::audio(1.0) gives
// 1000000 for the same hour, and a record with no provider stores an empty provider at cost 0,
// keeping the -5 duration as given.
TEST_F(DashboardTest, PricedUsage) {
  store().set_clock([] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1710000000000));
  });
  UsageRecord stt{UsageKind::Stt, Provider::OpenAI, "whisper-1", 3600000, std::nullopt};
  auto built_in = record_priced_usage(store(), {}, stt);
  ASSERT_TRUE(built_in);
  const PriceOverrides overrides{{"whisper-1", PriceOverride{Price::audio(1.0), "2024-01-01"}}};
  auto overridden = record_priced_usage(store(), overrides, stt);
  ASSERT_TRUE(overridden);
  UsageRecord chat{UsageKind::Summary, std::nullopt, "local-model", -5, TokenCounts{10, 20}};
  auto local = record_priced_usage(store(), {}, chat);
  ASSERT_TRUE(local);

  auto row = [&](std::int64_t id) {
    return query_text(
        "SELECT created_at || '|' || kind || '|' || provider || '|' || model || '|' || audio_ms "
        "|| '|' || input_tokens || '|' || output_tokens || '|' || cost_micros FROM usage WHERE "
        "id = " +
        std::to_string(id));
  };
  EXPECT_EQ(row(*built_in), "1710000000000|stt|openai|whisper-1|3600000|0|0|360000");
  EXPECT_EQ(row(*overridden), "1710000000000|stt|openai|whisper-1|3600000|0|0|1000000");
  EXPECT_EQ(row(*local), "1710000000000|summary||local-model|-5|10|20|0");

  // A clock before 1970 writes nothing.
  store().set_clock(
      [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)); });
  // A clock before 1970 makes both usage and project writes fail, and the row count stays at 3.
  EXPECT_FALSE(record_priced_usage(store(), {}, stt));
  EXPECT_FALSE(create_project(store(), "late", ""));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM usage"), 3);
}

// In range: the 10th has two entries (3+1 words, 60000+30000 ms), the 12th one (2 words, 90000),
// and the 16th at 23:59:59 one (4 words, 10000), giving {4, 10, 190000}. The previous range holds
// "prev one" and "prev": {2, 3, 30000}. The 17th and 2nd fall outside both.
TEST_F(DashboardTest, SeededTotals) {
  auto p1 = create_project(store(), "One", "");
  auto p2 = create_project(store(), "Two", "");
  ASSERT_TRUE(p1 && p2);
  // The range 2024-03-10 .. 2024-03-16; the previous one 2024-03-03 .. 2024-03-09.
  const std::int64_t e1 =
      add(new_entry("one two three", *p1, "Editor", 60000), local_ms(2024, 3, 10, 9, 15));
  add(new_entry("four", *p1, "Editor", 30000), local_ms(2024, 3, 10, 9, 45));
  add(new_entry("a b", *p2, "Browser", 90000), local_ms(2024, 3, 12, 14, 5));
  add(new_entry("x y z w", std::nullopt, "", 10000), local_ms(2024, 3, 16, 23, 59, 59));
  add(new_entry("after", std::nullopt, "Late", 5000), local_ms(2024, 3, 17, 0, 0, 1));
  add(new_entry("prev one", std::nullopt, "Editor", 20000), local_ms(2024, 3, 3, 8));
  add(new_entry("prev", std::nullopt, "Editor", 10000), local_ms(2024, 3, 9, 23, 30));
  add(new_entry("before previous", std::nullopt, "Editor", 7000), local_ms(2024, 3, 2, 8));

  usage(UsageKind::Stt, 100, local_ms(2024, 3, 10, 9));
  usage(UsageKind::Cleanup, 20, local_ms(2024, 3, 10, 9));
  usage(UsageKind::Summary, 5, local_ms(2024, 3, 10, 9));
  usage(UsageKind::Suggestion, 7, local_ms(2024, 3, 10, 9));
  usage(UsageKind::Stt, 0, local_ms(2024, 3, 12, 9));  // a day whose costs sum to 0
  usage(UsageKind::Stt, 50, local_ms(2024, 3, 16, 23, 59, 59) + 999);
  usage(UsageKind::Stt, 1000, local_ms(2024, 3, 17, 0));

  Dashboard d = board("2024-03-10", "2024-03-16");
  EXPECT_EQ(d.from, "2024-03-10");
  EXPECT_EQ(d.to, "2024-03-16");
  EXPECT_EQ(d.totals, (Totals{4, 10, 190000}));
  EXPECT_EQ(d.previous, (Totals{2, 3, 30000}));
  // Days without entries are left out, so the 11th and 13th to 15th do not appear.
  EXPECT_EQ(d.days, (std::vector<DayTotals>{{"2024-03-10", 2, 4, 90000},
                                            {"2024-03-12", 1, 2, 90000},
                                            {"2024-03-16", 1, 4, 10000}}));
  // Equal time: more dictations first.
  EXPECT_EQ(d.projects, (std::vector<ProjectTotals>{
                            {*p1, 2, 4, 90000}, {*p2, 1, 2, 90000}, {std::nullopt, 1, 4, 10000}}));
  // An entry with no application is grouped under "" and is not the "other" row.
  EXPECT_EQ(d.apps, (std::vector<AppTotals>{{"Editor", false, 2, 4, 90000},
                                            {"Browser", false, 1, 2, 90000},
                                            {"", false, 1, 4, 10000}}));
  // Dictated time is bucketed by local hour: 9:15 and 9:45 give 90000 at hour 9, 14:05 gives hour
  // 14 and 23:59 gives hour 23.
  std::array<std::int64_t, 24> hours{};
  hours[9] = 90000;
  hours[14] = 90000;
  hours[23] = 10000;
  EXPECT_EQ(d.hours, hours);
  // Transcription 100+0+50 = 150 (the 1000 on the 17th falls outside), cleanup 20, summary 5 plus
  // suggestion 7 = 12, total 182. By day: the 10th sums 132, the 12th sums 0 and is left out, the
  // 16th is 50.
  EXPECT_EQ(d.cost, (CostSplit{150, 20, 12, 182}));
  EXPECT_EQ(d.cost_days, (std::vector<DayCost>{{"2024-03-10", 132}, {"2024-03-16", 50}}));
  EXPECT_FALSE(d.cost_partial);

  // One estimated row anywhere in the range marks the costs as partial; outside it, not.
  exec("UPDATE usage SET estimated = 1 WHERE day = '2024-03-17'");
  EXPECT_FALSE(board("2024-03-10", "2024-03-16").cost_partial);
  exec("UPDATE usage SET estimated = 1 WHERE day = '2024-03-12'");
  EXPECT_TRUE(board("2024-03-10", "2024-03-16").cost_partial);

  // A single day: the previous range is the day before, across a leap day.
  add(new_entry("leap", std::nullopt, "", 1), local_ms(2024, 2, 29, 12));
  add(new_entry("not leap", std::nullopt, "", 1), local_ms(2024, 2, 28, 12));
  EXPECT_EQ(board("2024-03-01", "2024-03-01").previous, (Totals{1, 1, 1}));

  // The per-day counts of a search in one project; the filter's own day is ignored.
  ASSERT_TRUE(update_entry_text(store(), e1, "Weekly MEETING notes"));
  add(new_entry("meeting elsewhere", *p2, "", 1), local_ms(2024, 3, 11));
  add(new_entry("the meeting again", *p1, "", 1), local_ms(2024, 3, 13));
  auto totals = day_totals(store(), Filter{"meeting", Scope::project(*p1), "2024-03-13"},
                           "2024-03-01", "2024-03-31");
  ASSERT_TRUE(totals);
  EXPECT_EQ(*totals,
            (std::vector<DayTotals>{{"2024-03-10", 1, 3, 60000}, {"2024-03-13", 1, 3, 1}}));
  EXPECT_EQ(json::write_compact(day_totals_list_json(*totals)),
            R"([{"day":"2024-03-10","entries":1,"words":3,"duration_ms":60000},)"
            R"({"day":"2024-03-13","entries":1,"words":3,"duration_ms":1}])");
  // A reversed range makes day_totals return an empty list rather than an error, unlike dashboard.
  auto reversed = day_totals(store(), Filter{}, "2024-03-31", "2024-03-01");
  ASSERT_TRUE(reversed);
  EXPECT_TRUE(reversed->empty());
}

// Durations fall from 10000 to 2000 ms; the top eight keep their names, and the ninth (app8, 2000)
// becomes a row with empty app and other set.
TEST_F(DashboardTest, AppsBeyondTheEighthAndTies) {
  // Nine applications with falling dictated time; the ninth goes into "other".
  for (int i = 0; i < 9; ++i) {
    add(new_entry("w", std::nullopt, "app" + std::to_string(i), 1000 * (10 - i)),
        local_ms(2024, 5, 1, 10));
  }
  Dashboard nine = board("2024-05-01", "2024-05-01");
  ASSERT_EQ(nine.apps.size(), 9u);
  EXPECT_EQ(nine.apps[7], (AppTotals{"app7", false, 1, 1, 3000}));
  EXPECT_EQ(nine.apps[8], (AppTotals{"", true, 1, 1, 2000}));

  // With only eight applications left, no "other" row is added.
  exec("DELETE FROM entries WHERE app = 'app8'");
  Dashboard eight = board("2024-05-01", "2024-05-01");
  ASSERT_EQ(eight.apps.size(), 8u);
  EXPECT_FALSE(eight.apps.back().other);

  // Projects with equal time and count: no project first, then by id.
  auto a = create_project(store(), "A", "");
  auto b = create_project(store(), "B", "");
  ASSERT_TRUE(a && b);
  // Projects are inserted b before a, so the expected order shows insertion order does not decide
  // ties.
  for (auto project : {*b, *a}) add(new_entry("w", project, "", 500), local_ms(2024, 6, 1));
  add(new_entry("w", std::nullopt, "", 500), local_ms(2024, 6, 1));
  Dashboard tied = board("2024-06-01", "2024-06-01");
  EXPECT_EQ(tied.projects, (std::vector<ProjectTotals>{
                               {std::nullopt, 1, 1, 500}, {*a, 1, 1, 500}, {*b, 1, 1, 500}}));
}

// With no rows, every total is zero, every list is empty and hours still holds 24 zeros.
TEST_F(DashboardTest, EmptyStore) {
  Dashboard d = board("2024-01-01", "2024-12-31");
  EXPECT_EQ(json::write_compact(dashboard_json(d)),
            R"({"from":"2024-01-01","to":"2024-12-31",)"
            R"("totals":{"entries":0,"words":0,"duration_ms":0},)"
            R"("previous":{"entries":0,"words":0,"duration_ms":0},"days":[],"projects":[],)"
            R"("apps":[],"hours":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
            R"("cost":{"transcription":0,"cleanup":0,"summaries":0,"total":0},"cost_days":[],)"
            R"("cost_partial":false})");
}

TEST_F(DashboardTest, RangeErrors) {
  {
    // A reversed range is refused before the store is locked. (The future is declared
    // first so that a call that did wait for the lock is released before it is joined.)
    std::future<Result<Dashboard>> refused;
    // The test holds the store lock, so a dashboard call that waited for it would block; finishing
    // within ten seconds shows the reversed range is refused first.
    auto held = store().lock();
    refused = std::async(std::launch::async,
                         [&] { return dashboard(store(), "2024-03-16", "2024-03-10"); });
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto result = refused.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(key_of(result.error()), "err.range");
  }
  // Month 13, a non-date word and an empty date are all refused with err.range.
  for (auto [from, to] : {std::pair{"2024-13-01", "2024-13-05"}, std::pair{"2024-03-01", "someday"},
                          std::pair{"", "2024-01-01"}}) {
    auto result = dashboard(store(), from, to);
    ASSERT_FALSE(result) << from << " " << to;
    EXPECT_EQ(key_of(result.error()), "err.range") << from << " " << to;
  }
}

}  // namespace
}  // namespace mirvel::test
