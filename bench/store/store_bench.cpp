// Prints how fast the store answers after years of daily use: a store of N synthetic
// dictations (realistic lengths, a few projects, three years of days) is built once per
// N, then each operation is timed over repeated runs.
//
//   store_bench [N ...] [--dir FOLDER] [--keep] [--reuse]
//
// Without N it runs 100000 and 1000000. The files go to FOLDER (default: the system's
// temporary folder) and are removed afterwards unless --keep is given; --reuse measures a
// store kept by an earlier run instead of building it again (and keeps it).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "bench/bench_support.h"
#include "core/store/dashboard.h"
#include "core/store/entries.h"
#include "core/store/entry_list.h"
#include "core/store/projects.h"
#include "core/store/store.h"
#include "core/store/usage.h"

namespace {

using namespace mirvel;
using Clock = std::chrono::steady_clock;

using bench::must;

// Returns the milliseconds elapsed on the steady clock since start as a fractional value, so calls
// shorter than a millisecond still register.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts a copy of the samples, then takes the nearest-rank element. For 9 samples and p of 0.5,
// ceil(4.5) is 5, so index 4 is taken: the fifth smallest, which is the median. The min keeps the
// index inside the samples.
double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const std::size_t index = static_cast<std::size_t>(std::ceil(p * samples.size())) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

// The median of `runs` timed calls, after one untimed warm-up call.
double median_ms(int runs, const std::function<void()>& call) {
  // The warm-up call is not timed, so first-call costs such as cold pages are not among the
  // samples.
  call();
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    call();
    samples.push_back(ms_since(start));
  }
  return percentile(samples, 0.5);
}

// Words of dictations in English and Greek, a few of them frequent.
const std::vector<std::string>& vocabulary() {
  // Built on the first call and kept for the process. It holds 42 listed words followed by 3000
  // generated ones, 3042 in all; text() depends on the first 42 being the frequent ones.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w{
        "the",      "and",      "to",        "we",        "need",   "meeting",        "budget",
        "client",   "report",   "tomorrow",  "review",    "design", "email",          "call",
        "project",  "deadline", "draft",     "update",    "team",   "customer",       "invoice",
        "schedule", "feature",  "release",   "bug",       "fix",    "database",       "summary",
        "notes",    "idea",     "Καλημέρα",  "συνάντηση", "αύριο",  "προϋπολογισμός", "πελάτης",
        "αναφορά",  "ομάδα",    "προθεσμία", "σχέδιο",    "email",  "τηλεφώνημα",     "ΣΗΜΕΙΩΣΕΙΣ"};
    // A long tail of rarer words.
    for (int i = 0; i < 3000; ++i) w.push_back("word" + std::to_string(i));
    return w;
  }();
  return words;
}

struct Generator {
  // Uses a fixed seed, so each run with the same N draws the same texts, apps and time offsets.
  // The timestamps themselves still move with the clock, because they are placed relative to now.
  std::mt19937_64 random{20240601};

  std::string text() {
    // Log-normal length: a median of about 30 words, now and then a few hundred.
    std::lognormal_distribution<double> length(std::log(30.0), 0.8);
    // The log-normal's median is exp(log 30), which is 30 words. A sigma of 0.8 gives a long tail,
    // which is cut at 600 words and raised to at least 1.
    const int words = std::clamp(static_cast<int>(length(random)), 1, 600);
    const auto& v = vocabulary();
    // Zipf-like: frequent words often, the tail rarely.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::string out;
    for (int i = 0; i < words; ++i) {
      const double r = u(random);
      // 70% of words come uniformly from the 42 listed ones, and the rest uniformly from the
      // 3000-word tail starting at index 42. Because u is below 1, the indexes stay below 42 and
      // below 3042.
      const std::size_t index = r < 0.7
                                    ? static_cast<std::size_t>(u(random) * 42)
                                    : 42 + static_cast<std::size_t>(u(random) * (v.size() - 42));
      // Every twelfth separator is a full stop, placed before the words at index 11, 23, 35 and so
      // on. The first sentence therefore has eleven words and later ones have twelve.
      if (i > 0) out += (i % 12 == 11) ? ". " : " ";
      out += v[std::min(index, v.size() - 1)];
    }
    return out;
  }

