/*
 * Wraps SQLite's C calls so that a statement is compiled once, borrowed for a use and handed back
 * reset. Work runs from prepare() through bind() to next() or run(), and the column readers hold
 * only while next() has just returned true. Failures there become an Error, read from the
 * connection before another call can change it.
 */
#include "journal/sqlite.h"

#include "core/posix.h"

#include <sqlite3.h>

namespace morvel::journal::sql {

namespace {

Error failureOf(sqlite3* db) {
  // The low byte is the primary code: SQLITE_IOERR_READ, 266, becomes 10, SQLITE_IOERR.
  const int code = sqlite3_errcode(db) & 0xff;
  // SQLite keeps the errno only for these two; with any other code it is left from before.
  const bool system = code == SQLITE_IOERR || code == SQLITE_CANTOPEN;
  return Error(code, system ? sqlite3_system_errno(db) : 0, sqlite3_errmsg(db));
}

} // namespace

std::string Error::reason() const {
  return systemErrno_ != 0 ? posix::errnoText(systemErrno_) : what();
}

Statement::~Statement() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
    throw failureOf(sqlite3_db_handle(stmt_));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A null pointer would bind NULL, not an empty text.
  const char* bytes = text.data() ? text.data() : "";
  if (sqlite3_bind_text64(stmt_, index, bytes, text.size(), SQLITE_STATIC, SQLITE_UTF8) !=
      SQLITE_OK)
    throw failureOf(sqlite3_db_handle(stmt_));
  return *this;
}

bool Statement::next() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW)
    return true;
  if (rc == SQLITE_DONE)
    return false;
  // Built before the reset, itself a call on the connection that may replace the message.
  Error error = failureOf(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  throw error;
}

void Statement::run() {
  while (next()) {
  }
  sqlite3_reset(stmt_);
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string_view Statement::text(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!bytes)
    return {};
  // Asked after the text, the length counts UTF-8 bytes. The view lasts only until the next step
  // or reset.
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

void Connection::Finalize::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

Connection::Connection(const std::string& path, int flags) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc == SQLITE_OK)
    return;
  if (!db_)
    throw Error(SQLITE_NOMEM, 0, sqlite3_errstr(rc));
  // The failed handle holds the message and must be closed here, as a constructor that throws
  // never gets its destructor run.
  Error error = failureOf(db_);
  sqlite3_close_v2(db_);
  throw error;
}

Connection::~Connection() {
  // Members go after this body, so without the clear the close would come before the statements
  // are finalized.
  cache_.clear();
  sqlite3_close_v2(db_);
}

void Connection::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw failure();
}

Statement Connection::prepare(std::string_view sql) {
  auto& slot = cache_[sql];
  if (!slot) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, nullptr) != SQLITE_OK) {
      cache_.erase(sql);
      throw failure();
    }
    slot.reset(stmt);
  }
  // The same text yields the same sqlite3_stmt, so one Statement must be gone before the next is
  // prepared from it.
  return Statement(slot.get());
}

Error Connection::failure() const {
  return failureOf(db_);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

std::int64_t Connection::lastInsertId() const {
  return sqlite3_last_insert_rowid(db_);
}

bool Connection::inTransaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

Transaction::Transaction(Connection& connection) : connection_(connection) {
  connection_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  // A failed statement may have ended the transaction already.
  if (open_ && connection_.inTransaction())
    sqlite3_exec(connection_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  // If COMMIT throws, open_ stays true and the destructor rolls back.
  connection_.exec("COMMIT");
  open_ = false;
}

} // namespace morvel::journal::sql
