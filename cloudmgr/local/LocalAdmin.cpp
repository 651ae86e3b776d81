#include "cloudmgr/local/LocalAdmin.h"

#include <sqlite3.h>

#include <memory>
#include <optional>

#include "cloudmgr/common/Errors.h"
#include "cloudmgr/local/DirectoryContent.h"
#include "cloudmgr/local/StoreDir.h"

namespace cloudmgr {
namespace {

constexpr int kBusyTimeoutMs = 10000;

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
  // The handle is owned before rc is looked at, because a failed open can still return one that
  // must be closed, and its error text is needed first.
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

// Every file of the catalog, in one read.
std::vector<RecordedContent> ReadFiles(sqlite3 *db) {
  const StmtHandle stmt =
      Prepare(db,
              "SELECT path, blob, size, md5 FROM items WHERE is_folder = 0 "
              "ORDER BY path");
  std::vector<RecordedContent> rows;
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
bool Unchanged(sqlite3 *db, const RecordedContent &row) {
  const StmtHandle stmt = Prepare(
      db,
      "SELECT 1 FROM items WHERE path = ?1 AND is_folder = 0 AND blob = ?2 "
      "AND size = ?3 AND md5 = ?4");
  sqlite3_bind_text(stmt.get(), 1, row.path.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, row.key.c_str(), -1, SQLITE_TRANSIENT);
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

}  // namespace

VerifyResult VerifyStore(const StoreLayout &layout) {
  const StoreDir dir(layout.root());
  ReadSettingsJson(dir);  // a store is a directory with its settings
  const DbHandle db = OpenCatalogReadOnly(dir);
  VerifyResult result;
  for (const RecordedContent &row : ReadFiles(db.get())) {
    auto problem = CheckContent(dir, row);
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
