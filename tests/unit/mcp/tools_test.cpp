// The history tools on a seeded store: the argument readers, list_projects, list_days and
// both modes of get_transcripts, with local days in a pinned time zone.
#include "core/mcp/tools.h"

#include <set>

#include <gtest/gtest.h>

#include "core/store/projects.h"
#include "seeded_store.h"

namespace mirvel {
namespace {

using nlohmann::json;

// The fixture adds fails_with to the helpers used unqualified below (store, project, add, args,
// athens_ms, begin, commit), which come from the SeededStore base or its header.
class ToolsTest : public test::SeededStore {
 protected:
  // Turning a result into its error text lets EXPECT_EQ compare messages directly. A success
  // becomes "(succeeded)", which matches no expected message, so an unexpected success fails as a
  // readable mismatch.
  std::string fails_with(const Result<json>& result) {
    return result ? "(succeeded)" : result.error().chain_text();
  }
};

// Shared by the project-argument rejections in ProjectArgument, SummaryArgumentRules and ListDays,
// so all three tools must word a malformed project the same way.
constexpr const char* kProjectMessage =
    "`project` must be a project id from list_projects, or \"unassigned\".";

// Three projects are created so that Gamma gets id 3, and the assert pins that ids start at 1 and
// count up. Absent, null, empty and blank all mean every project. An id is accepted as a JSON
// integer, or as a string with surrounding whitespace and a leading plus. "unassigned" is matched
// trimmed and in any case. Floats are rejected, even 3.0.
TEST_F(ToolsTest, ProjectArgument) {
  project("Alpha");
  project("Beta");
  const std::int64_t three = project("Gamma");
  ASSERT_EQ(three, 3);
  struct Case {
    const char* arguments;
    std::optional<Scope> scope;  // none: fails with `message`
    const char* message;
  };
  // The two big numbers bracket the int64 range. 9223372036854775808 is one past the maximum and
  // 18446744073709551615 is the uint64 maximum, so both fail as malformed. -9223372036854775808 is
  // the minimum, so it parses and only then fails the existence check with the id-specific
  // message, like 99.
  const Case cases[] = {
      {R"({})", Scope::all(), nullptr},
      {R"({"project":null})", Scope::all(), nullptr},
      {R"({"project":""})", Scope::all(), nullptr},
      {R"({"project":"  "})", Scope::all(), nullptr},
      {R"({"project":3})", Scope::project(3), nullptr},
      {R"({"project":"3"})", Scope::project(3), nullptr},
      {R"({"project":" 3 "})", Scope::project(3), nullptr},
      {"{\"project\":\"\xC2\xA0+3\\n\"}", Scope::project(3), nullptr},
      {R"({"project":"unassigned"})", Scope::unassigned(), nullptr},
      {R"({"project":" UnAssigned\t"})", Scope::unassigned(), nullptr},
      {R"({"project":3.0})", std::nullopt, kProjectMessage},
      {R"({"project":3e0})", std::nullopt, kProjectMessage},
      {R"({"project":"3.5"})", std::nullopt, kProjectMessage},
      {R"({"project":"Gamma"})", std::nullopt, kProjectMessage},
      {R"({"project":"+"})", std::nullopt, kProjectMessage},
      {R"({"project":"3 4"})", std::nullopt, kProjectMessage},
      {R"({"project":"9223372036854775808"})", std::nullopt, kProjectMessage},
      {R"({"project":18446744073709551615})", std::nullopt, kProjectMessage},
      {R"({"project":true})", std::nullopt, kProjectMessage},
      {R"({"project":[3]})", std::nullopt, kProjectMessage},
      {R"({"project":{"id":3}})", std::nullopt, kProjectMessage},
      {R"({"project":"unassigned!"})", std::nullopt, kProjectMessage},
      {R"({"project":99})", std::nullopt,
       "There is no project with id 99. Call list_projects for the ids."},
      {R"({"project":"-9223372036854775808"})", std::nullopt,
       "There is no project with id -9223372036854775808. Call list_projects for the ids."},
  };
  // ASSERT stops at the first failing case. Streaming the arguments makes the failure name which
  // case it was.
  for (const Case& c : cases) {
    // The store is passed because a well-formed id must also exist. That is why 99 fails
    // differently from "Gamma".
    auto scope = parse_project_arg(args(c.arguments), *store);
    if (c.scope) {
      ASSERT_TRUE(scope) << c.arguments << ": " << scope.error().chain_text();
      EXPECT_EQ(*scope, *c.scope) << c.arguments;
    } else {
      ASSERT_FALSE(scope) << c.arguments;
      EXPECT_EQ(scope.error().chain_text(), c.message) << c.arguments;
    }
  }
}

// Only the YYYY-MM-DD shape is checked, so "2025-13-45" passes unchanged. Surrounding whitespace
// is trimmed. Absent or null succeeds with no day, while an empty string fails, unlike the project
// argument, where empty means all. The full-width case shows the digits must be ASCII.
TEST_F(ToolsTest, DayArgument) {
  struct Case {
    const char* arguments;
    std::optional<std::string> day;
    bool ok;
  };
  const Case cases[] = {
      {R"({})", std::nullopt, true},
      {R"({"day":null})", std::nullopt, true},
      {R"({"day":"2025-03-07"})", "2025-03-07", true},
      {R"({"day":" 2025-03-07\n"})", "2025-03-07", true},
      {R"({"day":"2025-13-45"})", "2025-13-45", true},
      {R"({"day":"2025-3-7"})", std::nullopt, false},
      {R"({"day":"07-03-2025"})", std::nullopt, false},
      {R"({"day":"2025-03-07T10"})", std::nullopt, false},
      {R"({"day":"2025/03/07"})", std::nullopt, false},
      {R"({"day":20250307})", std::nullopt, false},
      {R"({"day":""})", std::nullopt, false},
      {"{\"day\":\"\xEF\xBC\x92\x30\x32\x35-03-07\"}", std::nullopt, false},  // full-width 2
  };
  for (const Case& c : cases) {
    // The field name is passed in, so one reader serves day, from and to, and its error message
    // names the field given.
    auto day = parse_day_arg(args(c.arguments), "day");
    if (c.ok) {
      ASSERT_TRUE(day) << c.arguments;
      EXPECT_EQ(*day, c.day) << c.arguments;
    } else {
      ASSERT_FALSE(day) << c.arguments;
      EXPECT_EQ(day.error().chain_text(), "`day` must be a date as YYYY-MM-DD.");
    }
  }
  // A non-string under another field name still yields the same message, with that name in
  // backticks.
  auto to = parse_day_arg(args(R"({"to":5})"), "to");
  ASSERT_FALSE(to);
  EXPECT_EQ(to.error().chain_text(), "`to` must be a date as YYYY-MM-DD.");
}

// For summaries, project is mandatory: absent, null and blank all give the "required" message
// rather than meaning all projects. The project is checked before the day, so "Work" with a bad
// day reports only the project error. The day is then mandatory and trimmed.
TEST_F(ToolsTest, SummaryArgumentRules) {
  const std::int64_t work = project("Work");
  auto check = [&](const char* arguments) {
    auto parsed = parse_summary_args(args(arguments), *store);
    return parsed ? std::string("ok") : parsed.error().chain_text();
  };
  const std::string required =
      "`project` is required: a project id from list_projects, or \"unassigned\".";
  EXPECT_EQ(check(R"({"day":"2025-01-01"})"), required);
  EXPECT_EQ(check(R"({"project":null,"day":"2025-01-01"})"), required);
  EXPECT_EQ(check(R"({"project":" ","day":"2025-01-01"})"), required);
  EXPECT_EQ(check(R"({"project":"Work","day":"x"})"), kProjectMessage);
  EXPECT_EQ(check(R"({"project":"unassigned"})"), "`day` is required, as YYYY-MM-DD.");
  EXPECT_EQ(check(R"({"project":"unassigned","day":"1.1.2025"})"),
            "`day` must be a date as YYYY-MM-DD.");
  // The request is built from the id project() returned rather than a literal, so it does not
  // depend on id numbering.
  auto parsed = parse_summary_args(
      args(("{\"project\":" + std::to_string(work) + ",\"day\":\" 2025-01-01\"}").c_str()), *store);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scope, Scope::project(work));
  EXPECT_EQ(parsed->day, "2025-01-01");
}

// Empty is created after work but listed first, so the list is not in id order. all_dictations
// counts unassigned entries too: 2 + 1 = 3. last_dictation is local time cut to minutes, so
// 23:59:59 shows as "23:59". A project with no dictations has null there.
TEST_F(ToolsTest, ListProjects) {
  const std::int64_t work = project("work");
  const std::int64_t empty = project("Empty");
  ASSERT_TRUE(set_summary_prompt(*store, work, "Bullet points please."));
  add("one", athens_ms("2025-02-01", 9, 5), work);
  add("two", athens_ms("2025-02-03", 23, 59, 59), work);
  add("three", athens_ms("2025-02-02", 8), std::nullopt);
  auto result = mcp_list_projects(*store);
  ASSERT_TRUE(result) << result.error().chain_text();
  // Comparing the whole indented dump pins every key and value. The keys appear sorted because
  // nlohmann::json objects keep their keys in order.
  EXPECT_EQ(result->dump(2),
            "{\n"
            "  \"all_dictations\": 3,\n"
            "  \"projects\": [\n"
            "    {\n"
            "      \"dictations\": 0,\n"
            "      \"has_own_summary_prompt\": false,\n"
            "      \"id\": " +
                std::to_string(empty) +
                ",\n"
                "      \"last_dictation\": null,\n"
                "      \"name\": \"Empty\"\n"
                "    },\n"
                "    {\n"
                "      \"dictations\": 2,\n"
                "      \"has_own_summary_prompt\": true,\n"
                "      \"id\": " +
                std::to_string(work) +
                ",\n"
                "      \"last_dictation\": \"2025-02-03 23:59\",\n"
                "      \"name\": \"work\"\n"
                "    }\n"
                "  ],\n"
                "  \"unassigned_dictations\": 1\n"
                "}");
}

// With no range given, the days run from 30 days ago through today, oldest first. The entry 31
// days back and the one 60 days back fall outside. Words are summed per day, so today has 3 + 2 =
// 5. Spoken milliseconds are summed before being cut to whole seconds: 2500 gives 2, while 999 +
// 1000 gives 1.
TEST_F(ToolsTest, ListDays) {
  const std::int64_t work = project("Work");
  // On failure the EXPECT records the error, and the empty fallback then makes the later
  // comparisons fail rather than crash.
  auto local_day = [&](std::int64_t offset) {
    auto day = local_date_with_modifier(*store, offset);
    EXPECT_TRUE(day);
    return day.value_or("");
  };
  auto noon = [&](const std::string& day) {
    // 10:00 UTC is the same local day in Athens in winter and in summer.
    return athens_ms(day, 12);
  };
  const std::string today = local_day(0);
  const std::string month_ago = local_day(-30);
  const std::string older = local_day(-31);
  const std::string sixty = local_day(-60);
  add("today one two", noon(today), work, "a", 999);
  add("today three", noon(today) + 1000, std::nullopt, "a", 1000);
  add("month ago", noon(month_ago), work, "a", 2500);
  add("too old", noon(older), work);
  add("sixty", noon(sixty), std::nullopt, "a", 4000);

  auto result = list_days(*store, args("{}"));
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ((*result)["from"], month_ago);
  EXPECT_EQ((*result)["to"], today);
  ASSERT_EQ((*result)["days"].size(), 2u);
  EXPECT_EQ((*result)["days"][0],
            json({{"day", month_ago}, {"dictations", 1}, {"words", 2}, {"seconds_spoken", 2}}));
  // 999 + 1000 ms is one whole second.
  EXPECT_EQ((*result)["days"][1],
            json({{"day", today}, {"dictations", 2}, {"words", 5}, {"seconds_spoken", 1}}));

  // With the Work filter, both days remain, because the month-ago entry is Work. Today drops to
  // one dictation, because its second entry is unassigned.
  result = list_days(*store, args(("{\"project\":" + std::to_string(work) + "}").c_str()));
  ASSERT_TRUE(result);
  ASSERT_EQ((*result)["days"].size(), 2u);
  EXPECT_EQ((*result)["days"][1]["dictations"], 1);

  // Only `to`, 60 days ago: the range is that one day.
  result = list_days(*store, args(("{\"to\":\"" + sixty + "\"}").c_str()));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["from"], sixty);
  EXPECT_EQ((*result)["days"].size(), 1u);
  // `from` after `to`: nothing, both echoed.
  result = list_days(*store, args(R"({"from":"2025-02-02","to":"2025-02-01"})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"days":[],"from":"2025-02-02","to":"2025-02-01"})");

  // A malformed `from` is reported with its own field name.
  EXPECT_EQ(fails_with(list_days(*store, args(R"({"from":"yesterday"})"))),
            "`from` must be a date as YYYY-MM-DD.");
  // When both project and `to` are bad, the project message wins, so the project is checked first.
  EXPECT_EQ(fails_with(list_days(*store, args(R"({"project":"x","to":"bad"})"))), kProjectMessage);
}

// Within a day, items run oldest first, so b at 00:30 precedes a at 09:07 although a was added
// first. Each item carries the local day and HH:MM time, the project name (null when unassigned)
// and the app as given, even empty. Non-ASCII text and quotes must survive the dump.
TEST_F(ToolsTest, TranscriptItems) {
  const std::int64_t work = project("Work");
  const std::int64_t a = add("Καλημέρα \"κόσμε\"", athens_ms("2025-02-10", 9, 7), work, "firefox");
  const std::int64_t b = add("unfiled", athens_ms("2025-02-10", 0, 30), std::nullopt, "");
  auto result = get_transcripts(*store, args(R"({"day":"2025-02-10"})"));
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ(result->dump(),
            R"({"day":"2025-02-10","dictations":[)"
            R"({"app":"","day":"2025-02-10","id":)" +
                std::to_string(b) +
                R"(,"project":null,"text":"unfiled","time":"00:30"},)"
                R"({"app":"firefox","day":"2025-02-10","id":)" +
                std::to_string(a) +
                R"(,"project":"Work","text":"Καλημέρα \"κόσμε\"","time":"09:07"}],"total":2})");
  // A project missing from the names shows as null.
  Entry orphan;
  // A default Entry pointed at an id absent from the names map exercises transcript_item on its
  // own, without the store.
  orphan.project_id = 12345;
  EXPECT_TRUE(transcript_item(orphan, ProjectNames{{1, "x"}})["project"].is_null());
}

