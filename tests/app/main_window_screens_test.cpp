// The main window of the real `mirvel` program on a private desktop, over a seeded history:
// the Logbook lists the dictations, finds Greek words typed without accents and shows a
// dictation stored while it is open; the Dashboard of the last 30 days shows the seeded
// totals and opens a day in the Logbook; and pictures of both tabs, in English and Greek,
// light and dark, at the window's default size and at its smallest, are written under the
// build folder (tests/app/screens/) for a person to look at.
//
// Each run starts the program with a script that drives the page the way a user would
// (clicks, typing into the search field) and hands back what the page shows, read from
// the DOM; the program ends once the script has answered and the picture is written.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/i18n.h"
#include "core/settings.h"
#include "core/store/entries.h"
#include "core/store/store.h"
#include "desktop.h"
#include "screens.h"
#include "seed_history.h"
#include "unit/test_support.h"

namespace mirvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// --- what the scripts share --------------------------------------------------------------

// The main window's own reading helpers, on top of the shared ones.
constexpr const char* kMainWindowHelpers = R"js(
function readList() {
  return {
    total: textOf(byId('total')),
    dayChip: byId('dayChip') && !byId('dayChip').hidden ? textOf(byId('dayChip')) : null,
    empty: textOf(document.querySelector('#list .list-empty')),
    cards: all('#list .card').map((card) => ({
      text: card.querySelector('.text').textContent,
      project: textOf(card.querySelector('.project-chip')),
      app: textOf(card.querySelector('.app')),
      badge: textOf(card.querySelector('.badge')),
    })),
    days: all('#list .day-head').map((head) => ({
      day: head.dataset.day,
      label: textOf(head.querySelector('.day-label')),
      totals: textOf(head.querySelector('.day-totals')),
    })),
    scopes: all('#scopes .scope-row').map((row) => ({
      name: textOf(row.querySelector('.name')),
      count: textOf(row.querySelector('.count')),
      active: row.classList.contains('active'),
    })),
    target: byId('target') && byId('target').selectedOptions[0] ? textOf(byId('target').selectedOptions[0]) : null,
  };
}
function readDashboard() {
  return {
    period: textOf(byId('dashPeriod')),
    active: all('#dashPresets .active').map((b) => b.dataset.range),
    error: byId('dashErr').hidden ? '' : textOf(byId('dashErr')),
    empty: !byId('dashEmpty').hidden,
    tiles: all('#dashTiles .tile').map((tile) => ({
      label: textOf(tile.querySelector('.tile-label')),
      value: textOf(tile.querySelector('.tile-value')),
      sub: textOf(tile.querySelector('.tile-sub')),
    })),
    costNote: textOf(byId('dashCostNote')),
    daysShown: !byId('dashDaysBox').hidden,
    columns: all('#dashDays .col').length,
    activeDays: all('#dashDays .col.has').map((c) => c.dataset.day),
    projects: all('#dashProjects .hrow').map((row) => ({
      name: textOf(row.querySelector('.hrow-label')),
      value: textOf(row.querySelector('.hrow-value')),
    })),
    apps: all('#dashApps .hrow').map((row) => ({
      name: textOf(row.querySelector('.hrow-label')),
      value: textOf(row.querySelector('.hrow-value')),
    })),
    hours: all('#dashHours .col').length,
  };
}
async function pickRange(range) {
  document.querySelector('#dashPresets [data-range="' + range + '"]').click();
  return until(() => all('#dashPresets .active').map((b) => b.dataset.range).join() === range &&
    (range === 'today' || range === 'yesterday' || textOf(byId('dashPeriod')).includes('\u2013')));
}
// Types into the search field and waits for the list drawn for it: every drawing replaces
// the list's children, so the marked old ones going away tells the answer has come.
async function search(words) {
  all('#list > *').forEach((node) => { node.dataset.before = '1'; });
  const field = byId('q');
  field.value = words;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  await until(() => byId('list').children.length > 0 && !document.querySelector('#list [data-before]'));
  await settle();
  return readList();
}
)js";

