/*
 * Opens the history database, brings its schema up to date and hands out a Store whose one mutex
 * guards one connection. Opening runs open_connection, which hardens files from outside, and then
 * configure_and_migrate. That sets the busy timeout and foreign keys, runs the base batch, then
 * runs each migration step the file's user_version still lacks, each in its own transaction. The
 * Store keeps its mutex, connection and clock in a heap-held Shared, so moving a Store leaves the
 * mutex where any Lock points. The two date helpers use SQLite's local-time conversions under that
 * lock.
 */
#include "core/store/store.h"

#include <utility>
#include <vector>

#include <sqlite3.h>

#include "core/providers.h"
#include "core/store/entries.h"

namespace mirvel {

// Held behind a unique_ptr because std::mutex cannot move; every Lock points into it, so it must
// outlive any Lock taken from its Store.
struct Store::Shared {
  explicit Shared(sqlite::Connection c) : connection(std::move(c)) {}
  // mutable: reads take the lock through a const Store.
  mutable std::mutex mutex;
  mutable sqlite::Connection connection;
  // now_ms is the only reader of this clock here, and it takes no lock.
  Clock clock = [] { return std::chrono::system_clock::now(); };
};

Store::Store(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

// Blocks until the mutex is free. std::mutex is not recursive, so a thread already holding a Lock
// must pass that Lock's connection to helpers rather than call this again.
Store::Lock Store::lock() const {
  return Lock(shared_->mutex, shared_->connection);
}

Result<std::int64_t> Store::now_ms() const {
  const auto since_epoch = shared_->clock().time_since_epoch();
  // Checked before conversion so callers never get a negative instant; duration_cast then
  // truncates, e.g. 1700000000123456789 ns gives 1700000000123 ms.
  if (since_epoch.count() < 0) return fail_message("the system clock is set before 1970");
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

void Store::set_clock(Clock clock) {
  shared_->clock = std::move(clock);
}

namespace {

// The table and index every version has, created on a new file. WAL is asked for on every
// open: it is a property of the file, but a file made by another tool may lack it.
constexpr const char* kBaseBatch =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE IF NOT EXISTS entries (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at "
    "INTEGER NOT NULL, text TEXT NOT NULL, raw_text TEXT NOT NULL, app TEXT NOT NULL DEFAULT "
    "'', window_title TEXT NOT NULL DEFAULT '', inserted INTEGER NOT NULL, duration_ms INTEGER "
    "NOT NULL DEFAULT 0, model TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS idx_entries_created ON entries(created_at DESC);";

// No IF NOT EXISTS: this runs only inside step 1's transaction, so a failure at any statement
// rolls back all of them. The day backfill uses SQL integer division of the millisecond
// created_at, e.g. 86400000 becomes 86400 seconds, which is 1970-01-02 in UTC before 'localtime'
// shifts it.
constexpr const char* kStep1Batch =
    "CREATE TABLE projects (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, name_key "
    "TEXT NOT NULL UNIQUE, color TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);"
    "ALTER TABLE entries ADD COLUMN project_id INTEGER REFERENCES projects(id);"
    "ALTER TABLE entries ADD COLUMN search_text TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE entries ADD COLUMN words INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE entries ADD COLUMN day TEXT NOT NULL DEFAULT '';"
    "UPDATE entries SET day = date(created_at / 1000, 'unixepoch', 'localtime');"
    "CREATE INDEX idx_entries_day ON entries(day);"
    "CREATE INDEX idx_entries_project ON entries(project_id);";

// Sets user_version = 2 inside the batch itself, so the version changes in the same transaction as
// the tables.
constexpr const char* kStep2Batch =
    "ALTER TABLE projects ADD COLUMN summary_prompt TEXT NOT NULL DEFAULT '';"
    "CREATE TABLE summaries (id INTEGER PRIMARY KEY AUTOINCREMENT, project_key INTEGER NOT "
    "NULL, day TEXT NOT NULL, text TEXT NOT NULL, model TEXT NOT NULL DEFAULT '', created_at "
    "INTEGER NOT NULL, prompt TEXT NOT NULL DEFAULT '', source_hash TEXT NOT NULL, UNIQUE "
    "(project_key, day));"
    "PRAGMA user_version = 2;";

// entry_id has no REFERENCES clause, unlike entries.project_id, so foreign-key enforcement does
// not check usage rows against entries.
constexpr const char* kStep3Batch =
    "CREATE TABLE usage (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER NOT NULL, day "
    "TEXT NOT NULL, kind TEXT NOT NULL, provider TEXT NOT NULL DEFAULT '', model TEXT NOT NULL "
    "DEFAULT '', audio_ms INTEGER NOT NULL DEFAULT 0, input_tokens INTEGER NOT NULL DEFAULT 0, "
    "output_tokens INTEGER NOT NULL DEFAULT 0, cost_micros INTEGER NOT NULL DEFAULT 0, entry_id "
    "INTEGER, estimated INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX idx_usage_day ON usage(day);"
    "CREATE INDEX idx_usage_entry ON usage(entry_id);";

// An empty result reads as version 0, the same as a new file.
Result<std::int64_t> read_user_version(sqlite::Connection& c) {
  ASSIGN_OR_RETURN(auto st, c.prepare("PRAGMA user_version"));
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return 0;
  return st.get_int(0);
}

// Projects, the entry columns of search and statistics, and their backfill.
Result<void> migrate_step1(sqlite::Connection& c) {
  ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(c));
  RETURN_IF_ERROR(c.exec(kStep1Batch));

  // Read everything first: updating rows while a read over the same table is open would
  // let the read see its own changes.
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    ASSIGN_OR_RETURN(auto st, c.prepare("SELECT id, text FROM entries"));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      ASSIGN_OR_RETURN(std::int64_t id, st.get_int(0));
      ASSIGN_OR_RETURN(std::string text, st.get_text(1));
      rows.emplace_back(id, std::move(text));
    }
  }
  // Each iteration's handle is dropped at the end of the iteration, so the text is free in the
  // connection's cache when it is prepared again.
  for (const auto& [id, text] : rows) {
    ASSIGN_OR_RETURN(auto st,
                     c.prepare("UPDATE entries SET search_text = ?2, words = ?3 WHERE id = ?1"));
    RETURN_IF_ERROR(st.bind_int(1, id));
    RETURN_IF_ERROR(st.bind_text(2, normalize_search_text(text)));
    RETURN_IF_ERROR(st.bind_int(3, count_words(text)));
    RETURN_IF_ERROR(st.run());
  }
  // Version 1 is recorded in the same transaction, so a failed backfill leaves the file at 0 and
  // step 1 runs again on the next open.
  RETURN_IF_ERROR(c.exec("PRAGMA user_version = 1;"));
  return tx.commit();
}

// Day summaries and the projects' own summary prompts.
Result<void> migrate_step2(sqlite::Connection& c) {
  // Immediate takes the write lock at BEGIN, so the version read and the batch cannot interleave
  // with another connection's migration; if that one already reached 2, this commits an empty
  // transaction.
  ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(c, sqlite::Transaction::Kind::Immediate));
  ASSIGN_OR_RETURN(std::int64_t version, read_user_version(c));
  if (version < 2) RETURN_IF_ERROR(c.exec(kStep2Batch));
  return tx.commit();
}

// Usage rows, with one estimated transcription row for every dictation stored before
// usage was recorded, priced at its model's built-in rate.
Result<void> migrate_step3(sqlite::Connection& c) {
  ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(c, sqlite::Transaction::Kind::Immediate));
  ASSIGN_OR_RETURN(std::int64_t version, read_user_version(c));
  if (version < 3) {
    RETURN_IF_ERROR(c.exec(kStep3Batch));
    // Distinct models are collected and their statement closed before any insert, as in step 1.
    std::vector<std::string> models;
    {
      ASSIGN_OR_RETURN(auto st, c.prepare("SELECT DISTINCT model FROM entries"));
      for (;;) {
        ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) break;
        ASSIGN_OR_RETURN(std::string model, st.get_text(0));
        models.push_back(std::move(model));
      }
    }
    for (const auto& model : models) {
      // For a price of 0.36 per hour this becomes 360000; a model with no price or a non-audio
      // price keeps 0.
      double rate = 0.0;  // micro-dollars per hour of audio
      if (auto price = model_price(model); price && price->unit == Price::Unit::Audio) {
        rate = price->per_hour * 1000000.0;
      }
      const auto provider = provider_of_model(model);
      // One estimated row per entry of this model. Trace: rate 360000 and duration_ms 10000 give
      // ROUND(10000 * 360000 / 3600000.0) = 1000 micro-dollars. With rate 0 the row is still
      // inserted with its audio_ms and a cost of 0.
      ASSIGN_OR_RETURN(
          auto st,
          c.prepare("INSERT INTO usage (created_at, day, kind, provider, model, audio_ms, "
                    "cost_micros, entry_id, estimated) SELECT created_at, day, 'stt', ?2, model, "
                    "duration_ms, CAST(ROUND(duration_ms * ?3 / 3600000.0) AS INTEGER), id, 1 "
                    "FROM entries WHERE model = ?1"));
      RETURN_IF_ERROR(st.bind_text(1, model));
      // An unknown provider binds empty text, the same as the column's default.
      RETURN_IF_ERROR(st.bind_text(2, provider ? provider_id(*provider) : std::string_view()));
      RETURN_IF_ERROR(st.bind_real(3, rate));
      RETURN_IF_ERROR(st.run());
    }
    RETURN_IF_ERROR(c.exec("PRAGMA user_version = 3;"));
  }
  return tx.commit();
}

}  // namespace

