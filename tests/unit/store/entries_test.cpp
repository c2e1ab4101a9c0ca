// Writing, editing, deleting and moving dictations, and reading them back: search, scope,
// day, keyset paging and the entries of one day.
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "core/store/entry_list.h"
#include "core/store/projects.h"
#include "core/store/usage.h"
#include "store_fixture.h"

namespace mirvel::test {
namespace {

// Keeps the input order, so a whole expected ordering can be checked with a single EXPECT_EQ on
// the id list.
std::vector<std::int64_t> ids_of(const std::vector<Entry>& entries) {
  std::vector<std::int64_t> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

// Adds two helpers on top of the StoreTest store: page() reads one page, and matches() reads the
// ids a search query finds.
class EntriesTest : public StoreTest {
 protected:
  // A failed read records a non-fatal failure with the error chain and returns an empty EntryPage,
  // so the test can still report its later mismatches. limit defaults to 50.
  EntryPage page(const Filter& filter, std::optional<Cursor> cursor = std::nullopt,
                 std::int64_t limit = 50) {
    auto result = list_entries(store(), filter, cursor, limit);
    EXPECT_TRUE(result) << result.error().chain_text();
    return result ? *result : EntryPage{};
  }
  // Searches every scope with no day and returns only the first page of at most 50 ids, newest
  // first; every test that uses it stays well under that count.
  std::vector<std::int64_t> matches(const std::string& query) {
    return ids_of(page(Filter{query, Scope::all(), std::nullopt}).entries);
  }
};

// The extra 999 ms checks that created_at keeps milliseconds while time shows only hours and
// minutes, and the double space checks that it survives into search_text.
TEST_F(EntriesTest, InsertedEntryReadsBackWithDayTimeAndDerivedColumns) {
  // 00:30 in Athens is still the previous day in UTC.
  const std::int64_t created = local_ms(2024, 3, 10, 0, 30) + 999;
  NewEntry e = new_entry("Καλημέρα  ΚΟΣΜΕ", std::nullopt, "Editor", 4200);
  e.raw_text = "καλημερα κοσμε (raw)";
  e.inserted = false;
  const std::int64_t id = add(e, created);

  auto day = day_entries(store(), std::nullopt, "2024-03-10");
  ASSERT_TRUE(day) << day.error().chain_text();
  ASSERT_EQ(day->size(), 1u);
  // Field order: id, created_at, text, raw_text, app, window title, inserted, duration, model,
  // project, words, day, time. words is 2 even with the double space, and day and time follow the
  // local 00:30, not the UTC date.
  const Entry expected{
      id,     created, "Καλημέρα  ΚΟΣΜΕ", "καλημερα κοσμε (raw)", "Editor", "window",
      false,  4200,    "whisper-1",       std::nullopt,           2,        "2024-03-10",
      "00:30"};
  EXPECT_EQ((*day)[0], expected);
  // search_text is the text lower-cased with accents removed; the spacing is left exactly as
  // written.
  EXPECT_EQ(query_text("SELECT search_text FROM entries"), "καλημερα  κοσμε");

  const std::string at = std::to_string(created);
  // Keys appear in field order, a missing project is written as null, and next is the cursor as an
  // object with created_at first.
  const std::string expected_json =
      R"j({"entries":[{"id":1,"created_at":)j" + at +
      R"j(,"text":"Καλημέρα  ΚΟΣΜΕ","raw_text":"καλημερα κοσμε (raw)","app":"Editor",)j"
      R"j("window_title":"window","inserted":false,"duration_ms":4200,"model":"whisper-1",)j"
      R"j("project_id":null,"words":2,"day":"2024-03-10","time":"00:30"}],"total":1,)j"
      R"j("next":{"created_at":)j" +
      at + R"j(,"id":1}})j";
  EXPECT_EQ(json::write_compact(entry_page_json(EntryPage{*day, 1, Cursor{created, id}})),
            expected_json);
  // An empty page still writes all three keys: no entries, a total of 0 and a null next.
  EXPECT_EQ(json::write_compact(entry_page_json(EntryPage{})),
            R"({"entries":[],"total":0,"next":null})");
}

// Project 99 does not exist, so the foreign key check refuses the row and the SQLite message comes
// back unchanged as the error text.
TEST_F(EntriesTest, InsertIntoMissingProjectFailsAndStoresNothing) {
  auto id = insert_entry(store(), new_entry("x", 99), local_ms(2024, 1, 1));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().chain_text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM entries"), 0);
}

TEST_F(EntriesTest, EditRecomputesSearchAndWordsButKeepsRawTextAndDay) {
  // 23:59 local keeps the entry on 2024-03-10; the edit below must leave that day as it is.
  const std::int64_t id = add(new_entry("first draft"), local_ms(2024, 3, 10, 23, 59));
  ASSERT_TRUE(update_entry_text(store(), id, "  Crème BRÛLÉE for three  "));
  EXPECT_EQ(query_text("SELECT text FROM entries"), "  Crème BRÛLÉE for three  ");
  EXPECT_EQ(query_text("SELECT search_text FROM entries"), "  creme brulee for three  ");
  // Four words are counted in the new text; the leading and trailing spaces add none.
  EXPECT_EQ(query_int("SELECT words FROM entries"), 4);
  EXPECT_EQ(query_text("SELECT raw_text FROM entries"), "first draft");
  EXPECT_EQ(query_text("SELECT day FROM entries"), "2024-03-10");
  // Editing an id that does not exist is a silent no-op, not an error.
  EXPECT_TRUE(update_entry_text(store(), 999, "no such entry"));
  // The edited text can be found through its folded form at once.
  EXPECT_EQ(matches("brulee"), std::vector<std::int64_t>{id});
}

TEST_F(EntriesTest, RemoveDetachesUsageRows) {
  const std::int64_t keep = add(new_entry("keep"), local_ms(2024, 1, 1));
  const std::int64_t gone = add(new_entry("gone"), local_ms(2024, 1, 2));
  std::vector<std::int64_t> rows;
  // Two usage rows point at the entry to be removed and one at the entry that stays.
  for (std::int64_t entry : {gone, gone, keep}) {
    auto row =
        record_usage(store(), UsageRow{UsageKind::Stt, "openai", "whisper-1", 1, 0, 0, 5, entry},
                     local_ms(2024, 1, 2));
    ASSERT_TRUE(row);
    rows.push_back(*row);
  }
  ASSERT_TRUE(remove_entry(store(), gone));
  // Removing an id that does not exist also succeeds.
  ASSERT_TRUE(remove_entry(store(), 12345));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM entries"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM usage"), 3);
  // The usage rows outlive their entry; only their entry_id is cleared.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM usage WHERE entry_id IS NULL"), 2);
  // rows[2] was recorded for keep, so it must still point there.
  EXPECT_EQ(query_int("SELECT entry_id FROM usage WHERE id = " + std::to_string(rows[2])), keep);
}

TEST_F(EntriesTest, MoveEntries) {
  auto work = create_project(store(), "Work", "");
  ASSERT_TRUE(work);
  const std::int64_t a = add(new_entry("a"), local_ms(2024, 1, 1));
  const std::int64_t b = add(new_entry("b"), local_ms(2024, 1, 2));
  const std::int64_t c = add(new_entry("c"), local_ms(2024, 1, 3));
  // b is deleted first, so the move below gets one id that no longer exists and moves only a and
  // c, without an error.
  ASSERT_TRUE(remove_entry(store(), b));

  const std::vector<std::int64_t> ids{a, b, c};
  ASSERT_TRUE(move_entries(store(), ids, *work));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM entries WHERE project_id = " + std::to_string(*work)),
            2);