  std::string app() {
    static const char* apps[] = {
        "code",     "firefox",  "slack", "thunderbird", "libreoffice", "gnome-terminal",
        "chromium", "obsidian", "teams", "zoom",        "gedit",       "signal",
        "evince",   "",         "kate"};
    // The geometric draw favours early entries: index 0 with probability 0.3, index 1 with 0.21,
    // and so on. Draws above 14 all land on the last entry, and index 13 is an empty app name.
    std::geometric_distribution<int> pick(0.3);
    return apps[std::min(pick(random), 14)];
  }
};

// Holds what a run needs from its store: the file, the span of entry times in epoch milliseconds,
// and the project ids. store_one dates its new dictations after last_ms.
struct Built {
  std::filesystem::path file;
  std::int64_t first_ms = 0;
  std::int64_t last_ms = 0;
  std::vector<std::int64_t> projects;
};

// N dictations over three years, in time order, each with a transcription usage row and
// every third with a clean-up row, linked as the dictation pipeline does; all in one
// transaction.
Built build_store(const std::filesystem::path& file, std::int64_t n, Generator& gen) {
  // Removes the database and its -wal and -shm side files, so the new store starts empty and
  // nothing from an earlier store with this name is carried over.
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  Store store = must(open_store(file.string()), "open");
  Built built;
  built.file = file;
  // Creates six projects, one of them with a non-ASCII name; their ids are assigned round-robin
  // below.
  for (const char* name : {"Work", "Home", "Thesis", "Κείμενα", "Clients", "Ideas"}) {
    built.projects.push_back(must(create_project(store, name, "#336699"), "create project"));
  }

  const std::int64_t day_ms = 86400000;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  built.last_ms = now;
  built.first_ms = now - 3 * 365 * day_ms;
  std::vector<std::int64_t> times(static_cast<std::size_t>(n));
  std::uniform_int_distribution<std::int64_t> when(built.first_ms, built.last_ms);
  for (auto& t : times) t = when(gen.random);
  // Times are drawn uniformly over three 365-day years and sorted, so entries are inserted oldest
  // first and their ids grow with created_at.
  std::sort(times.begin(), times.end());

  const auto start = Clock::now();
  // Wraps all N dictations in one transaction. Without it, the calls below would commit each write
  // on its own, as they do in store_one.
  must(store.lock().connection().exec("BEGIN"), "begin");
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::int64_t i = 0; i < n; ++i) {
    NewEntry e;
    e.text = gen.text();
    e.raw_text = e.text;
    e.app = gen.app();
    // Window titles cycle through 97 document numbers.
    e.window_title = e.app + " - document " + std::to_string(i % 97);
    e.model = "gpt-4o-transcribe";
    // Derives the duration from the word count at 400 ms a word plus 1500 ms, so 30 words give
    // 13500 ms.
    e.duration_ms = 400 * count_words(e.text) + 1500;
    e.inserted = u(gen.random) < 0.9;
    // About 40% of dictations go to a project picked by i over the six projects, so each project
    // gets roughly a sixth of those; the rest stay unassigned.
    if (u(gen.random) < 0.4) e.project_id = built.projects[i % built.projects.size()];
    const std::int64_t at = times[static_cast<std::size_t>(i)];

    std::vector<std::int64_t> rows;
    // Usage rows are recorded before the entry exists. link_usage_to_entry ties them to the entry
    // once insert_entry returns its id.
    rows.push_back(must(record_usage(store,
                                     UsageRow{UsageKind::Stt, "openai", e.model, e.duration_ms, 0,
                                              0, e.duration_ms / 10, std::nullopt},
                                     at),
                        "usage"));
    // Every third dictation (i of 0, 3, 6 and so on) also gets a clean-up row, which is 33334 rows
    // for an N of 100000.
    if (i % 3 == 0) {
      rows.push_back(must(record_usage(store,
                                       UsageRow{UsageKind::Cleanup, "openai", "gpt-6-luna", 0, 300,
                                                200, 130, std::nullopt},
                                       at),
                          "usage"));
    }
    const std::int64_t id = must(insert_entry(store, e, at), "insert");
    must(link_usage_to_entry(store, rows, id), "link");
  }
  // The printed time covers the inserts and this commit, but not the project set-up or the drawing
  // of times.
  must(store.lock().connection().exec("COMMIT"), "commit");
  std::printf("  built in %.1f s\n", ms_since(start) / 1000.0);
  return built;
}