// 1200 entries one second apart on one day exceed the 1000-item cap. The newest 1000 are kept, so
// entries 200 through 1199 are listed oldest first. total still reports 1200 and a note explains
// the cut. begin and commit bracket the bulk inserts.
TEST_F(ToolsTest, ADayListsItsNewest1000OldestFirst) {
  const std::int64_t base = athens_ms("2025-02-10", 1);
  begin();
  for (int i = 0; i < 1200; ++i) add("busy " + std::to_string(i), base + i * 1000);
  // Exactly 1000 entries on the next day hit the cap without exceeding it, and the lone entry on
  // the 12th checks the day boundary.
  for (int i = 0; i < 1000; ++i) add("full " + std::to_string(i), athens_ms("2025-02-11", 1) + i);
  add("other day", athens_ms("2025-02-12", 1));
  commit();

  auto result = get_transcripts(*store, args(R"({"day":"2025-02-10"})"));
  ASSERT_TRUE(result) << result.error().chain_text();
  EXPECT_EQ((*result)["total"], 1200);
  EXPECT_EQ((*result)["note"], "Only the newest 1000 dictations of this day are included.");
  const json& items = (*result)["dictations"];
  ASSERT_EQ(items.size(), 1000u);
  EXPECT_EQ(items.front()["text"], "busy 200");
  EXPECT_EQ(items.back()["text"], "busy 1199");

  result = get_transcripts(*store, args(R"({"day":"2025-02-11"})"));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["total"], 1000);
  EXPECT_EQ((*result)["dictations"].size(), 1000u);
  EXPECT_FALSE(result->contains("note"));
  EXPECT_EQ((*result)["dictations"][0]["text"], "full 0");

  // With a query the total counts only the matches.
  result = get_transcripts(*store, args(R"({"day":"2025-02-10","query":"busy 1199"})"));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["total"], 1);

  // An empty day still answers successfully, with no note and no next_cursor key. Day mode never
  // shows next_cursor, unlike the paged answers below.
  result = get_transcripts(*store, args(R"({"day":"2025-02-09"})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"day":"2025-02-09","dictations":[],"total":0})");
}

