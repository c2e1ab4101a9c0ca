/*
 * Wraps the SQLite C API in types that report failures as Result values. A Connection owns the
 * database handle and a cache of prepared statements, keyed by SQL text. prepare lends a cached
 * statement to a Statement through a pointer to the cache entry's in_use flag. The Statement's
 * destructor resets the statement and clears that flag, so the same text can be borrowed again.
 * Statement reads check the storage class strictly, and a Transaction rolls back in its destructor
 * unless its COMMIT succeeded.
 */
#include "core/store/sqlite.h"

#include <limits>
#include <utility>

#include <sqlite3.h>

namespace mirvel::sqlite {

namespace {

// Enough for every fixed statement of the store and the filters in common use.
constexpr std::size_t kCacheCapacity = 64;

// sqlite3_open_v2 leaves the handle null only when it could not allocate one, hence the fixed
// text.
Error message_of(sqlite3* db) {
  return Error::message(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// --- Statement -------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)) {}

// A non-null in_use_ means the statement belongs to the cache and is only handed back. A statement
// with a null in_use_ was prepared outside the cache and is finalized here.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    // Back to the cache, ready for the next use: no open read, no old values bound.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Error Statement::error() const {
  return message_of(sqlite3_db_handle(stmt_));
}

// The message names the storage class found and the column's index and name.
Error Statement::column_type_error(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return Error::message(
      std::string("Invalid column type ") + storage_class_name(sqlite3_column_type(stmt_, column)) +
      " at index: " + std::to_string(column) + ", name: " + (name != nullptr ? name : ""));
}

Result<void> Statement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(error());
  return {};
}

Result<void> Statement::bind_real(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return fail(error());
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
Result<void> Statement::bind_text(int index, std::string_view value) {
  // An empty view may have no data pointer, which SQLite would bind as NULL.
  const char* bytes = value.data() != nullptr ? value.data() : "";
  if (sqlite3_bind_text64(stmt_, index, bytes, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return fail(error());
  }
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(error());
  return {};
}

Result<void> Statement::bind_opt_int(int index, std::optional<std::int64_t> value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

Result<void> Statement::bind_param(int index, const Param& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return bind_int(index, *n);
  // Any Param that is not an integer is bound as text.
  return bind_text(index, std::get<std::string>(value));
}

Result<void> Statement::bind_params(const std::vector<Param>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite parameters start at 1, so values[0] binds the first "?". The vector must therefore
    // list values in the order the placeholders appear in the SQL.
    RETURN_IF_ERROR(bind_param(static_cast<int>(i) + 1, values[i]));
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any result other than a row or done, such as busy or a constraint failure, fails with the
  // connection's message.
  return fail(error());
}

// Steps until done and discards any rows. It is used for statements run only for their effect.
Result<void> Statement::run() {
  for (;;) {
    ASSIGN_OR_RETURN(bool row, step());
    if (!row) return {};
  }
}

Result<std::int64_t> Statement::get_int(int column) const {
  // The check is strict: an integer stored as text or real fails instead of being converted.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return fail(column_type_error(column));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Statement::get_opt_int(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return fail(column_type_error(column));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::string> Statement::get_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(column_type_error(column));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is read after the text pointer, so it measures the text as converted.
  const int bytes = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return fail(error());  // out of memory while converting
  return std::string(text, static_cast<std::size_t>(bytes));
}

Result<bool> Statement::get_bool(int column) const {
  // Any nonzero integer is true. A non-integer column fails as in get_int.
  ASSIGN_OR_RETURN(std::int64_t n, get_int(column));
  return n != 0;
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// --- Connection ------------------------------------------------------------------------

Result<Connection> Connection::open_with(const std::string& path, int flags) {
  Connection c;
  // SQLITE_OPEN_URI lets the path also be a "file:" URI.
  const int rc = sqlite3_open_v2(path.c_str(), &c.db_, flags | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) return fail(message_of(c.db_));  // ~Connection closes the handle
  // Extended result codes make failures more specific than the primary codes.
  sqlite3_extended_result_codes(c.db_, 1);
  return c;
}

Result<Connection> Connection::open(const std::string& path) {
  // NOMUTEX leaves the connection without SQLite's own mutex, so calls on it must not overlap.
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> Connection::open_read_only(const std::string& path) {
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      use_counter_(other.use_counter_) {
  // The moved-from cache is emptied so that its destructor does not finalize statements this
  // object now owns.
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The handle and statements held so far are released before the other's are taken over.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
    use_counter_ = other.use_counter_;
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  // Cached statements are finalized before the handle is closed. sqlite3_close_v2 defers the
  // actual close while any other statement is still open.
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<void> Connection::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(last_error());
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // The lookup uses the exact text, so texts that differ only in spacing are separate entries.
  auto found = cache_.find(std::string(sql));
  // A cached statement already on loan, as in a nested read of the same SQL, is not shared. A
  // fresh one is prepared below instead.
  if (found != cache_.end() && !found->second.in_use) {
    found->second.in_use = true;
    found->second.last_used = ++use_counter_;
    return Statement(found->second.stmt, &found->second.in_use);
  }

  const bool cacheable = found == cache_.end();
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(
      db_, sql.data(), static_cast<int>(sql.size()),
      cacheable ? static_cast<unsigned>(SQLITE_PREPARE_PERSISTENT) : 0u, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(last_error());
  }
  // Empty or comment-only text prepares successfully but yields no statement.
  if (stmt == nullptr) return fail_message("not an SQL statement");  // empty text
  // The same text already borrowed (a read nested in another): this handle owns its own.
  if (!cacheable) return Statement(stmt, nullptr);

  // When the cache is full, the least recently lent statement that is not on loan is evicted.
  if (cache_.size() >= kCacheCapacity) {
    auto victim = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (!it->second.in_use &&
          (victim == cache_.end() || it->second.last_used < victim->second.last_used)) {
        victim = it;
      }
    }
    // If every cached statement is on loan, the new one is returned uncached and is finalized when
    // its Statement ends.
    if (victim == cache_.end()) return Statement(stmt, nullptr);  // all busy: do not cache
    sqlite3_finalize(victim->second.stmt);
    cache_.erase(victim);
  }
  auto& entry = cache_[std::string(sql)];
  entry.stmt = stmt;
  entry.in_use = true;
  entry.last_used = ++use_counter_;
  return Statement(stmt, &entry.in_use);
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t Connection::changes() const {
  // The count is of rows touched by the most recent INSERT, UPDATE or DELETE on this connection.
  return sqlite3_changes64(db_);
}

Result<void> Connection::harden() {
  int state = 0;
  // Turns on defensive mode, disables extension loading and stops trusting the schema. `state`
  // receives each setting's result and is not read.
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, &state) != SQLITE_OK ||
      sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &state) != SQLITE_OK ||
      sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &state) != SQLITE_OK) {
    return fail(last_error());
  }
  return exec("PRAGMA trusted_schema = OFF;");
}

bool Connection::in_transaction() const {
  // Autocommit is off exactly while a transaction is open.
  return sqlite3_get_autocommit(db_) == 0;
}

Error Connection::last_error() const {
  return message_of(db_);
}

// --- Transaction -----------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection, Kind kind) {
  // IMMEDIATE takes the write lock at BEGIN; DEFERRED waits for the first access.
  RETURN_IF_ERROR(connection.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // After a commit or a move, connection_ is null and nothing is done. The rollback also runs only
  // while a transaction is still open, and its error is ignored.
  if (connection_ != nullptr && connection_->in_transaction()) {
    (void)connection_->exec("ROLLBACK");
  }
}

Result<void> Transaction::commit() {
  Connection* connection = connection_;
  auto committed = connection->exec("COMMIT");
  // On failure the destructor rolls back if the transaction is still open.
  if (committed) connection_ = nullptr;
  return committed;
}

}  // namespace mirvel::sqlite
