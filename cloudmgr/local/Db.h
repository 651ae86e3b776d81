// A thin RAII layer over one SQLite connection. Failures throw CloudError
// (0x80040305 with server code 500).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace cloudmgr {

class Db;

class Stmt {
 public:
  Stmt(Db &db, const char *sql);
  ~Stmt();
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;

  Stmt &Bind(int index, std::int64_t value);
  Stmt &Bind(int index, const std::string &value);
  Stmt &BindNull(int index);
  // Steps once: true while a row is available.
  bool Step();
  // Steps to completion, for statements without rows.
  void Run();
  void Reset();

  std::int64_t Int(int column) const;
  std::string Text(int column) const;
  bool IsNull(int column) const;

 private:
  Db &db_;
  sqlite3_stmt *stmt_ = nullptr;
};

class Db {
 public:
  // Opens (creating if needed) the database file, in WAL mode with the
  // given busy timeout and foreign keys on.
  Db(const std::string &path, int busyTimeoutMs);
  ~Db();
  Db(const Db &) = delete;
  Db &operator=(const Db &) = delete;

  void Exec(const char *sql);
  void SetBusyTimeout(int ms);
  std::int64_t LastInsertId();
  sqlite3 *handle() { return db_; }
  [[noreturn]] void Fail(const char *what);

 private:
  sqlite3 *db_ = nullptr;
};

// BEGIN IMMEDIATE (or a deferred BEGIN for a read snapshot) on
// construction; rolls back unless Commit() was called.
class Transaction {
 public:
  enum Mode { kWrite, kRead };
  explicit Transaction(Db &db, Mode mode = kWrite);
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;
  void Commit();

 private:
  Db &db_;
  bool done_ = false;
};

}  // namespace cloudmgr