  // A project that is gone moves nothing.
  auto gone = move_entries(store(), std::vector<std::int64_t>{a}, *work + 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(key_of(gone.error()), "err.project_gone");
  // The failed move leaves no transaction open on the shared connection, and a stays in Work.
  EXPECT_FALSE(store().lock().connection().in_transaction());
  EXPECT_EQ(query_int("SELECT project_id FROM entries WHERE id = " + std::to_string(a)), *work);

  // std::nullopt as the target unassigns the entries; afterwards a is the only unassigned entry,
  // since c is still in Work.
  ASSERT_TRUE(move_entries(store(), std::vector<std::int64_t>{a}, std::nullopt));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM entries WHERE project_id IS NULL"), 1);
  // An empty id list is accepted and changes nothing.
  EXPECT_TRUE(move_entries(store(), std::vector<std::int64_t>{}, *work));
}

// Every word of the query must occur somewhere in the entry, in any order, folded like the text,
// while %, _ and backslash match only themselves.
TEST_F(EntriesTest, SearchMatchesEveryWordFoldedAndLiterally) {
  const std::int64_t greek = add(new_entry("Καλημέρα κόσμε, τι κάνεις;"), local_ms(2024, 1, 1));
  const std::int64_t upper = add(new_entry("ΟΔΟΣ ΑΘΗΝΑΣ"), local_ms(2024, 1, 2));
  const std::int64_t percent = add(new_entry("growth of 100% this year"), local_ms(2024, 1, 3));
  const std::int64_t underscore = add(new_entry("call snake_case here"), local_ms(2024, 1, 4));
  const std::int64_t backslash = add(new_entry(R"(path C:\temp now)"), local_ms(2024, 1, 5));
  const std::int64_t french = add(new_entry("Crème brûlée recipe"), local_ms(2024, 1, 6));
  const std::int64_t plain = add(new_entry("snakeXcase 1000 tempo"), local_ms(2024, 1, 7));

  using Ids = std::vector<std::int64_t>;
  // Expected ids are newest first. A query of only blanks has no words, so it matches all seven
  // entries, from plain (added last) down to greek.
  const std::pair<const char*, Ids> cases[] = {
      {"ΚΑΛΗΜΕΡΑ", {greek}},
      {"καλημερα ΚΌΣΜΕ", {greek}},
      {"κόσμε καλημέρα", {greek}},  // any order
      {"οδος", {upper}},            // final sigma typed in the query
      {"ΟΔΟΣ αθηνασ", {upper}},
      {"100%", {percent}},
      {"%", {percent}},              // only the literal percent sign
      {"snake_case", {underscore}},  // "_" is not a wildcard
      {"_", {underscore}},
      {R"(C:\temp)", {backslash}},
      {"\\", {backslash}},
      {"CREME BRULEE", {french}},
      {"crème", {french}},
      {"brulee missing", {}},
      {"   \t ", {plain, french, backslash, underscore, percent, upper, greek}},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(matches(query), expected) << query;
  }
}

TEST_F(EntriesTest, ScopeAndDayFilters) {
  auto p1 = create_project(store(), "One", "");
  auto p2 = create_project(store(), "Two", "");
  ASSERT_TRUE(p1 && p2);
  const std::int64_t a = add(new_entry("a", *p1), local_ms(2024, 3, 1, 9));
  const std::int64_t b = add(new_entry("b", *p2), local_ms(2024, 3, 1, 10));
  const std::int64_t c = add(new_entry("c"), local_ms(2024, 3, 1, 11));
  const std::int64_t d = add(new_entry("d", *p1), local_ms(2024, 3, 2, 9));
  ASSERT_TRUE(remove_project(store(), *p2));  // b becomes unassigned

  using Ids = std::vector<std::int64_t>;
  // Expected ids are newest first: d on March 2, then c, b and a by hour on March 1.
  const std::pair<Filter, Ids> cases[] = {
      {Filter{}, {d, c, b, a}},
      {Filter{"", Scope::project(*p1), std::nullopt}, {d, a}},
      {Filter{"", Scope::project(*p2), std::nullopt}, {}},  // a deleted project
      {Filter{"", Scope::unassigned(), std::nullopt}, {c, b}},
      {Filter{"", Scope::all(), "2024-03-01"}, {c, b, a}},
      {Filter{"", Scope::all(), ""}, {d, c, b, a}},  // an empty day is no day
      {Filter{"", Scope::project(*p1), "2024-03-02"}, {d}},
      {Filter{"", Scope::all(), "2024-03-03"}, {}},
  };
  for (const auto& [filter, expected] : cases) {
    // Each case fits in one page of 50, so total equals the number of ids and there is no next
    // cursor.
    EntryPage p = page(filter);
    EXPECT_EQ(ids_of(p.entries), expected);
    EXPECT_EQ(p.total, static_cast<std::int64_t>(expected.size()));
    EXPECT_FALSE(p.next);
  }

  // Nothing of the query reaches the SQL text.
  EntryFilter f = build_entry_filter(Filter{"x' OR 1=1 --", Scope::project(3), "d"}, true);
  EXPECT_EQ(f.condition,
            "1 = 1 AND search_text LIKE ? ESCAPE '\\' AND search_text LIKE ? ESCAPE '\\' AND "
            "search_text LIKE ? ESCAPE '\\' AND search_text LIKE ? ESCAPE '\\' AND project_id = "
            "? AND day = ?");
  // With false, the day "d" adds no condition and only the word does.
  EXPECT_EQ(build_entry_filter(Filter{"a", Scope::all(), "d"}, false).condition,
            "1 = 1 AND search_text LIKE ? ESCAPE '\\'");
}

// Three entries share one instant: paging two at a time neither repeats nor skips one.
TEST_F(EntriesTest, PagingWithEqualCreatedAt) {
  const std::int64_t t = local_ms(2024, 5, 5);
  const std::int64_t older = add(new_entry("older"), t - 1);
  const std::int64_t x = add(new_entry("x"), t);
  const std::int64_t y = add(new_entry("y"), t);
  const std::int64_t z = add(new_entry("z"), t);

  // Order is created_at descending and then id descending, so the three equal instants come back
  // as z, y, x.
  EntryPage first = page(Filter{}, std::nullopt, 2);
  EXPECT_EQ(ids_of(first.entries), (std::vector<std::int64_t>{z, y}));
  EXPECT_EQ(first.total, 4);
  ASSERT_TRUE(first.next);
  // The cursor is the (created_at, id) of the last entry on the page, and the next page starts
  // strictly after it.
  EXPECT_EQ(*first.next, (Cursor{t, y}));

  EntryPage second = page(Filter{}, first.next, 2);
  EXPECT_EQ(ids_of(second.entries), (std::vector<std::int64_t>{x, older}));
  EXPECT_EQ(second.total, 4);
  EXPECT_FALSE(second.next);  // exactly `limit` entries, and they are the last ones

  EntryPage third =
      page(Filter{"x", Scope::all(), std::nullopt}, std::nullopt, 1);  // "x" occurs once
  EXPECT_EQ(ids_of(third.entries), std::vector<std::int64_t>{x});
  EXPECT_FALSE(third.next);

  // A cursor at the very last entry yields an empty page, but total still counts every match,
  // whatever the cursor.
  EntryPage beyond = page(Filter{}, Cursor{t - 1, older}, 10);
  EXPECT_TRUE(beyond.entries.empty());
  EXPECT_EQ(beyond.total, 4);
  EXPECT_FALSE(beyond.next);

  // A zero or negative limit returns no entries, yet it still reports the total.
  for (std::int64_t limit : {0LL, -5LL}) {
    EntryPage none = page(Filter{}, std::nullopt, limit);
    EXPECT_TRUE(none.entries.empty());
    EXPECT_EQ(none.total, 4);
    EXPECT_FALSE(none.next);
  }
  // The largest possible limit must not overflow anything: all four entries come back, with no
  // next.
  EntryPage all = page(Filter{}, std::nullopt, INT64_MAX);
  EXPECT_EQ(all.entries.size(), 4u);
  EXPECT_FALSE(all.next);
}

TEST_F(EntriesTest, DayEntriesAreOneProjectsOldestFirst) {
  auto p = create_project(store(), "P", "");
  ASSERT_TRUE(p);
  const std::int64_t t = local_ms(2024, 6, 1, 8);
  // late is inserted first but has the latest time, so the order cannot come from insertion order.
  const std::int64_t late = add(new_entry("late"), t + 5000);
  const std::int64_t tie2 = add(new_entry("tie"), t);
  const std::int64_t tie3 = add(new_entry("tie"), t);
  const std::int64_t in_project = add(new_entry("p", *p), t);
  add(new_entry("next day"), local_ms(2024, 6, 2, 8));

  auto unassigned = day_entries(store(), std::nullopt, "2024-06-01");
  ASSERT_TRUE(unassigned);
  // Oldest first, with equal times in ascending id order. std::nullopt picks only unassigned
  // entries, so the project entry and the next day's entry are left out.
  EXPECT_EQ(ids_of(*unassigned), (std::vector<std::int64_t>{tie2, tie3, late}));
  auto of_project = day_entries(store(), *p, "2024-06-01");
  ASSERT_TRUE(of_project);
  EXPECT_EQ(ids_of(*of_project), std::vector<std::int64_t>{in_project});
}

// A row that does not convert fails the whole read, with no partial page.
TEST_F(EntriesTest, UnreadableRowFailsTheRead) {
  add(new_entry("good"), local_ms(2024, 1, 1));
  const std::int64_t bad = add(new_entry("bad"), local_ms(2024, 1, 2));
  // A one-byte blob in app cannot be read as text.
  exec(("UPDATE entries SET app = x'00' WHERE id = " + std::to_string(bad)).c_str());
  auto result = list_entries(store(), Filter{}, std::nullopt, 50);
  ASSERT_FALSE(result);
  // Index 4 is app's position in the selected columns: id, created_at, text, raw_text, app.
  EXPECT_EQ(result.error().chain_text(), "Invalid column type Blob at index: 4, name: app");
  // The cached statement is usable again afterwards.
  exec("UPDATE entries SET app = ''");
  EXPECT_TRUE(list_entries(store(), Filter{}, std::nullopt, 50));
}

// Above a couple of thousand matches the page is read by walking the entries newest first
// instead of sorting every match: both ways must give the same pages.
TEST_F(EntriesTest, LargeListsPageLikeSmallOnes) {
  auto p = create_project(store(), "Big", "");
  ASSERT_TRUE(p);
  struct Row {
    std::int64_t id;
    std::int64_t created_at;
    std::optional<std::int64_t> project;
    bool odd;
  };
  std::vector<Row> rows;
  // One transaction around the 4500 inserts lets them run as a single batch.
  exec("BEGIN");
  for (int i = 0; i < 4500; ++i) {
    // i / 3 puts three rows on each minute (rows 0 to 2 on minute 0, rows 3 to 5 on minute 1), so
    // ties on created_at occur throughout.
    const std::int64_t created = local_ms(2024, 1, 1) + (i / 3) * 60000;  // threes share it
    // Every fifth row goes to the project, which gives 900 project rows and 3600 unassigned ones.
    // Odd i gives 2250 "odd one" rows.
    const std::optional<std::int64_t> project =
        i % 5 == 0 ? std::optional<std::int64_t>(*p) : std::nullopt;
    const bool odd = i % 2 == 1;
    rows.push_back(
        {add(new_entry(odd ? "odd one" : "even one", project), created), created, project, odd});
  }
  exec("COMMIT");
  // The model is sorted the way the store pages, created_at descending and then id descending, so
  // expected ids compare in order.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
  });

  struct Case {
    Filter filter;
    std::function<bool(const Row&)> matches;
  };
  // For the day case, 4500 rows at three per minute span 1500 minutes. Rows from minute 1440 on (i
  // 4320 to 4499) fall on January 2: 180 rows, 36 of them in the project, leaving 144.
  const Case cases[] = {
      {Filter{"", Scope::unassigned(), std::nullopt}, [](const Row& r) { return !r.project; }},
      {Filter{"", Scope::project(*p), std::nullopt}, [&](const Row& r) { return r.project == *p; }},
      {Filter{"ODD", Scope::all(), std::nullopt}, [](const Row& r) { return r.odd; }},
      {Filter{"one", Scope::unassigned(), "2024-01-02"},
       [](const Row& r) { return !r.project && r.created_at >= local_ms(2024, 1, 2, 0); }},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> expected;
    for (const auto& r : rows) {
      if (c.matches(r)) expected.push_back(r.id);
    }
    std::vector<std::int64_t> paged;
    std::optional<Cursor> cursor;
    // Pages of 97 rows: the 3600 unassigned rows take 38 pages, the last one holding 11. The cap
    // of 100 pages stops a cursor that never runs out.
    for (int pages = 0; pages < 100; ++pages) {
      EntryPage next = page(c.filter, cursor, 97);
      // Every page must report the full match count, not just the rows after the cursor.
      ASSERT_EQ(next.total, static_cast<std::int64_t>(expected.size()));
      for (const auto& e : next.entries) paged.push_back(e.id);
      cursor = next.next;
      if (!cursor) break;
    }
    EXPECT_EQ(paged, expected) << c.filter.query;
  }
}

