#include "cloudmgr/local/Db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"

namespace cloudmgr {

namespace {

// SQLite's failure caused by the process or system running out of
// descriptors.
bool OutOfDescriptorsIn(sqlite3 *db) {
  const int err = db != nullptr ? sqlite3_system_errno(db) : 0;
  return err == EMFILE || err == ENFILE;
}

}  // namespace

Db::Db(const std::string &path, int busyTimeoutMs, OpenMode mode,
       std::string writerLock)
    : writerLock_(std::move(writerLock)) {
  if (mode == kCreate) {
    static std::mutex creating;
    std::lock_guard<std::mutex> lock(creating);
    UniqueFd fd(Sys().open(path.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                           0600));
    if (!fd.valid()) {
      Fail(OutOfDescriptors() ? Fault::kOutOfDescriptors : Fault::kStoreWrite,
           "the catalog cannot be created");
    }
  } else {
    struct stat st;
    if (Sys().lstat(path.c_str(), &st) != 0) {
      Fail(Fault::kUnknownFormat,
           "the store has no catalog (catalog.db is missing)");
    }
    if (!S_ISREG(st.st_mode)) {
      Fail(Fault::kUnknownFormat, "catalog.db is not a regular file");
    }
  }
  const int rc = sqlite3_open_v2(
      path.c_str(), &db_,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    const bool outOfDescriptors = OutOfDescriptorsIn(db_);
    sqlite3_close(db_);
    db_ = nullptr;
    Fail(outOfDescriptors ? Fault::kOutOfDescriptors : Fault::kCatalogFailed,
         "the catalog cannot be opened");
  }
  sqlite3_extended_result_codes(db_, 1);
  SetBusyTimeout(busyTimeoutMs);
  try {
    Exec("PRAGMA journal_mode=WAL");
    // A commit reported done survives a power cut.
    Exec("PRAGMA synchronous=FULL");
    Exec("PRAGMA foreign_keys=ON");
  } catch (...) {
    sqlite3_close(db_);  // no destructor runs for a constructor that throws
    db_ = nullptr;
    throw;
  }
}

Db::~Db() {
  if (writerLockFd_ >= 0) Sys().close(writerLockFd_);
  for (auto &[sql, stmts] : cache_) {
    for (sqlite3_stmt *stmt : stmts) sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db_);
}

sqlite3_stmt *Db::Take(const char *sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.empty()) {
    sqlite3_stmt *stmt = it->second.back();
    it->second.pop_back();
    return stmt;
  }
  sqlite3_stmt *stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    FailLast("catalog statement cannot be prepared");
  }
  return stmt;
}

// Resetting ends the statement's read, and clearing drops its old values before reuse. Two stay
// idle per text, so a third is finalized. Destructors call this, so a failed allocation is
// swallowed and the statement finalized as well.
void Db::Give(const char *sql, sqlite3_stmt *stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  try {
    auto &idle = cache_[sql];
    if (idle.size() < 2) {
      idle.push_back(stmt);
      return;
    }
  } catch (...) {
  }
  sqlite3_finalize(stmt);
}

void Db::FailLast(const char *what) {
  std::string message = std::string(what) + ": " + sqlite3_errmsg(db_);
  const int code = sqlite3_errcode(db_) & 0xFF;
  if ((code == SQLITE_CANTOPEN || code == SQLITE_IOERR) &&
      OutOfDescriptorsIn(db_)) {
    Fail(Fault::kOutOfDescriptors, message);
  }
  if (code == SQLITE_FULL || code == SQLITE_IOERR) {
    Fail(Fault::kStoreWrite, message);
  }
  if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
    Fail(Fault::kUnknownFormat, "the catalog is damaged: " + message);
  }
  Fail(Fault::kCatalogFailed, message);
}

void Db::Exec(const char *sql) {
  char *error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    sqlite3_free(error);
    FailLast("catalog statement failed");
  }
}

namespace {

bool SetWriterLock(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  for (;;) {
    if (Sys().fcntl_lock(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) {
      return true;
    }
    if (errno != EINTR) return false;
  }
}

// One timed wait for the writers' lock, on a thread of its own since the
// kernel's wait has no time limit. The waiting thread holds a second
// descriptor of the same open file: a lock taken through it is the
// connection's. A caller that gives up closes its own descriptor, so the
// lock the thread may still get goes again when that thread closes its one.
struct LockWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool locked = false;
};

}  // namespace

