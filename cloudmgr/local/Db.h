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
  // refusing one that exists. Writers that name the same `writerLock` file
  // take turns on it (see Transaction).
  Db(const std::string &path, int busyTimeoutMs, OpenMode mode = kExisting,
     std::string writerLock = {});
  ~Db();
  Db(const Db &) = delete;
  Db &operator=(const Db &) = delete;

  void Exec(const char *sql);
  void SetBusyTimeout(int ms);
  std::int64_t LastInsertId();
  sqlite3 *handle() { return db_; }
  [[noreturn]] void FailLast(const char *what);

  // The writers' queue: an exclusive lock on the writer-lock file, held
  // from before BEGIN IMMEDIATE until after COMMIT or ROLLBACK. A waiter
  // blocks in the kernel, which hands the lock on as soon as it is free
  // (SQLite's busy handler sleeps and retries, so a writer that arrives
  // later often wins). Waits at most the busy timeout (0x80040305 then),
  // or without a limit when `unbounded`. Throws 0x80040316 when the file
  // cannot be opened (0x80070004 without a descriptor left).
  void LockWriters(bool unbounded);
  void UnlockWriters() noexcept;

 private:
  friend class Stmt;
  sqlite3_stmt *Take(const char *sql);
  void Give(const char *sql, sqlite3_stmt *stmt);

  sqlite3 *db_ = nullptr;
  std::string writerLock_;
  int writerLockFd_ = -1;  // opened at the first write
  int busyTimeoutMs_ = 0;
  // Idle prepared statements by their text.
  std::unordered_map<std::string, std::vector<sqlite3_stmt *>> cache_;
};

// BEGIN IMMEDIATE (or a deferred BEGIN for a read snapshot) on
// construction; rolls back unless Commit() was called. A write transaction
// first waits its turn in the writers' queue (Db::LockWriters), so SQLite's
// busy handler is left only for writers outside the library.
class Transaction {
 public:
  // kCommitWrite waits for its turn without a limit: the commit of work
  // already done (a transfer's content in place) never fails for others.
  enum Mode { kWrite, kRead, kCommitWrite };
  explicit Transaction(Db &db, Mode mode = kWrite);
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;
  void Commit();

 private:
  Db &db_;
  const Mode mode_;
  bool done_ = false;
};

}  // namespace cloudmgr