// The Logbook: the list, three searches, then a dictation stored meanwhile. The test
// stores it once the page has chosen `GIVEN.homeId` as the project new dictations go to
// (it watches the settings file); the page hears of it through "entries-changed", which
// the script has the core announce the way a finished dictation does.
constexpr const char* kLogbookScript = R"js(
if (!await pageUp()) throw new Error('the main page did not come up');
await openTab('history');
if (!await until(() => showing('view-list') && all('#list .card').length > 0)) {
  return { step: 'list', list: readList() };
}
await settle();
const out = { first: readList() };
out.accentless = await search('καλημερα');
out.twoWords = await search('γραφειο ΚΑΛΗΜΕΡΑ');
out.nothing = await search('ανύπαρκτο');
out.cleared = await search('');
await window.mirvel.invoke('set_selected_project', { id: GIVEN.homeId });
const before = all('#list .card').length;
const countBefore = readList().scopes[0].count;
// The cards and the scope counts come from separate requests: wait for both.
const arrived = await until(async () => {
  await window.mirvel.invoke('move_entries', { ids: [], projectId: null });
  await pause(250);
  return all('#list .card').length > before && readList().scopes[0].count !== countBefore;
}, 15000);
out.arrived = !!arrived;
await settle();
out.after = readList();
return out;
)js";

// The Dashboard of the last 30 days, then a click on one day's bar.
constexpr const char* kDashboardScript = R"js(
if (!await pageUp()) throw new Error('the main page did not come up');
if (!await pickRange('30')) return { step: 'range', dashboard: readDashboard() };
await settle();
const out = { thirty: readDashboard() };
const bar = document.querySelector('#dashDays .col[data-day="' + GIVEN.openDay + '"]');
out.barTitle = bar ? bar.title : null;
if (bar) {
  bar.click();
  await until(() => showing('view-list') && all('#list .card').length > 0);
  await settle();
  out.opened = { tab: showing('view-list'), list: readList() };
}
return out;
)js";

// One picture: the tab as it comes up, the Dashboard on its last 30 days, at the size the
// test gives the window.
constexpr const char* kPictureScript = R"js(
if (!await pageUp()) throw new Error('the main page did not come up');
if (GIVEN.tab === 'logbook') {
  await openTab('history');
  await until(() => showing('view-list') && all('#list .card').length > 0);
} else {
  await pickRange('30');
}
const sized = await until(() => innerWidth === GIVEN.width && innerHeight === GIVEN.height, 15000);
await settle();
if (document.activeElement) document.activeElement.blur();
window.scrollTo(0, 0);
await settle(200);
const style = getComputedStyle(document.documentElement);
return {
  sized: !!sized,
  width: innerWidth,
  height: innerHeight,
  lang: document.documentElement.lang,
  dark: matchMedia('(prefers-color-scheme: dark)').matches,
  bg: style.getPropertyValue('--bg').trim().toLowerCase(),
  cards: all('#list .card').length,
  tiles: all('#dashTiles .tile-label').map(textOf),
  placeholder: byId('q').placeholder,
  overflowX: document.documentElement.scrollWidth > innerWidth,
};
)js";

std::string script(const char* body, const json& given) {
  return page_script(given, kMainWindowHelpers, body);
}

// --- expected texts ---------------------------------------------------------------------