void Db::LockWriters(bool unbounded) {
  if (writerLock_.empty()) return;
  if (writerLockFd_ < 0) {
    writerLockFd_ = Sys().open(writerLock_.c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (writerLockFd_ < 0) {
      Fail(OutOfDescriptors() ? Fault::kOutOfDescriptors : Fault::kStoreWrite,
           "the writers' lock cannot be opened");
    }
  }
  // An open-file-description lock: two connections of one process queue
  // like two processes, and a writer that dies leaves the queue.
  if (unbounded || busyTimeoutMs_ <= 0) {
    if (SetWriterLock(writerLockFd_, F_WRLCK, /*wait=*/true)) return;
    Fail(Fault::kStoreWrite, "the writers' lock cannot be taken");
  }
  // Even a free lock is asked for by the waiting thread: a writer that
  // tried for it first without waiting would overtake the ones the kernel
  // is waking (measured: a few writers then starve the rest).
  UniqueFd second(Sys().fcntl(writerLockFd_, F_DUPFD_CLOEXEC, 0));
  if (!second.valid()) {
    Fail(OutOfDescriptors() ? Fault::kOutOfDescriptors : Fault::kStoreWrite,
         "the writers' lock cannot be taken");
  }
  auto wait = std::make_shared<LockWait>();
  try {
    std::thread([wait, fd = second.Release()] {
      const bool locked = SetWriterLock(fd, F_WRLCK, /*wait=*/true);
      // Closed before the caller is told, so that no call of this thread
      // comes after the operation that waited (the caller's descriptor keeps
      // the lock, if it is there).
      Sys().close(fd);
      {
        std::lock_guard<std::mutex> lock(wait->mutex);
        wait->done = true;
        wait->locked = locked;
      }
      wait->cv.notify_all();
    }).detach();
  } catch (const std::system_error &) {
    Fail(Fault::kCatalogFailed, "no thread to wait for the writers' lock");
  }
  std::unique_lock<std::mutex> lock(wait->mutex);
  if (wait->cv.wait_for(lock, std::chrono::milliseconds(busyTimeoutMs_),
                        [&] { return wait->done; })) {
    if (wait->locked) return;
    Fail(Fault::kStoreWrite, "the writers' lock cannot be taken");
  }
  Sys().close(writerLockFd_);
  writerLockFd_ = -1;
  Fail(Fault::kCatalogFailed,
       "the catalog is busy: other writers held it past the "
       "timeout");
}

void Db::UnlockWriters() noexcept {
  if (writerLockFd_ >= 0) SetWriterLock(writerLockFd_, F_UNLCK, false);
}

void Db::SetBusyTimeout(int ms) {
  busyTimeoutMs_ = ms;
  sqlite3_busy_timeout(db_, ms);
}

std::int64_t Db::LastInsertId() { return sqlite3_last_insert_rowid(db_); }

Stmt::Stmt(Db &db, const char *sql) : db_(db), sql_(sql) {
  stmt_ = db_.Take(sql);
}

Stmt::~Stmt() { db_.Give(sql_.c_str(), stmt_); }

Stmt &Stmt::Bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    db_.FailLast("catalog bind failed");
  }
  return *this;
}

Stmt &Stmt::Bind(int index, const std::string &value) {
  if (sqlite3_bind_text(stmt_, index, value.data(),
                        static_cast<int>(value.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    db_.FailLast("catalog bind failed");
  }
  return *this;
}

Stmt &Stmt::BindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) {
    db_.FailLast("catalog bind failed");
  }
  return *this;
}

bool Stmt::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_.FailLast("catalog step failed");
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
  // The text is fetched before its length, since the fetch may convert the value and change its
  // byte count. NULL gives an empty string; IsNull tells the two apart.
  const auto *text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(
      reinterpret_cast<const char *>(text),
      static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Stmt::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Transaction::Transaction(Db &db, Mode mode) : db_(db), mode_(mode) {
  if (mode_ == kRead) {
    db_.Exec("BEGIN");
    return;
  }
  db_.LockWriters(mode_ == kCommitWrite);
  try {
    db_.Exec("BEGIN IMMEDIATE");
  } catch (...) {
    db_.UnlockWriters();
    throw;
  }
}

Transaction::~Transaction() {
  if (!done_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  if (mode_ != kRead) db_.UnlockWriters();
}

void Transaction::Commit() {
  db_.Exec("COMMIT");
  done_ = true;
}

}  // namespace cloudmgr