// Without a day, the answer pages newest first, so entry 229 leads. The limit defaults to 50 and
// is clamped to the range 1 to 200: 0 and -7 give 1, and 500 gives 200. A fraction, a string, null
// or a value past int64 falls back to 50. total stays 230 on every page.
TEST_F(ToolsTest, PageSizes) {
  begin();
  for (int i = 0; i < 230; ++i) add("entry " + std::to_string(i), athens_ms("2025-01-05", 1) + i);
  commit();
  const std::pair<const char*, std::size_t> cases[] = {
      {R"({})", 50},
      {R"({"limit":0})", 1},
      {R"({"limit":-7})", 1},
      {R"({"limit":3})", 3},
      {R"({"limit":500})", 200},
      {R"({"limit":7.5})", 50},
      {R"({"limit":"10"})", 50},
      {R"({"limit":null})", 50},
      {R"({"limit":18446744073709551615})", 50},
  };
  for (const auto& [arguments, size] : cases) {
    auto result = get_transcripts(*store, args(arguments));
    ASSERT_TRUE(result) << arguments;
    EXPECT_EQ((*result)["dictations"].size(), size) << arguments;
    EXPECT_EQ((*result)["total"], 230) << arguments;
    EXPECT_EQ((*result)["dictations"][0]["text"], "entry 229") << arguments;
  }
}

