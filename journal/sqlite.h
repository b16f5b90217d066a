#pragma once

// The little of SQLite the journal uses: handles that free themselves, and failures that throw
// sql::Error so that one place decides what a failure means.

#include <concepts>
#include <cstdint>
#include <memory>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvel::journal::sql {

// A failed SQLite call: the extended result code, and SQLite's text with the system's reason
// when there is one ("disk I/O error (File too large)").
class Error : public std::runtime_error {
public:
  Error(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }
  int primary() const { return code_ & 0xff; }

private:
  int code_;
};

// Throws the connection's last failure, which `code` reports.
[[noreturn]] void raise(sqlite3* db, int code);

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

// Runs statements that take no parameters.
void exec(sqlite3* db, const char* sql);

// The rows of one execution. Resets the statement and drops its parameters when it goes, so a
// statement is ready again however its use ended.
class Rows {
public:
  explicit Rows(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Rows() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // False once there are no more rows.
  bool next();
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  // Valid until the next row.
  std::string_view text(int column) const;

private:
  sqlite3_stmt* stmt_;
};

// A statement prepared once and run many times.
class Stmt {
public:
  Stmt(sqlite3* db, std::string_view sql);

  // Parameters stay bound until the next execution ends. Texts are read during it only.
  template <std::integral T> void bind(int index, T value) {
    check(sqlite3_bind_int64(stmt_.get(), index, static_cast<sqlite3_int64>(value)));
  }
  void bind(int index, std::string_view text);

  // Binds the arguments to ?1, ?2... in order.
  template <class... Args> Rows query(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return Rows(stmt_.get());
  }
  // Runs to the end; returns how many rows it changed.
  template <class... Args> std::int64_t run(const Args&... args) {
    {
      Rows rows = query(args...);
      while (rows.next()) {
      }
    }
    return sqlite3_changes64(db_);
  }

private:
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };

  void check(int code);

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// BEGIN IMMEDIATE on construction; rolled back when it goes without commit().
class Transaction {
public:
  explicit Transaction(sqlite3* db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

private:
  sqlite3* db_;
  bool done_ = false;
};

} // namespace morvel::journal::sql
