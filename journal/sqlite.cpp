#include "journal/sqlite.h"

#include "core/posix.h"

namespace morvel::journal::sql {

namespace {

// Codes after which the system's errno says what went wrong; after others it may be stale.
bool fromTheSystem(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN;
}

} // namespace

void raise(sqlite3* db, int code) {
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (const int error = db ? sqlite3_system_errno(db) : 0; error != 0 && fromTheSystem(code))
    text += " (" + posix::errnoText(error) + ")";
  throw Error(code, text);
}

void exec(sqlite3* db, const char* sql) {
  if (const int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr); code != SQLITE_OK)
    raise(db, sqlite3_extended_errcode(db));
}

bool Rows::next() {
  const int code = sqlite3_step(stmt_);
  if (code == SQLITE_ROW)
    return true;
  if (code == SQLITE_DONE)
    return false;
  raise(sqlite3_db_handle(stmt_), code);
}

std::string_view Rows::text(int column) const {
  // SQLite wants the text asked for before its length.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!bytes)
    return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  sqlite3_stmt* stmt = nullptr;
  const int code = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  stmt_.reset(stmt);
  check(code);
}

void Stmt::bind(int index, std::string_view text) {
  // A null pointer would bind NULL, not the empty text.
  check(sqlite3_bind_text(stmt_.get(), index, text.data() ? text.data() : "",
                          static_cast<int>(text.size()), SQLITE_STATIC));
}

void Stmt::check(int code) {
  if (code != SQLITE_OK)
    raise(db_, code);
}

Transaction::Transaction(sqlite3* db) : db_(db) {
  exec(db_, "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!done_ && !sqlite3_get_autocommit(db_))
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  exec(db_, "COMMIT");
  done_ = true;
}

} // namespace morvel::journal::sql