// Each round adds three entries, and only "alpha beta i" is both in Work and contains both query
// words, so total is 37. This also shows the query matches regardless of case and word order. At 5
// per page that takes ceil(37/5) = 8 pages, the last holding 2.
TEST_F(ToolsTest, FollowingTheCursorVisitsEachDictationOnce) {
  const std::int64_t work = project("Work");
  begin();
  std::set<std::int64_t> expected;
  for (int i = 0; i < 37; ++i) {
    // Pairs share their time, so the id breaks ties.
    expected.insert(
        add("alpha beta " + std::to_string(i), athens_ms("2025-01-20", 8) + i / 2, work));
    add("alpha only " + std::to_string(i), athens_ms("2025-01-20", 8) + i, work);
    add("beta alpha unassigned " + std::to_string(i), athens_ms("2025-01-21", 8) + i);
  }
  commit();
  const std::string base =
      "{\"project\":" + std::to_string(work) + ",\"query\":\"BETA alpha\",\"limit\":5";
  std::set<std::int64_t> seen;
  // Only the ids in `order` are compared below.
  std::vector<std::pair<std::int64_t, std::int64_t>> order;  // (time, id) as listed
  std::string cursor;
  int pages = 0;
  for (;;) {
    const std::string arguments =
        base + (cursor.empty() ? "" : ",\"cursor\":\"" + cursor + "\"") + "}";
    auto result = get_transcripts(*store, args(arguments));
    ASSERT_TRUE(result) << result.error().chain_text();
    EXPECT_EQ((*result)["total"], 37);
    ++pages;
    for (const json& item : (*result)["dictations"]) {
      EXPECT_TRUE(seen.insert(item["id"].get<std::int64_t>()).second) << "listed twice";
      order.emplace_back(0, item["id"].get<std::int64_t>());
    }
    // A null next_cursor marks the last page. The page bound stops a cursor that never ends from
    // looping forever.
    if ((*result)["next_cursor"].is_null()) break;
    cursor = (*result)["next_cursor"].get<std::string>();
    ASSERT_LT(pages, 20);
  }
  EXPECT_EQ(pages, 8);
  EXPECT_EQ(seen, expected);
  // Newest first: the later half of each tied pair (higher id) before the earlier.
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i].second, order[i - 1].second);
}