// English totals of a day as the Logbook's day header writes them, for days under a minute.
std::string day_totals_en(std::int64_t entries, std::int64_t words, std::int64_t ms) {
  EXPECT_LT(ms, 59'500) << "the seeded days stay under a minute";
  return std::to_string(entries) + (entries == 1 ? " dictation" : " dictations") + " · " +
         std::to_string(words) + (words == 1 ? " word" : " words") + " · " +
         std::to_string((ms + 500) / 1000) + " sec";
}

// Micro-dollars as the pages write them in English: two decimals, four below one cent,
// a half rounded up (as the page's number formatting does).
std::string dollars_en(std::int64_t micros) {
  const bool small = micros > 0 && micros < 10'000;
  const std::int64_t step = small ? 100 : 10'000;
  const std::int64_t units = (micros + step / 2) / step;
  const std::int64_t per_dollar = 1'000'000 / step;
  char text[40];
  std::snprintf(text, sizeof text, "$%lld.%0*lld", static_cast<long long>(units / per_dollar),
                small ? 4 : 2, static_cast<long long>(units % per_dollar));
  return text;
}

std::vector<std::string> texts_of(const json& cards) {
  std::vector<std::string> texts;
  for (const auto& card : cards) texts.push_back(card.value("text", ""));
  return texts;
}

// --- the fixture ------------------------------------------------------------------------

class MainWindow : public ProgramOnDesktop {
 protected:
  void SetUp() override {
    ProgramOnDesktop::SetUp();
    if (HasFatalFailure()) return;
    auto store = open_store(db_path().string());
    ASSERT_TRUE(store) << store.error().chain_text();
    auto seeded = seed_history(*store, now_ms());
    ASSERT_TRUE(seeded) << seeded.error().chain_text();
    history_ = std::move(*seeded);
    auto today = local_date_with_modifier(*store, 0);
    auto yesterday = local_date_with_modifier(*store, -1);
    auto first = local_date_with_modifier(*store, -29);
    ASSERT_TRUE(today && yesterday && first);
    today_ = *today;
    yesterday_ = *yesterday;
    first_of_30_ = *first;
  }

  std::optional<std::int64_t> selected_project_in_settings() const {
    std::error_code ec;
    if (!fs::exists(data_dir() / "settings.json", ec)) return std::nullopt;
    auto settings = deserialize_settings(read_file(data_dir() / "settings.json"));
    if (!settings) return std::nullopt;
    return settings->selected_project_id;
  }

  // The seeded entries' days, for failure messages.
  std::string history_days() const {
    std::string text;
    for (const auto& e : history_.entries) text += std::to_string(e.id) + ":" + e.day + " ";
    return text;
  }

  // Entries of the last 30 days (today included).
  std::vector<SeededEntry> recent() const {
    std::vector<SeededEntry> list;
    for (const auto& e : history_.entries) {
      if (e.day >= first_of_30_) list.push_back(e);
    }
    return list;
  }

  SeededHistory history_;
  std::string today_;
  std::string yesterday_;
  std::string first_of_30_;
};

// --- the Logbook ------------------------------------------------------------------------

TEST_F(MainWindow, LogbookListsSearchesAccentlessAndShowsADictationStoredMeanwhile) {
  const SeededProject& home = history_.project("Σπίτι");
  const std::string fresh = "Καινούργια υπαγόρευση: η λίστα για το σούπερ μάρκετ είναι έτοιμη.";
  auto mirvel = launch(script(kLogbookScript, {{"homeId", home.id}}));

  // Once the page sends new dictations to "Σπίτι", one is stored there, as a dictation
  // finished while the window is open would be.
  bool stored = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!mirvel->wait(100ms).has_value() && std::chrono::steady_clock::now() < deadline) {
    if (stored || selected_project_in_settings() != home.id) continue;
    auto store = open_store(db_path().string());
    ASSERT_TRUE(store) << store.error().chain_text();
    NewEntry entry;
    entry.project_id = home.id;
    entry.text = fresh;
    entry.raw_text = fresh;
    entry.app = "firefox";
    entry.window_title = "Mirvel test";
    entry.model = "gpt-4o-mini-transcribe";
    entry.duration_ms = 4'200;
    entry.inserted = true;
    ASSERT_TRUE(insert_entry(*store, entry, now_ms()));
    stored = true;
  }
  ASSERT_EQ(mirvel->wait(0ms), 0) << mirvel->out() << mirvel->err();
  json shown = result_of(*mirvel);
  ASSERT_TRUE(shown.is_object()) << shown.dump();
  ASSERT_FALSE(shown.contains("step")) << shown.dump(1);

  // Every seeded dictation, newest first, with its project, application and badge.
  const json& first = shown["first"];
  std::vector<std::string> seeded_texts;
  for (const auto& e : history_.entries) seeded_texts.push_back(e.text);
  EXPECT_EQ(texts_of(first["cards"]), seeded_texts);
  EXPECT_EQ(first["total"], "10 dictations");
  ASSERT_EQ(first["cards"].size(), history_.entries.size());
  for (std::size_t i = 0; i < history_.entries.size(); ++i) {
    const SeededEntry& e = history_.entries[i];
    const json& card = first["cards"][i];
    SCOPED_TRACE(e.text);
    EXPECT_EQ(card["project"], e.project.value_or("Unassigned"));
    EXPECT_EQ(card["app"], "· " + e.app);
  }
  EXPECT_EQ(first["cards"][0]["badge"], "Inserted");
  EXPECT_EQ(first["cards"][2]["badge"], "Not inserted");

  // One header per day, in order, with that day's totals; today and yesterday by name.
  std::vector<std::string> days;
  std::map<std::string, std::array<std::int64_t, 3>> sums;
  for (const auto& e : history_.entries) {
    if (days.empty() || days.back() != e.day) days.push_back(e.day);
    auto& s = sums[e.day];
    s[0] += 1;
    s[1] += e.words;
    s[2] += e.duration_ms;
  }
  ASSERT_EQ(first["days"].size(), days.size()) << first["days"].dump(1);
  for (std::size_t i = 0; i < days.size(); ++i) {
    const json& head = first["days"][i];
    SCOPED_TRACE(days[i]);
    EXPECT_EQ(head["day"], days[i]);
    const auto& s = sums[days[i]];
    EXPECT_EQ(head["totals"], day_totals_en(s[0], s[1], s[2]));
    if (days[i] == today_) {
      EXPECT_EQ(head["label"], "Today");
    }
    if (days[i] == yesterday_) {
      EXPECT_EQ(head["label"], "Yesterday");
    }
  }

  // The scope rows: All, Unassigned, then the projects with their counts.
  EXPECT_EQ(first["scopes"], json::parse(R"([
    {"name": "All", "count": "10", "active": true},
    {"name": "Unassigned", "count": "3", "active": false},
    {"name": "Work", "count": "5", "active": false},
    {"name": "Σπίτι", "count": "2", "active": false}])"));
  EXPECT_EQ(first["target"], "No project (Unassigned)");

  // "καλημερα" finds "Καλημέρα" and "καλημέρα"; every word of a query must occur.
  EXPECT_EQ(texts_of(shown["accentless"]["cards"]),
            (std::vector<std::string>{history_.entries[1].text, history_.entries[6].text}));
  EXPECT_EQ(shown["accentless"]["total"], "2 dictations");
  EXPECT_EQ(texts_of(shown["twoWords"]["cards"]),
            (std::vector<std::string>{history_.entries[6].text}));
  EXPECT_EQ(shown["twoWords"]["total"], "1 dictation");
  EXPECT_TRUE(shown["nothing"]["cards"].empty());
  EXPECT_EQ(shown["nothing"]["empty"], "No dictations matching “ανύπαρκτο”.");
  EXPECT_EQ(shown["cleared"]["cards"].size(), history_.entries.size());

  // The dictation stored meanwhile comes first once the change is announced.
  EXPECT_TRUE(stored) << "the page never chose the project for new dictations";
  EXPECT_TRUE(shown["arrived"]);
  const json& after = shown["after"];
  ASSERT_EQ(after["cards"].size(), history_.entries.size() + 1) << after.dump(1);
  EXPECT_EQ(after["cards"][0]["text"], fresh);
  EXPECT_EQ(after["cards"][0]["project"], "Σπίτι");
  EXPECT_EQ(after["total"], "11 dictations");
  EXPECT_EQ(after["scopes"][0]["count"], "11");
  EXPECT_EQ(after["scopes"][3]["count"], "3");
  EXPECT_EQ(after["target"], "Σπίτι");
}

