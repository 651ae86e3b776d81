#include "cloudmgr/local/LocalAdmin.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/local/StoreDir.h"

namespace cloudmgr {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr std::size_t kReadBytes = 1u << 20;

struct CloseDb {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

[[noreturn]] void CatalogFailure(sqlite3 *db, const char *what) {
  Fail(Fault::kCatalogFailed,
       std::string("catalog: ") + what +
           (db != nullptr ? std::string(": ") + sqlite3_errmsg(db)
                          : std::string()));
}

// A connection that can only read: opening it creates nothing, and nothing
// is written through it.
DbHandle OpenCatalogReadOnly(const StoreDir &dir) {
  sqlite3 *raw = nullptr;
  const int rc =
      sqlite3_open_v2(StoreLayout(dir.path()).CatalogPath().c_str(), &raw,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) CatalogFailure(db.get(), "cannot be opened");
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

StmtHandle Prepare(sqlite3 *db, const char *sql) {
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    CatalogFailure(db, "cannot be read");
  }
  return StmtHandle(raw);
}

std::string Column(sqlite3_stmt *stmt, int column) {
  const auto *text =
      reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
  return text != nullptr ? std::string(text) : std::string();
}

struct FileRow {
  std::string path;
  std::string content;
  std::int64_t size = 0;
  std::string md5;
};

// Every file of the catalog, in one read.
std::vector<FileRow> ReadFiles(sqlite3 *db) {
  const StmtHandle stmt =
      Prepare(db,
              "SELECT path, blob, size, md5 FROM items WHERE is_folder = 0 "
              "ORDER BY path");
  std::vector<FileRow> rows;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    rows.push_back({Column(stmt.get(), 0), Column(stmt.get(), 1),
                    sqlite3_column_int64(stmt.get(), 2),
                    Column(stmt.get(), 3)});
  }
  if (rc != SQLITE_DONE) CatalogFailure(db, "cannot be read");
  return rows;
}

// Whether the catalog still records the file as it was read.
bool Unchanged(sqlite3 *db, const FileRow &row) {
  const StmtHandle stmt = Prepare(
      db,
      "SELECT 1 FROM items WHERE path = ?1 AND is_folder = 0 AND blob = ?2 "
      "AND size = ?3 AND md5 = ?4");
  sqlite3_bind_text(stmt.get(), 1, row.path.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, row.content.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt.get(), 3, row.size);
  sqlite3_bind_text(stmt.get(), 4, row.md5.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    CatalogFailure(db, "cannot be read");
  }
  return rc == SQLITE_ROW;
}

// The used bytes the catalog keeps against the sum of the files' sizes, read
// in one snapshot; nullopt when they agree or the catalog keeps no count.
std::optional<StoreProblem> CheckUsedBytes(sqlite3 *db) {
  auto one = [db](const char *sql, std::int64_t &value) {
    const StmtHandle stmt = Prepare(db, sql);
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      CatalogFailure(db, "cannot be read");
    }
    if (rc == SQLITE_ROW) value = sqlite3_column_int64(stmt.get(), 0);
    return rc == SQLITE_ROW;
  };
  auto exec = [db](const char *sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      CatalogFailure(db, "cannot be read");
    }
  };
  exec("BEGIN");
  std::int64_t tables = 0;
  one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
      "name = 'used_bytes'",
      tables);
  std::optional<std::int64_t> recorded;
  std::int64_t counted = 0;
  if (tables > 0) {
    std::int64_t value = 0;
    if (one("SELECT value FROM used_bytes WHERE id = 1", value)) {
      recorded = value;
    }
    one("SELECT COALESCE(SUM(size), 0) FROM items WHERE is_folder = 0",
        counted);
  }
  exec("COMMIT");
  if (tables == 0 || recorded == counted) return std::nullopt;
  return StoreProblem{StoreProblemKind::kCount, "used_bytes", "",
                      "recorded " +
                          (recorded ? std::to_string(*recorded) : "nothing") +
                          ", counted " + std::to_string(counted)};
}

std::string ToLower(std::string text) {
  for (auto &c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The problem of one file, or nullopt when its content is as recorded.
std::optional<StoreProblem> CheckFile(const StoreDir &dir, const FileRow &row) {
  auto problem = [&](StoreProblemKind kind, std::string detail) {
    return StoreProblem{kind, row.path, row.content, std::move(detail)};
  };
  if (!StoreLayout::IsContentId(row.content)) {
    return problem(
        StoreProblemKind::kBadContentId,
        "content id '" + row.content + "' is not one the store makes");
  }
  const std::string relative = StoreLayout::BlobIn(row.content);
  const std::string where = " (" + relative + ")";
  // No link is followed, in content/ or at the file itself.
  const UniqueFd fd = dir.Open(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (!fd.valid()) {
    const int error = errno;
    if (error == ENOENT) {
      return problem(StoreProblemKind::kMissing, "content missing" + where);
    }
    if (error == ELOOP || error == ENOTDIR) {
      return problem(StoreProblemKind::kNotAFile,
                     "content is not a regular file" + where);
    }
    return problem(
        StoreProblemKind::kUnreadable,
        std::string("content cannot be read: ") + std::strerror(error) + where);
  }
  if (Sys().fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return problem(StoreProblemKind::kNotAFile,
                   "content is not a regular file" + where);
  }
  if (st.st_size != row.size) {
    return problem(StoreProblemKind::kSize,
                   "size " + std::to_string(st.st_size) + ", recorded " +
                       std::to_string(row.size));
  }
  Md5 md5;
  std::vector<char> buffer(kReadBytes);
  for (;;) {
    const ssize_t n = ReadSome(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      return problem(StoreProblemKind::kUnreadable,
                     std::string("content cannot be read: ") +
                         std::strerror(errno) + where);
    }
    if (n == 0) break;
    md5.Update(buffer.data(), static_cast<std::size_t>(n));
  }
  const std::string found = md5.FinalHex();
  if (found != ToLower(row.md5)) {
    return problem(StoreProblemKind::kMd5,
                   "MD5 " + found + ", recorded " + row.md5);
  }
  return std::nullopt;
}

}  // namespace

const char *StoreProblemName(StoreProblemKind kind) {
  switch (kind) {
    case StoreProblemKind::kBadContentId:
      return "bad-content-id";
    case StoreProblemKind::kMissing:
      return "missing";
    case StoreProblemKind::kNotAFile:
      return "not-a-file";
    case StoreProblemKind::kUnreadable:
      return "unreadable";
    case StoreProblemKind::kSize:
      return "size";
    case StoreProblemKind::kMd5:
      return "md5";
    case StoreProblemKind::kCount:
      return "count";
  }
  return "unknown";
}

VerifyResult VerifyStore(const StoreLayout &layout) {
  const StoreDir dir(layout.root());
  ReadSettingsJson(dir);  // a store is a directory with its settings
  const DbHandle db = OpenCatalogReadOnly(dir);
  VerifyResult result;
  for (const FileRow &row : ReadFiles(db.get())) {
    auto problem = CheckFile(dir, row);
    // Content is dropped once the catalog no longer names it, so a file
    // replaced or deleted since the read is not a problem.
    if (problem && !Unchanged(db.get(), row)) continue;
    ++result.files;
    result.bytes += row.size;
    if (problem) result.problems.push_back(std::move(*problem));
  }
  if (auto problem = CheckUsedBytes(db.get())) {
    result.problems.push_back(std::move(*problem));
  }
  return result;
}

}  // namespace cloudmgr
