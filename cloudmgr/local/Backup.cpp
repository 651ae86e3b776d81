/*
 * Makes a complete copy of a store in an empty folder while the source may still be changing. Each
 * round snapshots the catalog under a temporary name, reads from it which content files are
 * needed, and links or copies those into the target; a file that has vanished meanwhile starts
 * another round with a newer snapshot. Once a round completes, leftovers are removed, the identity
 * is written into catalog and settings, and the catalog gets its final name. A guard object
 * deletes the half-made backup on failure, so keeping it has to stay the last step.
 */
#include "cloudmgr/local/Backup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "cloudmgr/backend/ContentCopy.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/local/Settings.h"

namespace cloudmgr {
namespace {

// Rounds of catalog-then-content before the source is deemed too busy.
constexpr int kBackupRounds = 20;
constexpr const char kCatalogPart[] = "catalog.db.part";

// Running out of descriptors is reported as a fault of its own; everything else that goes through
// here counts as a failed store write.
[[noreturn]] void BackupFailed(const std::string &what) {
  Fail(OutOfDescriptors() ? Fault::kOutOfDescriptors : Fault::kStoreWrite,
       "backup: " + what);
}

struct SqliteCloser {
  void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;

SqlitePtr OpenSqlite(const std::string &path, int flags) {
  sqlite3 *db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite usually hands back a handle even when the open fails, so it is owned before rc is
  // looked at and gets closed on the error path too.
  SqlitePtr owned(db);
  if (rc != SQLITE_OK) BackupFailed("cannot open " + path);
  sqlite3_busy_timeout(db, 10000);
  return owned;
}

void Exec(sqlite3 *db, const char *sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    BackupFailed(std::string("catalog: ") + sqlite3_errmsg(db));
  }
}

// What the catalog records about a content file, not what was measured on disk; CopyContent checks
// a copy against it.
struct ContentRef {
  std::int64_t size = 0;
  std::string md5;
};

// The content files the copied catalog refers to.
std::map<std::string, ContentRef> ContentOf(sqlite3 *db) {
  // Keyed by blob, so items that share a content file give one entry, and the file is placed and
  // counted once.
  std::map<std::string, ContentRef> out;
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v2(
          db, "SELECT blob, size, md5 FROM items WHERE is_folder = 0", -1, &raw,
          nullptr) != SQLITE_OK) {
    BackupFailed(std::string("catalog: ") + sqlite3_errmsg(db));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> s(raw,
                                                           sqlite3_finalize);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto *id = sqlite3_column_text(raw, 0);
    const auto *md5 = sqlite3_column_text(raw, 2);
    if (id == nullptr) continue;
    const std::string blob(reinterpret_cast<const char *>(id));
    // Rows that name no content file the store makes are verify's to report.
    if (!StoreLayout::IsContentId(blob)) continue;
    out[blob] = {sqlite3_column_int64(raw, 1),
                 md5 != nullptr ? reinterpret_cast<const char *>(md5) : ""};
  }
  // A loop ended by an error must not pass as the end of the table: a short map would leave needed
  // files out and let TidyContent delete others.
  if (rc != SQLITE_DONE) {
    BackupFailed(std::string("catalog: ") + sqlite3_errmsg(db));
  }
  return out;
}

// The source catalog into `part`, in one step (one read snapshot).
void CopyCatalog(const StoreDir &source, const StoreDir &target) {
  const SqlitePtr from = OpenSqlite(StoreLayout(source.path()).CatalogPath(),
                                    SQLITE_OPEN_READONLY);
  const std::string partPath = target.path() + "/" + kCatalogPart;
  const SqlitePtr to =
      OpenSqlite(partPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ::chmod(partPath.c_str(), 0600);
  // This setting belongs to the connection, not to the database file, which is why SetIdentity
  // sets it again on its own connection.
  Exec(to.get(), "PRAGMA synchronous=FULL");
  sqlite3_backup *backup =
      sqlite3_backup_init(to.get(), "main", from.get(), "main");
  if (backup == nullptr) {
    BackupFailed(std::string("catalog: ") + sqlite3_errmsg(to.get()));
  }
  int rc;
  do {
    // -1 asks for all remaining pages in one call, so writers cannot change the source between
    // steps. Busy or locked is not final for a backup, and the step is repeated after 20 ms.
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(20);
  } while (rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    BackupFailed(std::string("catalog: ") + sqlite3_errstr(rc));
  }
}

class NoStop final : public ContentHook {
 public:
  bool Cancelled() override { return false; }
  void Moved(std::int64_t) override {}
};

// kDone covers a file copied now and one already there from an earlier round. kGone means the
// source no longer has it, which makes BackupStore start a new round.
enum class Got { kDone, kLinked, kGone };

// One content file into the backup: a hard link, else a flushed copy whose
// digest must be the catalog's.
Got CopyContent(const StoreDir &source, const StoreDir &target,
                const std::string &id, const ContentRef &ref) {
  const UniqueFd fromDir = source.OpenDir(StoreLayout::BlobDirIn(id), false);
  if (!fromDir.valid()) {
    if (errno == ENOENT) return Got::kGone;
    BackupFailed("content/ cannot be read");
  }
  const UniqueFd toDir = target.OpenDir(StoreLayout::BlobDirIn(id), true);
  if (!toDir.valid()) BackupFailed("content/ cannot be made");
  struct stat st;
  // The type is checked without following links, so a symbolic link or a folder under a content id
  // ends the backup instead of being linked into it.
  if (Sys().fstatat(fromDir.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Got::kGone;
    BackupFailed("content/" + id + " cannot be read");
  }
  if (!S_ISREG(st.st_mode)) {
    BackupFailed("content/" + id +
                 " is not a regular file (cloudmgr-store verify tells more)");
  }
  if (Sys().linkat(fromDir.get(), id.c_str(), toDir.get(), id.c_str(), 0) ==
      0) {
    return Got::kLinked;
  }
  // The target began empty, so an existing name was put there by an earlier round. Other link
  // errors, such as a target on another file system, fall through to the copy.
  if (errno == EEXIST) return Got::kDone;
  if (errno == ENOENT) return Got::kGone;
  UniqueFd in(Sys().openat(fromDir.get(), id.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!in.valid()) {
    if (errno == ENOENT) return Got::kGone;
    BackupFailed("content/" + id + " cannot be read");
  }
  // The copy grows under a temporary name in the same folder and gets its real name only after
  // size and digest match. The EEXIST shortcut above depends on this: a final name must never
  // stand for a partial file.
  TempPath temp(id + ".part", toDir.get());
  UniqueFd out(Sys().openat(toDir.get(), temp.path().c_str(),
                            O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid()) BackupFailed("content/" + id + " cannot be written");
  NoStop hook;
  const CopyResult copied =
      CopyAndHash(in.get(), out.get(), ref.size, hook, /*flush=*/true);
  // Close is checked too, since a write error may only show up there.
  if (copied.end != CopyEnd::kDone || !out.Close()) {
    BackupFailed("content/" + id + " cannot be copied");
  }
  if (copied.bytes != ref.size || copied.md5 != ref.md5) {
    BackupFailed("content/" + id + " is not what the catalog records");
  }
  if (Sys().renameat(toDir.get(), temp.path().c_str(), toDir.get(),
                     id.c_str()) != 0) {
    BackupFailed("content/" + id + " cannot be written");
  }
  temp.Keep();
  return Got::kDone;
}

// Removes content files of earlier rounds that the final catalog does not
// hold, and flushes every content folder.
void TidyContent(const std::string &contentDir,
                 const std::map<std::string, ContentRef> &held) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto &folder : fs::directory_iterator(contentDir, ec)) {
    for (const auto &file : fs::directory_iterator(folder.path(), ec)) {
      // Example: round one places a and b, then finds c gone; the next catalog lists a and d, so b
      // is removed here.
      if (held.count(file.path().filename().string()) == 0) {
        fs::remove(file.path(), ec);
      }
    }
    // Flushing a file's data does not make its name durable; the folder that holds the name needs
    // a flush of its own.
    if (!FsyncDir(folder.path().string())) BackupFailed("content/ not flushed");
  }
  if (!FsyncDir(contentDir)) BackupFailed("content/ not flushed");
}

// Replaces the identity that came along with the copied catalog. It works on the temporary name,
// before the rename, so catalog.db never appears with an identity that is still to be changed.
void SetIdentity(const std::string &catalog, const std::string &id) {
  const SqlitePtr db = OpenSqlite(catalog, SQLITE_OPEN_READWRITE);
  Exec(db.get(), "PRAGMA synchronous=FULL");
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v2(db.get(),
                         "INSERT OR REPLACE INTO store_meta(key, value) "
                         "VALUES('store_id', ?1)",
                         -1, &raw, nullptr) != SQLITE_OK) {
    BackupFailed(std::string("catalog: ") + sqlite3_errmsg(db.get()));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> s(raw,
                                                           sqlite3_finalize);
  sqlite3_bind_text(raw, 1, id.c_str(), static_cast<int>(id.size()),
                    SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_DONE) {
    BackupFailed(std::string("catalog: ") + sqlite3_errmsg(db.get()));
  }
}

// Removes a half-made backup unless it was kept: what it put in the
// folder, and the folder too when it made it.
class MadeDir {
 public:
  MadeDir(std::string path, bool made) : path_(std::move(path)), made_(made) {}
  ~MadeDir() {
    // An empty path is the mark left by Keep.
    if (path_.empty()) return;
    std::error_code ec;
    if (made_) {
      std::filesystem::remove_all(path_, ec);
      return;
    }
    // The folder was there before and was checked to be empty, so all its entries are the
    // backup's; the folder itself stays.
    for (const auto &entry : std::filesystem::directory_iterator(path_, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }
  MadeDir(const MadeDir &) = delete;
  MadeDir &operator=(const MadeDir &) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
  bool made_;
};

}  // namespace

// The target must be missing or an empty folder outside the source store. With keepId the backup
// takes over the source's store id if the settings hold one as a string; otherwise it gets a
// random one.
BackupMade BackupStore(const StoreDir &source, const std::string &target,
                       bool keepId) {
  if (!MakeDirs(DirName(target), 0700)) {
    BackupFailed("cannot make the folders above " + target);
  }
  // Remembers who made the folder, which decides whether cleanup removes it or just empties it.
  bool made = Sys().mkdir(target.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) BackupFailed("cannot make " + target);
  const StoreDir dir(target);
  {
    std::error_code ec;
    // A folder that cannot be examined counts as not empty. This has to come before the cleanup
    // guard exists, which would otherwise delete files that were there already.
    if (!std::filesystem::is_empty(dir.path(), ec) || ec) {
      Fail(Fault::kConflict, "backup: " + target + " is not an empty folder");
    }
  }
  // Compares open folders rather than path text, so another spelling of the same place is still
  // noticed.
  if (IsSameOrInside(dir.fd(), source.fd())) {
    Fail(Fault::kConflict, "backup: " + target + " is inside the store");
  }
  MadeDir cleanup(dir.path(), made);
  if (!made && Sys().fchmod(dir.fd(), 0700) != 0)
    BackupFailed("cannot set " + target);
  if (!dir.OpenDir("content", true).valid() ||
      !dir.OpenDir(StoreLayout::kTmp, true).valid()) {
    BackupFailed("cannot make the store's folders");
  }

  BackupMade result;
  result.root = dir.path();
  std::map<std::string, ContentRef> held;
  bool complete = false;
  // The catalog comes first so that a file deleted after the snapshot shows up as gone; files
  // added later are simply not part of this backup. Files placed in one round are reused by the
  // next, so later rounds have less to do.
  for (int round = 0; round < kBackupRounds && !complete; ++round) {
    CopyCatalog(source, dir);
    {
      // The scope closes this connection before the next round writes the catalog again or the
      // last steps rename it.
      const SqlitePtr db =
          OpenSqlite(dir.path() + "/" + kCatalogPart, SQLITE_OPEN_READONLY);
      held = ContentOf(db.get());
    }
    complete = true;
    result.linked = 0;
    for (const auto &[id, ref] : held) {
      const Got got = CopyContent(source, dir, id, ref);
      if (got == Got::kGone) {
        complete = false;  // replaced after the snapshot: take a newer one
        break;
      }
      if (got == Got::kLinked) ++result.linked;
    }
  }
  if (!complete) BackupFailed("the store changes faster than it is copied");
  // Counted from the final catalog alone, so abandoned rounds add nothing. Two items sharing one
  // 500-byte blob give one file and 500 bytes.
  for (const auto &[id, ref] : held) {
    ++result.files;
    result.bytes += static_cast<std::uint64_t>(ref.size);
  }
  TidyContent(dir.path() + "/content", held);

  // The settings last, under their lock, with the identity the catalog gets.
  nlohmann::json settings;
  {
    // The lock is held just for reading; the changed settings go to the backup, not to the source.
    const SettingsLock lock(source);
    settings = ReadSettingsJson(source);
  }
  const auto it = settings.find("store_id");
  result.storeId = !keepId || it == settings.end() || !it->is_string()
                       ? RandomHex(16)
                       : it->get<std::string>();
  settings["store_id"] = result.storeId;
  SetIdentity(dir.path() + "/" + kCatalogPart, result.storeId);
  // The final name is given only after the content is in place and flushed and the identity is
  // set.
  if (!dir.Rename(kCatalogPart, "catalog.db")) {
    BackupFailed("the catalog cannot be put in place");
  }
  WriteSettingsJson(dir, settings);  // flushes the folder
  // Until here a failure, even in writing the settings, removes what was made.
  cleanup.Keep();
  return result;
}

}  // namespace cloudmgr
