#pragma once

// The journal's thin layer over SQLite's C API: owners for a connection and its statements, and
// failures as exceptions that the journal catches before its callers could see them.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace morvel::journal::sql {

class Error : public std::runtime_error {
public:
  Error(int code, int systemErrno, const std::string& message)
      : std::runtime_error(message), code_(code), systemErrno_(systemErrno) {}
  // The primary result code (SQLITE_IOERR, SQLITE_CORRUPT...).
  int code() const { return code_; }
  // The English text of the errno behind an I/O failure, else SQLite's own message.
  std::string reason() const;

private:
  int code_;
  int systemErrno_;
};

// A statement borrowed from its connection's cache. Reset when it goes, so that no read stays
// open to hold back the write-ahead log's checkpoint, and no binding outlives the bound text.
class Statement {
public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t value);
  // Byte for byte, NULs included. The text must live until the statement has run.
  Statement& bind(int index, std::string_view text);
  // Steps once: true while there is a row.
  bool next();
  // Runs to the end and makes the statement ready to run again.
  void run();
  // NULL reads as 0 and as empty.
  std::int64_t integer(int column) const;
  std::string_view text(int column) const;

private:
  sqlite3_stmt* stmt_;
};

class Connection {
public:
  // `flags` as for sqlite3_open_v2. Throws Error.
  Connection(const std::string& path, int flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }
  // Statements without parameters, such as the schema's.
  void exec(const char* sql);
  // Prepared once per connection; `sql` must outlive the connection (a literal).
  Statement prepare(std::string_view sql);
  // The failure of the last call on this connection.
  Error failure() const;

  std::int64_t changes() const;
  std::int64_t lastInsertId() const;
  bool inTransaction() const;

private:
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const;
  };
  sqlite3* db_ = nullptr;
  // Declared after db_, so the statements go before the connection closes.
  std::unordered_map<std::string_view, std::unique_ptr<sqlite3_stmt, Finalize>> cache_;
};

// BEGIN IMMEDIATE: the write lock is taken at once, not half way through. Rolled back when it
// goes without commit().
class Transaction {
public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

private:
  Connection& connection_;
  bool open_ = true;
};

} // namespace morvel::journal::sql
