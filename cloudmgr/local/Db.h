// A thin RAII layer over one SQLite connection. Failures throw CloudError:
// 0x80040305 with server code 500, 0x80040316 when the disk is full or
// fails, 0x80040307 when the file is not a catalog or is damaged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace cloudmgr {

class Db;

// A prepared statement, taken from the connection's cache and given back
// (reset) when it goes.
class Stmt {
 public:
  Stmt(Db &db, const char *sql);
  Stmt(Db &db, const std::string &sql) : Stmt(db, sql.c_str()) {}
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
  std::string sql_;
  sqlite3_stmt *stmt_ = nullptr;
};

class Db {
 public:
  enum OpenMode { kExisting, kCreate };
  // Opens the database file (never through a symbolic link) in WAL mode with
  // full sync of each commit, the given busy timeout and foreign keys on.
  // kExisting refuses a missing file (0x80040307); kCreate makes a new one,
  // refusing one that exists.
  Db(const std::string &path, int busyTimeoutMs, OpenMode mode = kExisting);
  ~Db();
  Db(const Db &) = delete;
  Db &operator=(const Db &) = delete;

  void Exec(const char *sql);
  void SetBusyTimeout(int ms);
  std::int64_t LastInsertId();
  sqlite3 *handle() { return db_; }
  [[noreturn]] void Fail(const char *what);

 private:
  friend class Stmt;
  sqlite3_stmt *Take(const char *sql);
  void Give(const char *sql, sqlite3_stmt *stmt);

  sqlite3 *db_ = nullptr;
  // Idle prepared statements by their text.
  std::unordered_map<std::string, std::vector<sqlite3_stmt *>> cache_;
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