// The same two statements list_entries runs, straight through the C API, for comparison.
double sqlite_alone_ms(const std::filesystem::path& file, const Filter& filter, int runs) {
  sqlite3* db = nullptr;
  // Opens a separate read-only connection straight to the file, so the comparison has none of the
  // store's wrappers around it.
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const EntryFilter where = build_entry_filter(filter, true);
  // As list_entries does: the bare count when nothing restricts the list.
  const std::string count_sql = where.params.empty()
                                    ? std::string("SELECT COUNT(*) FROM entries")
                                    : "SELECT COUNT(*) FROM entries WHERE " + where.condition;
  // LIMIT is the page statement's last placeholder, so it is bound after the filter parameters.
  const std::string page_sql = "SELECT " + std::string(kEntryColumns) + " FROM entries WHERE " +
                               where.condition + " ORDER BY created_at DESC, id DESC LIMIT ?";
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* page = nullptr;
  sqlite3_prepare_v2(db, count_sql.c_str(), -1, &count, nullptr);
  sqlite3_prepare_v2(db, page_sql.c_str(), -1, &page, nullptr);
  // Binds the filter parameters in order from index 1, integers as int64 and strings as text that
  // SQLite copies, then returns the next free index. With two parameters it binds 1 and 2 and
  // returns 3, which is where the LIMIT goes.
  auto bind = [&](sqlite3_stmt* st) {
    int i = 1;
    for (const auto& p : where.params) {
      if (const auto* n = std::get_if<std::int64_t>(&p)) {
        sqlite3_bind_int64(st, i++, *n);
      } else {
        const auto& s = std::get<std::string>(p);
        sqlite3_bind_text(st, i++, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      }
    }
    return i;
  };
  const double ms = median_ms(runs, [&] {
    bind(count);
    while (sqlite3_step(count) == SQLITE_ROW) {
    }
    // The reset lets the same prepared statement run again on the next timed call; its parameters
    // are bound afresh each time.
    sqlite3_reset(count);
    // Asks for 51 rows, one more than the 50 that page() asks list_entries for.
    sqlite3_bind_int64(page, bind(page), 51);
    while (sqlite3_step(page) == SQLITE_ROW) {
      // Fetches the first 13 columns as text, so converting the row values is part of the timing.
      for (int c = 0; c < 13; ++c) (void)sqlite3_column_text(page, c);
    }
    sqlite3_reset(page);
  });
  // Both statements are finalized before the connection is closed.
  sqlite3_finalize(count);
  sqlite3_finalize(page);
  sqlite3_close(db);
  return ms;
}

// A store left by an earlier run with --keep: its projects and the span of its days.
Built reuse_store(const std::filesystem::path& file) {
  // Opens the kept file as it is, with nothing rebuilt. Its contents are whatever the earlier run
  // left, including the dictations that run's store_one added.
  Store store = must(open_store(file.string()), "open");
  Built built;
  built.file = file;
  for (const auto& p : must(list_projects(store), "projects").projects) {
    built.projects.push_back(p.id);
  }
  auto lock = store.lock();
  auto st = must(lock.connection().prepare("SELECT MIN(created_at), MAX(created_at) FROM entries"),
                 "span");
  must(st.step(), "span");
  // Takes the span from the stored entries rather than the clock, so store_one dates new
  // dictations just after the newest kept one.
  built.first_ms = *st.get_int(0);
  built.last_ms = *st.get_int(1);
  std::printf("  reusing %s\n", file.c_str());
  return built;
}

void run(std::int64_t n, const std::filesystem::path& folder, bool keep, bool reuse) {
  std::printf("N = %lld\n", static_cast<long long>(n));
  Generator gen;
  const auto file = folder / ("store-bench-" + std::to_string(n) + ".db");
  // Reuses the store only when a file for this N exists; otherwise the store is built, even with
  // --reuse.
  const Built built =
      reuse && std::filesystem::exists(file) ? reuse_store(file) : build_store(file, n, gen);
  // Opens a fresh handle for the measurements; the Store that built or inspected the file has gone
  // out of scope by now.
  Store store = must(open_store(built.file.string()), "reopen");
  // Uses fewer repetitions for the largest stores. Both counts are odd, so the median is one
  // actual sample.
  const int runs = n >= 1000000 ? 9 : 21;

  // One dictation as the pipeline stores it: two usage rows, the entry, the link; each
  // its own committed write.
  auto store_one = [&](const char* label) {
    std::vector<double> samples;
    for (int i = 0; i < 300; ++i) {
      NewEntry e;
      e.text = gen.text();
      e.raw_text = e.text;
      e.app = gen.app();
      e.model = "gpt-4o-transcribe";
      e.duration_ms = 5000;
      // Dates each dictation after the newest entry, so it lands at the top of the list. The two
      // passes together leave 600 more dictations, which every later measurement sees.
      const std::int64_t at = built.last_ms + i;
      // Text, app and timestamp are prepared before the clock starts, so each sample spans only
      // the two usage rows, the insert and the link.
      const auto start = Clock::now();
      std::vector<std::int64_t> rows{
          must(record_usage(store, UsageRow{UsageKind::Stt, "openai", e.model, 5000, 0, 0, 375, {}},
                            at),
               "usage"),
          must(record_usage(
                   store,
                   UsageRow{UsageKind::Cleanup, "openai", "gpt-6-luna", 0, 300, 200, 130, {}}, at),
               "usage")};
      const std::int64_t id = must(insert_entry(store, e, at), "insert");
      must(link_usage_to_entry(store, rows, id), "link");
      samples.push_back(ms_since(start));
    }
    std::printf("  store one dictation (2 usage rows, entry, link), %s: p50 %.3f ms, p95 %.3f ms\n",
                label, percentile(samples, 0.5), percentile(samples, 0.95));
  };
  store_one("as shipped (synchronous FULL)");
  // For comparison only: commits that reach the disk at the next checkpoint instead.
  must(store.lock().connection().exec("PRAGMA synchronous = NORMAL"), "pragma");
  store_one("with synchronous NORMAL");
  // Restores FULL so the rest of the run uses the setting the store is opened with.
  must(store.lock().connection().exec("PRAGMA synchronous = FULL"), "pragma");

  // Times the first page of 50, with no cursor, for a given filter.
  auto page = [&](const Filter& filter) {
    return median_ms(runs, [&] { must(list_entries(store, filter, std::nullopt, 50), "list"); });
  };
  const Filter none{};
  const Filter one_word{"meeting", Scope::all(), std::nullopt};
  const Filter two_words{"meeting budget", Scope::all(), std::nullopt};
  // Its first word differs in case and accents from the stored "συνάντηση"; its second is a stored
  // word.
  const Filter greek{"ΣΥΝΑΝΤΗΣΗ αύριο", Scope::all(), std::nullopt};
  // Picks the last tail word. Each drawn word has a 0.3 in 3000 chance of being it, about one in
  // 10000.
  const Filter rare{"word2999", Scope::all(), std::nullopt};
  std::printf("  first page, no query: %.3f ms (SQLite alone %.3f ms)\n", page(none),
              sqlite_alone_ms(built.file, none, runs));
  std::printf("  first page, one word: %.3f ms (SQLite alone %.3f ms)\n", page(one_word),
              sqlite_alone_ms(built.file, one_word, runs));
  std::printf("  first page, two words: %.3f ms (SQLite alone %.3f ms)\n", page(two_words),
              sqlite_alone_ms(built.file, two_words, runs));
  std::printf("  first page, two Greek words: %.3f ms (SQLite alone %.3f ms)\n", page(greek),
              sqlite_alone_ms(built.file, greek, runs));
  std::printf("  first page, one rare word: %.3f ms (SQLite alone %.3f ms)\n", page(rare),
              sqlite_alone_ms(built.file, rare, runs));
  // projects[0] is the first id, which in a built store is "Work" and covers about one entry in
  // fifteen (40% spread over six projects).
  const Filter project{"", Scope::project(built.projects[0]), std::nullopt};
  // Unassigned entries make up about 60% of a built store.
  const Filter unassigned{"", Scope::unassigned(), std::nullopt};
  std::printf("  first page, one project: %.3f ms\n", page(project));
  std::printf("  first page, unassigned: %.3f ms\n", page(unassigned));
  {
    // Deep in the list: the page after the entry half-way down.
    std::optional<Cursor> deep;
    {
      // The lock and statement live in this inner block, so they are released before the timed
      // list_entries calls.
      auto lock = store.lock();
      auto st = must(lock.connection().prepare("SELECT created_at, id FROM entries ORDER BY "
                                               "created_at DESC, id DESC LIMIT 1 OFFSET ?1"),
                     "middle");
      // OFFSET n / 2 picks the middle of N entries. If the store holds fewer rows, step finds
      // none, deep stays empty and the first page is timed instead.
      must(st.bind_int(1, n / 2), "bind");
      if (must(st.step(), "middle")) deep = Cursor{*st.get_int(0), *st.get_int(1)};
    }
    std::printf("  page at the middle of the list (by cursor): %.3f ms\n",
                median_ms(runs, [&] { must(list_entries(store, none, deep, 50), "list"); }));
  }

  // Asks the store for dates 0, -29 and -364 days from today. Counting today, these are the 30 and
  // 365 days the labels name.
  const std::string to = must(local_date_with_modifier(store, 0), "today");
  const std::string month_ago = must(local_date_with_modifier(store, -29), "month");
  const std::string year_ago = must(local_date_with_modifier(store, -364), "year");
  std::printf("  day_totals of a month: %.3f ms\n",
              median_ms(runs, [&] { must(day_totals(store, none, month_ago, to), "day_totals"); }));
  std::printf("  day_totals of a month, one word: %.3f ms\n", median_ms(runs, [&] {
                must(day_totals(store, one_word, month_ago, to), "day_totals");
              }));
  std::printf("  dashboard of 30 days: %.3f ms\n",
              median_ms(runs, [&] { must(dashboard(store, month_ago, to), "dashboard"); }));
  std::printf("  dashboard of 365 days: %.3f ms\n",
              median_ms(runs, [&] { must(dashboard(store, year_ago, to), "dashboard"); }));

  // Counts the main file plus the WAL if it exists. The error_code form leaves ec set, rather than
  // throwing, when there is no -wal. The per-dictation figure divides by N, so it leaves out the
  // 600 dictations store_one added.
  std::uintmax_t bytes = std::filesystem::file_size(built.file);
  std::error_code ec;
  const auto wal = std::filesystem::file_size(built.file.string() + "-wal", ec);
  if (!ec) bytes += wal;
  std::printf("  file size: %.1f MB (%.0f bytes per dictation)\n", bytes / 1e6,
              static_cast<double>(bytes) / static_cast<double>(n));

  // Without --keep all three files are removed, and ec absorbs the error when a side file is
  // missing.
  if (!keep) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(built.file.string() + suffix, ec);
    }
  }
}

}  // namespace

// Each size runs independently, with its own file and a generator that starts from the same seed.
int main(int argc, char** argv) {
  bench::StoreArgs args = bench::parse_store_args(argc, argv);
  if (args.sizes.empty()) args.sizes = {100000, 1000000};
  for (std::int64_t n : args.sizes) run(n, args.folder, args.keep, args.reuse);
  return 0;
}