// A cursor is "<time ms>:<id>". Malformed text is rejected, including "1: 2", so no spaces are
// allowed inside. A non-string, empty or null cursor is ignored and yields the first page.
TEST_F(ToolsTest, CursorTexts) {
  add("x", athens_ms("2025-01-01", 9));
  add("y", athens_ms("2025-01-01", 10));
  const std::string message = "`cursor` must be the `next_cursor` of the previous page.";
  for (const char* bad : {"abc", "12", ":12", "1:2:3", "1:", "1: 2", "a:1", "+:1"}) {
    const std::string arguments = std::string("{\"cursor\":\"") + bad + "\"}";
    EXPECT_EQ(fails_with(get_transcripts(*store, args(arguments))), message) << bad;
  }
  for (const char* ignored : {R"({"cursor":5})", R"({"cursor":""})", R"({"cursor":null})"}) {
    auto result = get_transcripts(*store, args(ignored));
    ASSERT_TRUE(result) << ignored;
    EXPECT_EQ((*result)["dictations"].size(), 2u) << ignored;
  }
  // A cursor past everything gives an empty last page.
  auto result = get_transcripts(*store, args(R"({"cursor":"-1:0"})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"dictations":[],"next_cursor":null,"total":2})");
  // Limit 1 returns only the newest entry, y (id 2), and the cursor names that entry's time and
  // id, so the next page resumes after it.
  auto page = get_transcripts(*store, args(R"({"limit":1})"));
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["next_cursor"], std::to_string(athens_ms("2025-01-01", 10)) + ":2");
}

// Bytes that are not valid UTF-8 are stored and returned without an error. The replace handler in
// dump substitutes a replacement character for each bad byte: two in the text and one in the app
// name.
TEST_F(ToolsTest, TextThatIsNotUtf8NeverBreaksTheAnswer) {
  add("bad \xFF\xFE text", athens_ms("2025-01-01", 9), std::nullopt, "app\xC3");
  auto result = get_transcripts(*store, args("{}"));
  ASSERT_TRUE(result);
  const std::string text = result->dump(2, ' ', false, json::error_handler_t::replace);
  EXPECT_NE(text.find("bad \xEF\xBF\xBD\xEF\xBF\xBD text"), std::string::npos);
  EXPECT_NE(text.find("app\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace mirvel