// Any other step number fails without touching the file.
Result<void> run_migration_step(sqlite::Connection& connection, int step) {
  switch (step) {
    case 1:
      return migrate_step1(connection);
    case 2:
      return migrate_step2(connection);
    case 3:
      return migrate_step3(connection);
    default:
      return fail_message("no migration step " + std::to_string(step));
  }
}

namespace {

Result<sqlite::Connection> open_connection(const std::string& path, bool untrusted) {
  ASSIGN_OR_RETURN(sqlite::Connection c, sqlite::Connection::open(path));
  // Hardening comes first, so the file's schema is read only once the outside-file settings are in
  // force.
  if (untrusted) RETURN_IF_ERROR(c.harden());
  return c;
}

// Configures and migrates a freshly opened connection.
Result<sqlite::Connection> configure_and_migrate(sqlite::Connection c) {
  // A statement that meets another connection's lock waits up to 5000 ms before failing as busy,
  // which matters when two processes open and migrate the same file together.
  sqlite3_busy_timeout(c.handle(), 5000);
  int enforced = 0;
  // Foreign keys are enforced for this connection, so e.g. entries.project_id must name an
  // existing project.
  if (sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enforced) != SQLITE_OK) {
    return fail(c.last_error());
  }
  // Runs before the version is read, so on a new file step 1's ALTER TABLE statements find an
  // entries table.
  RETURN_IF_ERROR(c.exec(kBaseBatch));

