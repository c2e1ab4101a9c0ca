// A thin layer of our own over the SQLite C API: a connection with a cache of prepared
// statements, statements with typed binding and strictly typed column readers, and
// transactions that roll back on every path that does not commit. Every failure is the
// database's own English message, with no text added.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mirvel::sqlite {

// A value bound to a "?" of a statement built at run time.
using Param = std::variant<std::int64_t, std::string>;

class Connection;

// A prepared statement. Borrowed from the connection's cache (reset and its bindings
// cleared when the handle goes) or, when the same text is already in use, owned.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binding by 1-based parameter index.
  Result<void> bind_int(int index, std::int64_t value);
  Result<void> bind_real(int index, double value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_null(int index);
  Result<void> bind_opt_int(int index, std::optional<std::int64_t> value);
  Result<void> bind_param(int index, const Param& value);
  // Binds the values to ?1, ?2, ... in order.
  Result<void> bind_params(const std::vector<Param>& values);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done; rows, if any, are passed over.
  Result<void> run();

  // Column readers (0-based). Like the database's own row conversions they accept only
  // the matching storage class: NULL where text or an integer is expected fails with
  // "Invalid column type Null at index: 2, name: text".
  Result<std::int64_t> get_int(int column) const;
  Result<std::optional<std::int64_t>> get_opt_int(int column) const;
  Result<std::string> get_text(int column) const;
  Result<bool> get_bool(int column) const;  // any non-zero integer is true
  bool is_null(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}
  Error error() const;
  Error column_type_error(int column) const;

  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache slot's flag; null when this handle owns stmt_
};

class Connection {
 public:
  // Opens (and creates when missing) the file for reading and writing; URI file names are
  // accepted. The connection does no locking of its own: its owner serialises its use.
  static Result<Connection> open(const std::string& path);
  // Opens an existing file for reading only.
  static Result<Connection> open_read_only(const std::string& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  // Settings for a connection to a file that came from outside (a database the user
  // picked): SQLITE_DBCONFIG_DEFENSIVE on, PRAGMA trusted_schema = OFF, extension
  // loading off, so that the file's own schema cannot run functions with side effects or
  // corrupt it on purpose.
  Result<void> harden();

  // Runs a batch of statements in one call.
  Result<void> exec(const char* sql);
  // A statement for the text, from the cache when possible.
  Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;
  Error last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    std::uint64_t last_used = 0;
  };

  Connection() = default;
  static Result<Connection> open_with(const std::string& path, int flags);
  void close();

  sqlite3* db_ = nullptr;
  // Statements are prepared once per text. Texts built at run time (filters) vary, so the
  // cache is bounded; an idle statement used least recently makes room.
  std::unordered_map<std::string, CachedStatement> cache_;
  std::uint64_t use_counter_ = 0;
};

// A transaction: "BEGIN DEFERRED" or "BEGIN IMMEDIATE" ... "COMMIT". Unless commit()
// succeeds, the destructor sends "ROLLBACK" when the connection is still inside a
// transaction (its outcome ignored: the caller reports the first error).
class Transaction {
 public:
  enum class Kind { Deferred, Immediate };
  static Result<Transaction> begin(Connection& connection, Kind kind = Kind::Deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;  // null once finished or moved from
};

}  // namespace mirvel::sqlite
