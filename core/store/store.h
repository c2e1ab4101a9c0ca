// The store: Mirvel's history in one SQLite file (voice.db) behind one lock. Opening a
// file brings its schema up to the current version; every store operation holds the lock
// for its whole run, from whatever thread calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/store/sqlite.h"

namespace mirvel {

// The schema version the store works with (PRAGMA user_version).
inline constexpr std::int64_t kSchemaVersion = 3;

class Store {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Exclusive use of the connection for as long as the object lives.
  class Lock {
   public:
    sqlite::Connection& connection() const { return *connection_; }

   private:
    friend class Store;
    Lock(std::mutex& mutex, sqlite::Connection& connection)
        : hold_(mutex), connection_(&connection) {}
    std::unique_lock<std::mutex> hold_;
    sqlite::Connection* connection_;
  };

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // Takes the store's lock. Work that spans several statements of its own (the export's
  // copy, the import's merge) holds it across them.
  Lock lock() const;

  // The current time in whole milliseconds since the Unix epoch, by the store's clock (the
  // system clock unless replaced); a clock set before 1970 is an error.
  Result<std::int64_t> now_ms() const;
  // Replaces the clock (tests); call before the store is shared.
  void set_clock(Clock clock);

 private:
  friend Result<Store> open_store(const std::string& path);
  friend Result<Store> open_untrusted_store(const std::string& path);
  struct Shared;
  explicit Store(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

// Opens (creating when missing) the database file and migrates it to kSchemaVersion.
// A file at a higher version is opened without change.
Result<Store> open_store(const std::string& path);
// open_store for a file that came from outside (the import's working copy): the
// connection is hardened (sqlite::Connection::harden) before the file's schema is read.
Result<Store> open_untrusted_store(const std::string& path);

// Today's local date moved by `days`, as YYYY-MM-DD.
Result<std::string> local_date_with_modifier(const Store& store, std::int64_t days);
// The local date and time of an instant (milliseconds since the epoch) as
// "YYYY-MM-DD HH:MM".
Result<std::string> format_local_minute(const Store& store, std::int64_t instant_ms);

// One migration step (1, 2 or 3) on a connection the caller holds, each in its own
// transaction; steps 2 and 3 re-read the version inside their transaction and commit
// without change when another connection got there first. Used by open_store.
Result<void> run_migration_step(sqlite::Connection& connection, int step);

}  // namespace mirvel