  // Read once. Version 0 runs steps 1, 2 and 3; 1 runs 2 and 3; 2 runs only 3; 3 or higher runs
  // none, so a newer file is left unchanged.
  ASSIGN_OR_RETURN(std::int64_t version, read_user_version(c));
  if (version <= 0) RETURN_IF_ERROR(migrate_step1(c));
  if (version < 2) RETURN_IF_ERROR(migrate_step2(c));
  if (version <= 2) RETURN_IF_ERROR(migrate_step3(c));

  return c;
}

}  // namespace

// Same path as open_store except that open_connection hardens the connection.
Result<Store> open_untrusted_store(const std::string& path) {
  ASSIGN_OR_RETURN(sqlite::Connection c, open_connection(path, true));
  ASSIGN_OR_RETURN(c, configure_and_migrate(std::move(c)));
  return Store(std::make_unique<Store::Shared>(std::move(c)));
}

Result<Store> open_store(const std::string& path) {
  ASSIGN_OR_RETURN(sqlite::Connection c, open_connection(path, false));
  ASSIGN_OR_RETURN(c, configure_and_migrate(std::move(c)));
  return Store(std::make_unique<Store::Shared>(std::move(c)));
}

// Trace: days = -1 binds "-1 days", applied after 'localtime', so the result is yesterday's local
// date; days = 3 binds "3 days", which moves forward.
Result<std::string> local_date_with_modifier(const Store& store, std::int64_t days) {
  auto lock = store.lock();
  ASSIGN_OR_RETURN(auto st, lock.connection().prepare("SELECT date('now', 'localtime', ?1)"));
  RETURN_IF_ERROR(st.bind_text(1, std::to_string(days) + " days"));
  ASSIGN_OR_RETURN(bool row, st.step());
  // A SELECT without FROM yields one row, so this only guards the step.
  if (!row) return fail_message("Query returned no rows");
  return st.get_text(0);
}

Result<std::string> format_local_minute(const Store& store, std::int64_t instant_ms) {
  auto lock = store.lock();
  ASSIGN_OR_RETURN(auto st, lock.connection().prepare(
                                "SELECT strftime('%Y-%m-%d %H:%M', ?1 / 1000, 'unixepoch', "
                                "'localtime')"));
  // Bound as an integer, so ?1 / 1000 drops the milliseconds, e.g. 90061500 gives 90061 seconds,
  // which is 1970-01-02 01:01 in UTC before 'localtime' shifts it.
  RETURN_IF_ERROR(st.bind_int(1, instant_ms));
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return fail_message("Query returned no rows");
  return st.get_text(0);
}

}  // namespace mirvel
