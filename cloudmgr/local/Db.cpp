#include "cloudmgr/local/Db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"

namespace cloudmgr {
namespace {

// Creates a missing catalog file with 0600 (SQLite gives its -wal and -shm
// files the permissions of the database file); an existing one is left
// alone. Closing any descriptor of a file drops every POSIX lock this
// process holds on it, the locks of its open SQLite connections included,
// and those locks are what keeps other processes from checkpointing and
// deleting the -wal and -shm files under them. So the file is only ever
// opened here when O_EXCL proves it new, and the mutex keeps a connection
// of another thread from locking the new file before its descriptor is
// closed again.
bool CreateCatalogFile(const std::string &path) {
  static std::mutex creating;
  std::lock_guard<std::mutex> lock(creating);
  UniqueFd fd(::open(path.c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  return fd.valid() || errno == EEXIST;
}

}  // namespace

Db::Db(const std::string &path, int busyTimeoutMs) {
  if (!CreateCatalogFile(path)) {
    throw CloudError(kServerFailed, kServerInternal,
                     "catalog cannot be opened");
  }
  const int rc = sqlite3_open_v2(
      path.c_str(), &db_,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw CloudError(kServerFailed, kServerInternal,
                     "catalog cannot be opened");
  }
  sqlite3_extended_result_codes(db_, 1);
  SetBusyTimeout(busyTimeoutMs);
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=NORMAL");
  Exec("PRAGMA foreign_keys=ON");
}

Db::~Db() { sqlite3_close_v2(db_); }

void Db::Fail(const char *what) {
  std::string message = std::string(what) + ": " + sqlite3_errmsg(db_);
  const int code = sqlite3_errcode(db_);
  if (code == SQLITE_FULL || code == SQLITE_IOERR ||
      (code & 0xFF) == SQLITE_IOERR) {
    throw CloudError(kWriteServer, kServerInternal, message);
  }
  throw CloudError(kServerFailed, kServerInternal, message);
}

void Db::Exec(const char *sql) {
  char *error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    sqlite3_free(error);
    Fail("catalog statement failed");
  }
}

void Db::SetBusyTimeout(int ms) { sqlite3_busy_timeout(db_, ms); }

std::int64_t Db::LastInsertId() { return sqlite3_last_insert_rowid(db_); }

Stmt::Stmt(Db &db, const char *sql) : db_(db) {
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    db_.Fail("catalog statement cannot be prepared");
  }
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt &Stmt::Bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    db_.Fail("catalog bind failed");
  }
  return *this;
}

Stmt &Stmt::Bind(int index, const std::string &value) {
  if (sqlite3_bind_text(stmt_, index, value.data(),
                        static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    db_.Fail("catalog bind failed");
  }
  return *this;
}

Stmt &Stmt::BindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) {
    db_.Fail("catalog bind failed");
  }
  return *this;
}

bool Stmt::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_.Fail("catalog step failed");
}

void Stmt::Run() {
  while (Step()) {
  }
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Stmt::Int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Stmt::Text(int column) const {
  const auto *text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(
      reinterpret_cast<const char *>(text),
      static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Stmt::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Transaction::Transaction(Db &db, Mode mode) : db_(db) {
  db_.Exec(mode == kWrite ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (!done_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  db_.Exec("COMMIT");
  done_ = true;
}

}  // namespace cloudmgr