// --- the Dashboard ----------------------------------------------------------------------

TEST_F(MainWindow, DashboardOfTheLastThirtyDaysShowsTheSeededTotals) {
  // The figures below are those of the seeded history; a changed seed shows here first.
  std::int64_t entries = 0, words = 0, ms = 0, cost = 0;
  std::set<std::string> active_days;
  for (const auto& e : recent()) {
    ++entries;
    words += e.words;
    ms += e.duration_ms;
    cost += e.cost_micros;
    active_days.insert(e.day);
  }
  ASSERT_EQ(entries, 9);
  ASSERT_EQ(words, 95);
  ASSERT_EQ(ms, 49'900);
  ASSERT_EQ(cost, 13'250);

  const std::string open_day = history_.entries[3].day;  // the day before, two dictations
  auto mirvel = launch(script(kDashboardScript, {{"openDay", open_day}}));
  ASSERT_EQ(mirvel->wait(60s), 0) << mirvel->out() << mirvel->err();
  json shown = result_of(*mirvel);
  ASSERT_TRUE(shown.is_object()) << shown.dump();
  ASSERT_FALSE(shown.contains("step")) << shown.dump(1);

  const json& d = shown["thirty"];
  EXPECT_EQ(d["active"], json::array({"30"}));
  EXPECT_EQ(d["error"], "");
  EXPECT_FALSE(d["empty"]);
  EXPECT_EQ(d["tiles"], json::parse(R"([
    {"label": "Time dictated", "value": "50 sec",
     "sub": "+1,563% against the previous 30 days"},
    {"label": "Words", "value": "95", "sub": "+956% against the previous 30 days"},
    {"label": "Dictations", "value": "9", "sub": "+800% against the previous 30 days"},
    {"label": "Speaking pace", "value": "114 words/min", "sub": ""},
    {"label": "Time saved", "value": "2 min", "sub": "against typing at 40 words per minute"},
    {"label": "Estimated cost", "value": "about $0.01",
     "sub": "Transcription $0.01 · cleanup $0.0020 · summaries $0.00"}])"))
      << d["tiles"].dump(1);
  EXPECT_EQ(d["costNote"].get<std::string>().rfind(
                "The cost is estimated from the model prices and may differ", 0),
            0u)
      << d["costNote"];

  // One bar per day; the days with dictations are marked.
  EXPECT_TRUE(d["daysShown"]);
  EXPECT_EQ(d["columns"], 30);
  EXPECT_EQ(d["activeDays"].get<std::set<std::string>>(), active_days);
  EXPECT_EQ(d["hours"], 24);
  EXPECT_EQ(d["projects"], json::parse(R"([
    {"name": "Work", "value": "26 sec · 46 words · 4 dictations"},
    {"name": "Unassigned", "value": "14 sec · 30 words · 3 dictations"},
    {"name": "Σπίτι", "value": "10 sec · 19 words · 2 dictations"}])"))
      << d["projects"].dump(1);
  std::vector<std::string> apps;
  for (const auto& row : d["apps"]) apps.push_back(row.value("name", ""));
  EXPECT_EQ(apps, (std::vector<std::string>{"thunderbird", "code", "firefox", "obsidian",
                                            "libreoffice", "kitty"}));

  // A day's bar tells that day's totals and cost, and opens the day in the Logbook.
  std::vector<std::string> that_day;
  std::int64_t day_words = 0, day_ms = 0, day_cost = 0;
  for (const auto& e : history_.entries) {
    if (e.day != open_day) continue;
    that_day.push_back(e.text);
    day_words += e.words;
    day_ms += e.duration_ms;
    day_cost += e.cost_micros;
  }
  if (open_day == yesterday_) {
    EXPECT_EQ(shown["barTitle"],
              "Yesterday: " +
                  day_totals_en(static_cast<std::int64_t>(that_day.size()), day_words, day_ms) +
                  " · about " + dollars_en(day_cost))
        << history_days();
  }
  ASSERT_TRUE(shown.contains("opened")) << "no bar for " << open_day << ": " << shown.dump(1);
  EXPECT_TRUE(shown["opened"]["tab"]);
  EXPECT_EQ(texts_of(shown["opened"]["list"]["cards"]), that_day);
  EXPECT_FALSE(shown["opened"]["list"]["dayChip"].is_null());
}

// --- pictures ---------------------------------------------------------------------------

using PictureCase = std::tuple<std::string, std::string, std::string, PictureSize>;

class MainWindowPicture : public MainWindow, public ::testing::WithParamInterface<PictureCase> {};

std::string picture_name(const PictureCase& c) {
  const auto& [tab, language, theme, size] = c;
  return tab + "-" + language + "-" + theme + "-" + std::to_string(size.width) + "x" +
         std::to_string(size.height);
}

TEST_P(MainWindowPicture, IsWrittenInItsLanguageThemeAndSize) {
  const auto& [tab, language, theme, size] = GetParam();
  write_settings(language, theme);
  const auto [page, view] = fresh_pictures(picture_name(GetParam()));

  auto mirvel = launch(
      script(kPictureScript, {{"tab", tab}, {"width", size.width}, {"height", size.height}}), page);
  wait_sized(*mirvel, size.width, size.height, 60s);
  ASSERT_EQ(mirvel->wait(0ms), 0) << mirvel->out() << mirvel->err();
  json shown = result_of(*mirvel);
  ASSERT_TRUE(shown.is_object());

  const Language texts = language == "el" ? Language::Greek : Language::English;
  EXPECT_TRUE(shown["sized"]) << shown["width"] << "x" << shown["height"];
  EXPECT_EQ(shown["lang"], language);
  EXPECT_EQ(shown["dark"], theme == "dark");
  EXPECT_EQ(shown["bg"], theme == "dark" ? "#16191c" : "#f5f3ee");
  EXPECT_EQ(shown["placeholder"], translate(texts, "list.search.placeholder"));
  if (tab == "logbook") {
    EXPECT_EQ(shown["cards"], history_.entries.size());
  } else {
    ASSERT_EQ(shown["tiles"].size(), 6u);
    EXPECT_EQ(shown["tiles"][0], translate(texts, "dash.tile.minutes"));
  }
  EXPECT_FALSE(shown["overflowX"]) << "the page is wider than the window";

  auto whole = png_size(page);
  ASSERT_TRUE(whole) << page;
  EXPECT_EQ(whole->width, size.width);
  EXPECT_GE(whole->height, size.height);
  ASSERT_TRUE(crop_png(page, view, size.width, size.height));
  std::cout << "picture: " << view.string() << "\npicture: " << page.string() << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Screens, MainWindowPicture,
    ::testing::Combine(::testing::Values("logbook", "dashboard"), ::testing::Values("en", "el"),
                       ::testing::Values("light", "dark"),
                       ::testing::Values(PictureSize{920, 680}, PictureSize{520, 400})),
    [](const ::testing::TestParamInfo<PictureCase>& info) {
      return picture_test_name(picture_name(info.param));
    });

}  // namespace
}  // namespace mirvel::test