// The day is fixed when the entry is written; the time of day follows the zone of the read.
TEST_F(EntriesTest, DayIsFixedWhenWritten) {
  const std::int64_t instant = local_ms(2024, 3, 10, 1, 30);  // 23:30 on March 9 in UTC
  const std::int64_t id = add(new_entry("written in Athens"), instant);
  // An unset TZ is saved as empty so that it can be restored below.
  const std::string zone = std::getenv("TZ") ? std::getenv("TZ") : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Read under UTC, the entry is still found under the day stored at write time, 2024-03-10, while
  // its time is shown as 23:30.
  auto day = day_entries(store(), std::nullopt, "2024-03-10");
  // The same instant written under UTC gets stored as 2024-03-09.
  const std::int64_t in_utc = add(new_entry("written in UTC"), instant);
  ::setenv("TZ", zone.c_str(), 1);
  ::tzset();
  // The checks come after TZ is restored, because a failed ASSERT returns early and would
  // otherwise leave the process in UTC.
  ASSERT_TRUE(day);
  ASSERT_EQ(day->size(), 1u);
  EXPECT_EQ((*day)[0].id, id);
  EXPECT_EQ((*day)[0].time, "23:30");
  EXPECT_EQ(query_text("SELECT day FROM entries WHERE id = " + std::to_string(in_utc)),
            "2024-03-09");
}

// Every operation holds the lock for its whole run, whichever thread calls it.
TEST_F(EntriesTest, ConcurrentWritersAndReaders) {
  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // All threads use the times 1000 to 1014, so the rows share created_at values across
        // threads.
        if (!insert_entry(store(), new_entry("thread " + std::to_string(t)), 1000 + i)) ++failures;
        auto page =
            list_entries(store(), Filter{"thread", Scope::all(), std::nullopt}, std::nullopt, 5);
        // Each thread has just written a matching entry, so a read that sees its own write finds
        // at least one.
        if (!page || page->total < 1) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads with 15 inserts each give 60 rows.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM entries"), kThreads * kEach);
}

}  // namespace
}  // namespace mirvel::test
