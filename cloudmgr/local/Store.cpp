/*
 * Keeps a store's catalog in an SQLite database: the tree of folders and files, their metadata, a
 * numbered feed of changes, the publications, and a reference count for each stored content. A
 * changing call opens a transaction, checks the paths, writes the rows of items, adds the matching
 * feed rows and commits. Metadata is stored first, as a shared set whose id both the item and its
 * change carry. Contents that lose their last reference gather in droppedBlobs_ and are unlinked
 * only after the commit, so a failed call never costs a file that the catalog still names.
 * Filtered feed pages use positions held in a FeedCursors object, which several stores may share.
 */
#include "cloudmgr/local/Store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "cloudmgr/backend/CloudName.h"
#include "cloudmgr/backend/CloudPath.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/common/Limits.h"

namespace cloudmgr {
namespace {

// The catalog's schema version; an older catalog is upgraded when opened, a
// newer one is refused.
constexpr std::int64_t kSchemaVersion = 4;

// Version 1: items, their pairs and named lists, content references, the
// feed and the publications.
const char kSchemaV1[] = R"SQL(
CREATE TABLE IF NOT EXISTS items(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  is_folder INTEGER NOT NULL,
  media_type TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  md5 TEXT NOT NULL DEFAULT '',
  blob TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  modified INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS item_meta(
  item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  pos INTEGER NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(item_id, pos)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS named_entries(
  item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  pos INTEGER NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(item_id, name, pos)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS named_by_value ON named_entries(name, value);
CREATE INDEX IF NOT EXISTS named_by_key ON named_entries(name, key);
CREATE TABLE IF NOT EXISTS blobs(
  id TEXT PRIMARY KEY,
  refs INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS revision(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  value INTEGER NOT NULL);
INSERT OR IGNORE INTO revision(id, value) VALUES(1, 0);
CREATE TABLE IF NOT EXISTS changes(
  rev INTEGER PRIMARY KEY,
  path TEXT NOT NULL,
  kind INTEGER NOT NULL,
  is_folder INTEGER NOT NULL,
  size INTEGER NOT NULL,
  md5 TEXT NOT NULL,
  created INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  ap TEXT,
  has_name INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS changes_by_ap ON changes(ap, rev);
CREATE INDEX IF NOT EXISTS changes_by_name ON changes(has_name, rev);
CREATE TABLE IF NOT EXISTS change_meta(
  rev INTEGER NOT NULL,
  pos INTEGER NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(rev, pos)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS hx_pub(
  item_id INTEGER PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  category INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  ap TEXT,
  has_name INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS hx_by_category ON hx_pub(category, ts, item_id);
CREATE INDEX IF NOT EXISTS hx_by_ap ON hx_pub(category, ap, ts, item_id);
CREATE INDEX IF NOT EXISTS hx_by_name ON hx_pub(category, has_name, ts, item_id);
)SQL";

// Version 2: the store's identity, and metadata kept once per distinct set
// of pairs, which items and changes refer to, instead of once per item and
// once again per change.
const char kSchemaV2[] = R"SQL(
CREATE TABLE store_meta(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE meta_sets(
  id INTEGER PRIMARY KEY,
  digest TEXT NOT NULL UNIQUE,
  ap TEXT,
  has_name INTEGER NOT NULL);
CREATE TABLE meta_set_pairs(
  set_id INTEGER NOT NULL,
  pos INTEGER NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(set_id, pos)) WITHOUT ROWID;
ALTER TABLE changes ADD COLUMN meta_set INTEGER NOT NULL DEFAULT 0;
ALTER TABLE items ADD COLUMN meta_set INTEGER NOT NULL DEFAULT 0;
)SQL";

// Version 3: the bytes of the store's files kept as a counter, which the
// catalog itself moves with every row of items that comes, goes or changes
// size, in the same transaction, so that a commit's quota check and the
// account's used bytes never sum the store. Upgrading counts it once. (Rows
// of items are never replaced with INSERT OR REPLACE: the rows that it
// deletes fire no trigger.)
const char kSchemaV3[] = R"SQL(
CREATE TABLE used_bytes(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  value INTEGER NOT NULL);
INSERT INTO used_bytes(id, value)
  SELECT 1, COALESCE(SUM(size), 0) FROM items WHERE is_folder = 0;
CREATE TRIGGER used_bytes_insert AFTER INSERT ON items
  WHEN NEW.is_folder = 0
BEGIN
  UPDATE used_bytes SET value = value + NEW.size WHERE id = 1;
END;
CREATE TRIGGER used_bytes_delete AFTER DELETE ON items
  WHEN OLD.is_folder = 0
BEGIN
  UPDATE used_bytes SET value = value - OLD.size WHERE id = 1;
END;
CREATE TRIGGER used_bytes_update AFTER UPDATE OF size, is_folder ON items
BEGIN
  UPDATE used_bytes SET value = value
    + CASE WHEN NEW.is_folder = 0 THEN NEW.size ELSE 0 END
    - CASE WHEN OLD.is_folder = 0 THEN OLD.size ELSE 0 END
  WHERE id = 1;
END;
)SQL";

// Version 4: a set of pairs that an update makes may be kept as what it
// changed against the set it updates (its base): the pairs at the positions
// that differ, and its number of pairs (`length`; the base's pairs past it
// are gone). A set with base 0 is a full copy, as every set of the versions
// before, which stay as they are. `depth` counts the sets down to the full
// copy, `reads` the pairs read to rebuild the set (both 0 for a full copy).
const char kSchemaV4[] = R"SQL(
ALTER TABLE meta_sets ADD COLUMN base INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meta_sets ADD COLUMN length INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meta_sets ADD COLUMN depth INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meta_sets ADD COLUMN reads INTEGER NOT NULL DEFAULT 0;
)SQL";

// A set is kept as a change of its base while it is at most this many sets
// above a full copy and rebuilding it reads at most twice its pairs; else it
// is kept in full. So a set is rebuilt from a bounded number of rows,
// however long its item's history, and an item updated one pair at a time
// keeps a full copy once every kDeltaDepth + 1 updates.
constexpr std::int64_t kDeltaDepth = 32;
// The sets followed to rebuild one before the catalog is taken as damaged
// (a loop, or a chain no version writes).
constexpr std::size_t kChainLimit = 1024;

// Raised by RebuildMeta when a set is missing, its chain is too long, or its rows do not add up to
// its recorded length.
[[noreturn]] void DamagedMeta() {
  Fail(Fault::kUnknownFormat,
       "the catalog is damaged: a metadata set cannot be rebuilt");
}

// The digest that names a set of pairs: every key and value with its length.
std::string MetaDigest(const MetaPairs &pairs) {
  // The lengths keep different splits apart: the pair "ab", "c" gives "2:ab1:c", while "a", "bc"
  // gives "1:a2:bc". Order counts too, so the same pairs in another order make another set.
  std::string text;
  for (const auto &pair : pairs) {
    text += std::to_string(pair.key.size()) + ":" + pair.key +
            std::to_string(pair.value.size()) + ":" + pair.value;
  }
  return Sha256Hex(text);
}

// ReadItem takes these columns by number, so the order here and the indexes there must change
// together.
const char kItemColumns[] =
    "id, path, is_folder, media_type, size, md5, blob, created, modified, "
    "meta_set";

// The items at or below a folder: binds ?1 (the folder), ?2 and ?3.
const char kSubtree[] = "(path = ?1 OR (path > ?2 AND path < ?3))";

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Needs a statement standing on a row whose first ten columns are those of kItemColumns.
ItemRow ReadItem(const Stmt &s) {
  ItemRow row;
  row.id = s.Int(0);
  row.path = s.Text(1);
  row.folder = s.Int(2) != 0;
  row.mediaType = s.Text(3);
  row.size = s.Int(4);
  row.md5 = s.Text(5);
  row.contentKey = s.Text(6);
  row.created = s.Int(7);
  row.modified = s.Int(8);
  row.metaSet = s.Int(9);
  return row;
}

// Binds the folder of kSubtree.
void BindSubtree(Stmt &s, const std::string &folder) {
  // For "/a" the range runs from "/a/" to "/a0". It takes in "/a/b" but neither "/ab" nor "/a-b",
  // since '-' sorts before '/'. This relies on SQLite comparing the paths byte by byte, its
  // default for text.
  s.Bind(1, folder).Bind(2, folder + "/").Bind(3, folder + "0");  // '0'>'/'
}

// Gives the first pair with the key, or null when there is none, so a key with an empty value
// still counts as present. The pointer is into `pairs` and holds only while they stay unchanged.
const std::string *FindValue(const MetaPairs &pairs, const char *key) {
  for (const auto &pair : pairs) {
    if (pair.key == key) return &pair.value;
  }
  return nullptr;
}

// Reads a decimal category and falls back to 0 for a missing, malformed or out-of-range text.
// Blanks around the number are accepted: " 12 " gives 12, "12x" gives 0.
int ParseCategory(const std::string *text) {
  if (text == nullptr) return 0;
  // strtol sets errno on overflow but never clears it, so an earlier error would otherwise make a
  // good number look bad.
  errno = 0;
  char *end = nullptr;
  const long value = std::strtol(text->c_str(), &end, 10);
  while (end && *end == ' ') ++end;
  if (end == text->c_str() || *end != '\0' || errno != 0 || value < INT_MIN ||
      value > INT_MAX) {
    return 0;
  }
  return static_cast<int>(value);
}

[[noreturn]] void Conflict(const std::string &what) {
  Fail(Fault::kConflict, what);
}

// Also raised where a folder is required and a file stands at the path.
[[noreturn]] void NotFound() { Fail(Fault::kNotFound, "no such cloud item"); }

// The filter clause of a feed query; binds start at `first`.
std::string FilterSql(const ChangeFilter &filter, const char *apColumn,
                      const char *nameColumn, int first) {
  // Only the AP test takes a parameter, so the caller binds `first` just when filter.ap is set.
  // With both conditions and `first` 3, the feed gets " AND ap = ?3 AND has_name = 1".
  std::string sql;
  if (filter.ap) {
    sql += std::string(" AND ") + apColumn + " = ?" + std::to_string(first);
  }
  if (filter.needName) sql += std::string(" AND ") + nameColumn + " = 1";
  return sql;
}

}  // namespace

// Overwrites the value of a key that is already there, in place, and appends the others in the
// order given: a=1, b=2 merged with b=3, c=4 gives a=1, b=3, c=4. Keeping the positions matters to
// InternMeta, which compares sets position by position.
MetaPairs MergeMeta(MetaPairs existing, const MetaPairs &given) {
  if (given.empty()) return existing;
  // Where each key is first, so that merging is linear in the pairs. The
  // views point into `existing`, which is not reallocated once they exist.
  existing.reserve(existing.size() + given.size());
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(existing.size() + given.size());
  for (std::size_t i = 0; i < existing.size(); ++i) {
    // emplace keeps the first position of a repeated key, so later duplicates in `existing` are
    // carried along untouched.
    first.emplace(existing[i].key, i);
  }
  for (const auto &pair : given) {
    const auto it = first.find(pair.key);
    if (it != first.end()) {
      // Only the value is assigned; the key's text, which the map's view points at, must stay
      // where it is.
      existing[it->second].value = pair.value;
    } else {
      existing.push_back(pair);
      // Entering the new key makes a repeat within `given` overwrite it, so the last value wins.
      // Merging into an empty set therefore also removes duplicates.
      first.emplace(existing.back().key, existing.size() - 1);
    }
  }
  return existing;
}

namespace {

// Counts the text of keys and values only, with nothing added per pair.
std::int64_t TextBytes(const MetaPairs &pairs) {
  std::int64_t bytes = 0;
  for (const auto &p : pairs) {
    bytes += static_cast<std::int64_t>(p.key.size() + p.value.size());
  }
  return bytes;
}

// The pairs a caller gives: few enough, each text short enough.
void CheckGiven(const MetaPairs &pairs) {
  // The limits are inclusive: a request with exactly kPairsPerItem pairs passes. Key and value are
  // each held to the text limit on their own, not by their sum.
  if (static_cast<std::int64_t>(pairs.size()) > kPairsPerItem.value) {
    ThrowLimit(kPairsPerItem,
               std::to_string(pairs.size()) + " metadata pairs given");
  }
  for (const auto &p : pairs) {
    if (static_cast<std::int64_t>(std::max(p.key.size(), p.value.size())) >
        kTextBytes.value) {
      ThrowLimit(kTextBytes, "a metadata key or value is too long");
    }
  }
}

// Checks the totals of a whole item, where CheckGiven checks one request. CheckedMerge passes the
// metadata alone, CheckFolderSize the metadata together with the named lists.
void CheckItemSize(std::int64_t pairs, std::int64_t bytes) {
  if (pairs > kPairsPerItem.value) {
    ThrowLimit(kPairsPerItem, "an item would have " + std::to_string(pairs) +
                                  " metadata pairs");
  }
  if (bytes > kMetaBytesPerItem.value) {
    ThrowLimit(kMetaBytesPerItem, "an item's metadata would take " +
                                      std::to_string(bytes) + " bytes");
  }
}

// MergeMeta within the limits when `given` brings pairs: an item already
// past a limit that gets nothing new stays as it is.
MetaPairs CheckedMerge(MetaPairs existing, const MetaPairs &given) {
  if (given.empty()) return existing;
  // The request is checked before the merge, so an oversized one is turned down before any work on
  // it. The merged result needs its own check, because small requests add up over time.
  CheckGiven(given);
  MetaPairs merged = MergeMeta(std::move(existing), given);
  CheckItemSize(static_cast<std::int64_t>(merged.size()), TextBytes(merged));
  return merged;
}

}  // namespace

// Opens a catalog that must already have a schema; InitSchema refuses an empty one in this mode.
// With null `cursors` the store makes its own, otherwise feed positions are shared with the other
// holders of the object.
std::unique_ptr<Store> Store::Open(const StoreLayout &layout, int busyTimeoutMs,
                                   std::shared_ptr<FeedCursors> cursors) {
  return std::unique_ptr<Store>(
      new Store(layout, busyTimeoutMs, Db::kExisting, std::move(cursors)));
}

// Prepares the directories and then builds a Store in kCreate mode, whose constructor writes the
// schema and draws the identity returned here. A root directory that already exists is accepted as
// long as it holds neither a catalog nor settings. The identity goes into the catalog only;
// CheckIdentity copies it to the settings.
std::string Store::CreateLayout(const StoreLayout &layout) {
  // The folders above the store are made as needed, the store's own 0700.
  if (!MakeDirs(DirName(layout.root()), 0700) ||
      (Sys().mkdir(layout.root().c_str(), 0700) != 0 && errno != EEXIST)) {
    Fail(Fault::kStoreWrite, "the store directory cannot be created");
  }
  const StoreDir dir(layout.root());
  // From here on the path reported by the opened directory is used, so that the checks below and
  // the new catalog refer to the same place.
  const StoreLayout resolved(dir.path());
  if (PathExists(resolved.CatalogPath()) ||
      PathExists(resolved.SettingsPath())) {
    Fail(Fault::kConflict, "a store exists there already");
  }
  if (!dir.OpenDir("content", true).valid() ||
      !dir.OpenDir(StoreLayout::kTmp, true).valid()) {
    Fail(Fault::kStoreWrite, "store directories cannot be created");
  }
  Store store(resolved, 10000, Db::kCreate, nullptr);
  return store.StoreId();
}

Store::Store(const StoreLayout &layout, int busyTimeoutMs, Db::OpenMode mode,
             std::shared_ptr<FeedCursors> cursors)
    : layout_(layout),
      db_(layout.CatalogPath(), busyTimeoutMs, mode, layout.WriterLockPath()),
      cursors_(cursors ? std::move(cursors) : std::make_shared<FeedCursors>()) {
  // Runs last because it needs the open database. If it throws, no Store comes into being.
  InitSchema(mode == Db::kCreate);
}

Store::~Store() = default;

// Brings the catalog to kSchemaVersion one version at a time, each step falling through to the
// next: a catalog at version 2 gets versions 3 and 4, a new one gets all four. The steps and the
// new version number share one transaction, so a failure leaves the catalog at the version it had.
void Store::InitSchema(bool create) {
  auto version = [this] {
    Stmt s(db_, "PRAGMA user_version");
    s.Step();
    return s.Int(0);
  };
  // The usual case ends here, without opening a transaction.
  if (version() == kSchemaVersion) return;
  Transaction tx(db_);
  // Read again inside the transaction, since another process may have upgraded the catalog after
  // the first look. In that case no step below applies and the same number is written back.
  std::int64_t current = version();
  if (current > kSchemaVersion) {
    Fail(Fault::kUnknownFormat, "the catalog was written by a newer version");
  }
  if (current == 0) {
    // Version 0 means that no schema was ever written. Only creation may fill such a database;
    // opening one by mistake must not turn it into a store.
    if (!create) {
      Fail(Fault::kUnknownFormat, "the store's catalog is empty");
    }
    db_.Exec(kSchemaV1);
    current = 1;
  }
  if (current == 1) {
    db_.Exec(kSchemaV2);
    // Has to follow version 2, which makes the tables it fills. The delta columns of version 4 do
    // not exist yet, so every set moved here is a full copy.
    MoveMetaToSets();
    // Only a new store gets its identity here. An upgraded one has to be compared with its
    // settings first, which CheckIdentity does.
    if (create) {
      Stmt id(db_, "INSERT INTO store_meta(key, value) VALUES('store_id', ?1)");
      id.Bind(1, RandomHex(16));
      id.Run();
    }
    current = 2;
  }
  if (current == 2) {
    db_.Exec(kSchemaV3);
    current = 3;
  }
  if (current == 3) db_.Exec(kSchemaV4);
  db_.Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  tx.Commit();
}

// Moves the pairs that version 1 kept per change and per item into shared sets, then drops the old
// tables. Owners without pairs have no rows there and keep the default set 0.
void Store::MoveMetaToSets() {
  auto moveOf = [this](const char *select, const char *update) {
    // All owners are read into memory first, and the select is closed by the inner scope before
    // the updates start.
    std::vector<std::pair<std::int64_t, MetaPairs>> owners;
    {
      Stmt s(db_, select);
      while (s.Step()) {
        // The rows come sorted by owner and position, so a changed id marks the start of the next
        // owner.
        if (owners.empty() || owners.back().first != s.Int(0)) {
          owners.emplace_back(s.Int(0), MetaPairs{});
        }
        owners.back().second.push_back({s.Text(1), s.Text(2)});
      }
    }
    for (const auto &[owner, pairs] : owners) {
      Stmt up(db_, update);
      // Equal pairs get the same set id, so an item and the changes that recorded it unmodified
      // end up sharing one set.
      up.Bind(1, InternMeta(pairs)).Bind(2, owner);
      up.Run();
    }
  };
  moveOf("SELECT rev, key, value FROM change_meta ORDER BY rev, pos",
         "UPDATE changes SET meta_set = ?1 WHERE rev = ?2");
  moveOf("SELECT item_id, key, value FROM item_meta ORDER BY item_id, pos",
         "UPDATE items SET meta_set = ?1 WHERE id = ?2");
  db_.Exec("DROP TABLE change_meta; DROP TABLE item_meta;");
}

// Returns the id of the set holding exactly these pairs, writing it if it is new; an empty set is
// 0 and has no row. `base` is the set being updated, or 0 for none, and `basePairs` its contents
// if the caller has them. Against a base the set may be stored as the differing positions only.
// Must run inside the caller's transaction, before the rows that refer to the id.
std::int64_t Store::InternMeta(const MetaPairs &pairs, std::int64_t base,
                               const MetaPairs *basePairs) {
  if (pairs.empty()) return 0;
  const std::string digest = MetaDigest(pairs);
  {
    Stmt s(db_, "SELECT id FROM meta_sets WHERE digest = ?1");
    s.Bind(1, digest);
    // A known set is reused whatever its base is, for instance when an update restores earlier
    // values. A new set refers only to one that exists already, so chains cannot form a loop.
    if (s.Step()) return s.Int(0);
  }
  // The positions where the pairs differ from the base's.
  std::vector<std::size_t> changed;
  std::int64_t depth = 0;
  std::int64_t reads = 0;
  if (base != 0) {
    // Holds the base's pairs when the caller did not pass them. basePairs then points at it and
    // may be used only within this block.
    MetaPairs read;
    if (basePairs == nullptr) {
      read = MetaOf(base);
      basePairs = &read;
    }
    Stmt shape(db_, "SELECT base, depth, reads FROM meta_sets WHERE id = ?1");
    shape.Bind(1, base);
    if (shape.Step()) {
      // A full copy has 0 in both columns, so the first change above it starts with depth 1 and
      // with all the base's pairs to read.
      const bool full = shape.Int(0) == 0;
      depth = full ? 1 : shape.Int(1) + 1;
      reads =
          full ? static_cast<std::int64_t>(basePairs->size()) : shape.Int(2);
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        // A position past the base's end counts as changed, and is appended on rebuilding. Pairs
        // dropped from the end are not listed; the stored length covers them. Something inserted
        // at the front shifts every position, which usually ends in a full copy.
        if (i >= basePairs->size() || pairs[i].key != (*basePairs)[i].key ||
            pairs[i].value != (*basePairs)[i].value) {
          changed.push_back(i);
        }
      }
      // Take a full copy of 10 pairs, updated one value at a time. The first change reads 10 + 1 =
      // 11 rows, the tenth 20, which is still within twice 10. The eleventh would read 21 and is
      // stored in full.
      reads += static_cast<std::int64_t>(changed.size());
    }
    const auto size = static_cast<std::int64_t>(pairs.size());
    // Depth is 0 here only if the base has no row, and then there is nothing to build on. A change
    // that touches every position would save nothing. Shrinking counts as well: cutting 5 pairs to
    // 3 reads 5, within 6, but cutting them to 2 exceeds 4 and makes a full copy.
    if (depth == 0 || depth > kDeltaDepth || changed.size() >= pairs.size() ||
        reads > 2 * size) {
      base = 0;
    }
  }
  // Both are copied into the set's row so that the feed can be filtered without reading pairs. A
  // missing AP is stored as NULL, which no AP filter equals.
  const std::string *ap = FindValue(pairs, "AP");
  const int hasName = FindValue(pairs, "name") != nullptr ? 1 : 0;
  if (base == 0) {
    // The columns of version 2: the catalog being upgraded from version 1
    // has no others yet.
    Stmt ins(db_,
             "INSERT INTO meta_sets(digest, ap, has_name) VALUES(?1, ?2, ?3)");
    ins.Bind(1, digest);
    ap ? ins.Bind(2, *ap) : ins.BindNull(2);
    ins.Bind(3, hasName);
    ins.Run();
  } else {
    Stmt ins(db_,
             "INSERT INTO meta_sets(digest, ap, has_name, base, length, depth, "
             "reads) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    ins.Bind(1, digest);
    ap ? ins.Bind(2, *ap) : ins.BindNull(2);
    ins.Bind(3, hasName)
        .Bind(4, base)
        .Bind(5, static_cast<std::int64_t>(pairs.size()))
        .Bind(6, depth)
        .Bind(7, reads);
    ins.Run();
  }
  // Taken right after the set's row is inserted, because the pair rows below need it as their
  // set_id.
  const std::int64_t id = db_.LastInsertId();
  Stmt pair(db_,
            "INSERT INTO meta_set_pairs(set_id, pos, key, value) "
            "VALUES(?1, ?2, ?3, ?4)");
  auto keep = [&](std::size_t pos) {
    // One statement serves all pairs; SQLite accepts new bindings only after a reset.
    pair.Reset();
    pair.Bind(1, id)
        .Bind(2, static_cast<std::int64_t>(pos))
        .Bind(3, pairs[pos].key)
        .Bind(4, pairs[pos].value);
    pair.Run();
  };
  if (base == 0) {
    for (std::size_t pos = 0; pos < pairs.size(); ++pos) keep(pos);
  } else {
    for (const std::size_t pos : changed) keep(pos);
  }
  return id;
}

// A row in blobs stands only while something refers to the content, since the last reference
// removes it. Its presence is therefore the whole answer.
bool Store::HoldsContent(const std::string &id) {
  Stmt s(db_, "SELECT 1 FROM blobs WHERE id = ?1");
  s.Bind(1, id);
  return s.Step();
}

// An empty result means that the catalog has no identity yet, which CheckIdentity relies on.
std::string Store::StoreId() {
  Stmt s(db_, "SELECT value FROM store_meta WHERE key = 'store_id'");
  return s.Step() ? s.Text(0) : std::string();
}

// Ties the catalog to the settings file beside it through a common id. With neither side having
// one, the catalog draws it and the settings copy it; if only the catalog has one, the settings
// take it over. An id in the settings alone, or two different ids, is refused.
void Store::CheckIdentity(const StoreDir &dir) {
  std::string catalogId;
  {
    // The catalog's identity comes first: a store made before identities
    // takes one here, once, whichever process gets there first.
    Transaction tx(db_);
    catalogId = StoreId();
    nlohmann::json settings = ReadSettingsJson(dir);
    const auto it = settings.find("store_id");
    const bool settingsHasId = it != settings.end() && it->is_string();
    if (catalogId.empty()) {
      // Settings that carry an id were once paired with a catalog that had it, so this catalog
      // without one must have come from elsewhere.
      if (settingsHasId) {
        Fail(Fault::kUnknownFormat,
             "the catalog does not belong to this store");
      }
      catalogId = RandomHex(16);
      Stmt id(db_, "INSERT INTO store_meta(key, value) VALUES('store_id', ?1)");
      id.Bind(1, catalogId);
      id.Run();
    }
    tx.Commit();
  }
  const SettingsLock lock(dir);
  // Read again under the settings lock: another process may have written the file since the first
  // read, and writing back the older copy would lose its changes.
  nlohmann::json settings = ReadSettingsJson(dir);
  const auto it = settings.find("store_id");
  // A store_id that is not a string counts as absent and is replaced below.
  if (it != settings.end() && it->is_string()) {
    if (it->get<std::string>() != catalogId) {
      Fail(Fault::kUnknownFormat, "the catalog belongs to another store");
    }
    return;
  }
  settings["store_id"] = catalogId;
  WriteSettingsJson(dir, settings);
}

std::optional<ItemRow> Store::FindItemIn(const std::string &path) {
  Stmt s(db_,
         (std::string("SELECT ") + kItemColumns + " FROM items WHERE path = ?1")
             .c_str());
  s.Bind(1, path);
  if (!s.Step()) return std::nullopt;
  return ReadItem(s);
}

std::optional<ItemRow> Store::FindItem(const std::string &path) {
  return FindItemIn(path);
}

// Lists what lies below the folder, without the folder itself. A parent's path is a prefix of its
// children's and sorts before them, so ascending order gives parents first and descending order
// children first.
std::vector<ItemRow> Store::Descendants(const std::string &folder,
                                        bool deepestFirst) {
  std::string sql = std::string("SELECT ") + kItemColumns + " FROM items";
  // The root does not fit the range: "/" would give bounds "//" and "/0", which miss nearly
  // everything. All rows are taken instead.
  if (folder != "/") sql += " WHERE path > ?1 AND path < ?2";
  sql += deepestFirst ? " ORDER BY path DESC" : " ORDER BY path ASC";
  Stmt s(db_, sql.c_str());
  if (folder != "/") {
    s.Bind(1, folder + "/");
    s.Bind(2, folder + "0");  // '0' follows '/'
  }
  std::vector<ItemRow> rows;
  while (s.Step()) rows.push_back(ReadItem(s));
  return rows;
}

// Rebuilds with no known sets to start from, so the chain is followed down to its full copy.
MetaPairs Store::MetaOf(std::int64_t metaSet) {
  return RebuildMeta(metaSet, [](std::int64_t) { return nullptr; });
}

// Works in two passes: it follows the bases down from the wanted set, noting each link, then
// applies the links from the bottom up. `known` may return a set already rebuilt, which ends the
// descent early, or null. A set that is itself known comes back as a plain copy.
MetaPairs Store::RebuildMeta(
    std::int64_t metaSet,
    const std::function<const MetaPairs *(std::int64_t)> &known) {
  MetaPairs pairs;
  if (metaSet == 0) return pairs;
  // The sets from this one down to a full copy or to one already known.
  struct Link {
    std::int64_t id, base, length;
  };
  std::vector<Link> chain;
  {
    Stmt shape(db_, "SELECT base, length FROM meta_sets WHERE id = ?1");
    for (std::int64_t id = metaSet;;) {
      if (const MetaPairs *start = known(id)) {
        pairs = *start;
        break;
      }
      // Stops a damaged chain that loops, which would otherwise be followed forever.
      if (chain.size() >= kChainLimit) DamagedMeta();
      shape.Reset();
      shape.Bind(1, id);
      if (!shape.Step()) DamagedMeta();
      chain.push_back({id, shape.Int(0), shape.Int(1)});
      if (chain.back().base == 0) break;
      id = chain.back().base;
    }
  }
  Stmt rows(db_,
            "SELECT pos, key, value FROM meta_set_pairs WHERE set_id = ?1 "
            "ORDER BY pos");
  // The chain was collected from the top down, so it is walked backwards: each change needs the
  // finished pairs of its base.
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    rows.Reset();
    rows.Bind(1, link->id);
    if (link->base == 0) {
      pairs.clear();
      while (rows.Step()) pairs.push_back({rows.Text(1), rows.Text(2)});
      continue;
    }
    // The base's pairs cut to the set's length, the changed positions
    // replaced, the ones past the base's end appended in order.
    const auto length = static_cast<std::size_t>(link->length);
    // A change of length 0 cannot be valid, because InternMeta gives empty sets the id 0 and
    // stores nothing. The test also keeps a negative length, turned into a huge unsigned one
    // above, from being used.
    if (link->length < 1) DamagedMeta();
    if (pairs.size() > length) pairs.resize(length);
    // Fixed before the rows are read, to tell replaced positions from appended ones. With 3 pairs
    // kept and a length of 5, rows at 1, 3 and 4 replace one pair and append two; a row at 4
    // without one at 3 leaves a gap and is damage.
    const std::size_t kept = pairs.size();
    while (rows.Step()) {
      const std::int64_t pos = rows.Int(0);
      if (pos >= 0 && static_cast<std::size_t>(pos) < kept) {
        pairs[static_cast<std::size_t>(pos)] = {rows.Text(1), rows.Text(2)};
      } else if (pos >= 0 && static_cast<std::size_t>(pos) == pairs.size() &&
                 pairs.size() < length) {
        pairs.push_back({rows.Text(1), rows.Text(2)});
      } else {
        DamagedMeta();
      }
    }
    // Catches appended rows that are missing at the end, which the position test in the loop
    // cannot see.
    if (pairs.size() != length) DamagedMeta();
  }
  return pairs;
}

// Groups the rows by name, starting a new list whenever the name changes. A list without pairs has
// no rows and does not appear.
std::vector<NamedList> Store::ItemLists(std::int64_t itemId) {
  Stmt s(db_,
         "SELECT name, key, value FROM named_entries WHERE item_id = ?1 "
         "ORDER BY name, pos");
  s.Bind(1, itemId);
  std::vector<NamedList> lists;
  while (s.Step()) {
    std::string name = s.Text(0);
    if (lists.empty() || lists.back().name != name) {
      lists.push_back({name, {}});
    }
    lists.back().pairs.push_back({s.Text(1), s.Text(2)});
  }
  return lists;
}

// Creates the missing folders above a path. For "/a/b/c" it collects "/a/b" and "/a", then goes
// through them in reverse, so that "/a" is made and recorded before "/a/b". Each new folder gets a
// change of its own, so the caller must hold a transaction.
void Store::EnsureParents(const std::string &path, std::int64_t now) {
  std::vector<std::string> ancestors;
  for (std::string p = CloudParent(path); p != "/"; p = CloudParent(p)) {
    ancestors.push_back(p);
  }
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    auto row = FindItemIn(*it);
    if (row) {
      if (!row->folder) Conflict("a file stands where a folder is needed");
      continue;
    }
    CheckNewName(*it);
    ItemRow folder;
    folder.path = *it;
    folder.folder = true;
    folder.created = folder.modified = now;
    InsertItem(folder);
    RecordChange(folder, kChangeCreated);
  }
}

// Applies to names about to be created or given by a move or copy; items that already exist keep
// theirs. It looks up each spelling from OtherSpellings under the same parent, and one hit is
// enough to refuse the name.
void Store::CheckNewName(const std::string &path) {
  const std::string name = CloudBaseName(path);
  if (HasHiddenMarks(name)) {
    Fail(Fault::kBadPath, "a new name holds an invisible or direction mark");
  }
  const std::string parent = CloudParent(path);
  for (const auto &spelling : OtherSpellings(name)) {
    // The root is the one parent that already ends in a slash; joining it the usual way would give
    // "//name".
    if (FindItemIn(parent == "/" ? "/" + spelling : parent + "/" + spelling)) {
      Conflict("a sibling has the same name spelled otherwise");
    }
  }
}

// Also stores the new id in `row`, which callers need for the item's lists. An existing path fails
// on the UNIQUE constraint. For files the insert trigger adds the size to used_bytes, so no caller
// may count it again.
std::int64_t Store::InsertItem(ItemRow &row) {
  Stmt s(db_,
         "INSERT INTO items(path, is_folder, media_type, size, md5, blob, "
         "created, modified, meta_set) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  s.Bind(1, row.path)
      .Bind(2, row.folder ? 1 : 0)
      .Bind(3, row.mediaType)
      .Bind(4, row.size)
      .Bind(5, row.md5)
      .Bind(6, row.contentKey)
      .Bind(7, row.created)
      .Bind(8, row.modified)
      .Bind(9, row.metaSet);
  s.Run();
  row.id = db_.LastInsertId();
  return row.id;
}

// Replaces the whole list of that name, so a list given without pairs is simply removed.
void Store::WriteNamedList(std::int64_t itemId, const NamedList &list) {
  Stmt del(db_, "DELETE FROM named_entries WHERE item_id = ?1 AND name = ?2");
  del.Bind(1, itemId).Bind(2, list.name);
  del.Run();
  Stmt ins(db_,
           "INSERT INTO named_entries(item_id, name, pos, key, value) "
           "VALUES(?1, ?2, ?3, ?4, ?5)");
  std::int64_t pos = 0;
  for (const auto &pair : list.pairs) {
    ins.Reset();
    ins.Bind(1, itemId)
        .Bind(2, list.name)
        .Bind(3, pos++)
        .Bind(4, pair.key)
        .Bind(5, pair.value);
    ins.Run();
  }
}

// Writes the given lists and leaves the item's others alone. The publication is refreshed once at
// the end, so a request with both "hx" and "thumbnailList" uses up one publication time, not two.
void Store::ApplyLists(std::int64_t itemId, const std::vector<NamedList> &lists,
                       std::int64_t now) {
  bool publication = false;
  for (const auto &list : lists) {
    if (static_cast<std::int64_t>(list.name.size()) > kTextBytes.value) {
      ThrowLimit(kTextBytes, "a named list's name is too long");
    }
    CheckGiven(list.pairs);
    WriteNamedList(itemId, list);
    if (list.name == "hx" || list.name == "thumbnailList") publication = true;
  }
  if (publication) RefreshPublication(itemId, now);
}

// Brings the hx_pub row in line with the item's stored "hx" list. The list is read from the table
// because the request may have brought only thumbnails. Without an "hx" list the item stops being
// published.
void Store::RefreshPublication(std::int64_t itemId, std::int64_t now) {
  MetaPairs hx;
  {
    Stmt s(db_,
           "SELECT key, value FROM named_entries WHERE item_id = ?1 AND "
           "name = 'hx' ORDER BY pos");
    s.Bind(1, itemId);
    while (s.Step()) hx.push_back({s.Text(0), s.Text(1)});
  }
  if (hx.empty()) {
    Stmt del(db_, "DELETE FROM hx_pub WHERE item_id = ?1");
    del.Bind(1, itemId);
    del.Run();
    return;
  }
  // Must be asked before the row is replaced: it decides whether the publication is reported as
  // created or updated.
  bool existed;
  {
    Stmt s(db_, "SELECT 1 FROM hx_pub WHERE item_id = ?1");
    s.Bind(1, itemId);
    existed = s.Step();
  }
  // Publication times are seconds and strictly increasing within a store, so
  // that "after the latest timestamp" never skips a publication.
  std::int64_t ts;
  {
    Stmt s(db_, "SELECT COALESCE(MAX(ts), 0) FROM hx_pub");
    s.Step();
    // With a latest time of 1000, a publication at clock time 1000 gets 1001, and so does one at
    // 900 after the clock was set back; at 1005 it gets 1005.
    ts = std::max(now, s.Int(0) + 1);
  }
  // The interface carries publication times in 32 signed bits.
  if (ts > INT32_MAX) {
    Fail(Fault::kCatalogFailed, "the publication time would not fit 32 bits");
  }
  // Replacing the row is fine here: the rule against it concerns items, whose triggers keep the
  // byte counter, and hx_pub has none.
  Stmt ins(db_,
           "INSERT OR REPLACE INTO hx_pub(item_id, category, ts, kind, ap, "
           "has_name) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  ins.Bind(1, itemId)
      .Bind(2, ParseCategory(FindValue(hx, "category")))
      .Bind(3, ts)
      .Bind(4, existed ? kChangeUpdated : kChangeCreated);
  if (const std::string *ap = FindValue(hx, "AP")) {
    ins.Bind(5, *ap);
  } else {
    ins.BindNull(5);
  }
  ins.Bind(6, FindValue(hx, "name") != nullptr ? 1 : 0);
  ins.Run();
}

// Adds one feed row holding a copy of the item's state, so the feed still describes items that are
// later changed or deleted. row.metaSet must be final by now, since AP and the name flag are
// looked up through it. Set 0 has no row and yields NULL and 0.
void Store::RecordChange(const ItemRow &row, int kind) {
  // Revisions are consecutive: the counter moves only with change rows, so
  // page positions can be computed from revisions.
  std::int64_t rev;
  {
    Stmt s(db_,
           "UPDATE revision SET value = value + 1 WHERE id = 1 "
           "RETURNING value");
    s.Step();
    rev = s.Int(0);
    s.Run();
  }
  Stmt ins(db_,
           "INSERT INTO changes(rev, path, kind, is_folder, size, md5, "
           "created, modified, meta_set, ap, has_name) "
           "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
           "(SELECT ap FROM meta_sets WHERE id = ?9), "
           "COALESCE((SELECT has_name FROM meta_sets WHERE id = ?9), 0))");
  ins.Bind(1, rev)
      .Bind(2, row.path)
      .Bind(3, kind)
      .Bind(4, row.folder ? 1 : 0)
      .Bind(5, row.folder ? 0 : row.size)
      .Bind(6, row.md5)
      .Bind(7, row.created)
      .Bind(8, row.modified)
      .Bind(9, row.metaSet);
  ins.Run();
}

// Does the work of RecordChange for a folder and everything below it in one statement, numbering
// the rows on from the latest revision: after 40, three items get 41, 42 and 43. It reads the
// items table, so it must run while the rows stand under `folder`: before a deletion, and on
// either side of a move.
void Store::RecordSubtree(const std::string &folder, int kind,
                          bool deepestFirst) {
  const std::int64_t first = LatestRevision();
  Stmt ins(db_,
           std::string("INSERT INTO changes(rev, path, kind, is_folder, size, "
                       "md5, created, modified, meta_set, ap, has_name) "
                       "SELECT ?4 + ROW_NUMBER() OVER (ORDER BY i.path ") +
               (deepestFirst ? "DESC" : "ASC") +
               "), i.path, ?5, i.is_folder, "
               "CASE WHEN i.is_folder THEN 0 ELSE i.size END, i.md5, "
               "i.created, i.modified, i.meta_set, m.ap, "
               "COALESCE(m.has_name, 0) "
               "FROM items i LEFT JOIN meta_sets m ON m.id = i.meta_set "
               "WHERE " +
               kSubtree + " ORDER BY i.path " +
               (deepestFirst ? "DESC" : "ASC"));
  BindSubtree(ins, folder);
  ins.Bind(4, first).Bind(5, kind);
  ins.Run();
  // The counter catches up with the rows just written, which keeps revisions free of gaps for the
  // next change.
  Stmt count(db_,
             "UPDATE revision SET value = (SELECT COALESCE(MAX(rev), 0) "
             "FROM changes) WHERE id = 1");
  count.Run();
}

// The first use of a content creates its row with one reference; each further file on it adds one.
void Store::AddBlobRef(const std::string &blobId) {
  Stmt s(db_,
         "INSERT INTO blobs(id, refs) VALUES(?1, 1) "
         "ON CONFLICT(id) DO UPDATE SET refs = refs + 1");
  s.Bind(1, blobId);
  s.Run();
}

// Takes one reference away and, when none is left, removes the row and queues the content's file.
// The file itself waits for UnlinkDropped, because the transaction may still fail.
void Store::DropBlobRef(const std::string &blobId) {
  if (blobId.empty()) return;
  {
    Stmt s(db_, "UPDATE blobs SET refs = refs - 1 WHERE id = ?1");
    s.Bind(1, blobId);
    s.Run();
  }
  Stmt s(db_, "SELECT refs FROM blobs WHERE id = ?1");
  s.Bind(1, blobId);
  if (s.Step() && s.Int(0) > 0) return;
  Stmt del(db_, "DELETE FROM blobs WHERE id = ?1");
  del.Bind(1, blobId);
  del.Run();
  droppedBlobs_.push_back(blobId);
}

// The item's lists and publication are left to ON DELETE CASCADE, which SQLite applies only on
// connections with foreign keys enabled.
void Store::DeleteRow(const ItemRow &row) {
  if (!row.folder) DropBlobRef(row.contentKey);
  Stmt s(db_, "DELETE FROM items WHERE id = ?1");
  s.Bind(1, row.id);
  s.Run();
}

// Runs after the new rows are written, so the triggers have already counted them; exceeding the
// quota throws before the commit. Using exactly the quota is allowed. The test for a positive
// count also keeps a negative one out of the unsigned comparison.
void Store::CheckQuota(std::uint64_t quotaBytes) {
  const std::int64_t used = UsedBytes();
  if (used > 0 && static_cast<std::uint64_t>(used) > quotaBytes) {
    Fail(Fault::kQuota, "storage quota exceeded");
  }
}

// Call only after the commit: unlinking earlier would leave the catalog naming missing files if
// the transaction failed. A file that cannot be removed does not undo the committed change.
void Store::UnlinkDropped() {
  if (!droppedBlobs_.empty()) {
    const StoreDir dir(layout_.root());
    // Folder by folder, each opened once: a tree's contents go together.
    std::sort(droppedBlobs_.begin(), droppedBlobs_.end());
    std::string folderName;
    UniqueFd folder;
    for (const auto &id : droppedBlobs_) {
      // The id becomes a file name below, so anything that does not have the form of a content id
      // is passed over.
      if (!StoreLayout::IsContentId(id)) continue;
      if (StoreLayout::BlobDirIn(id) != folderName) {
        folderName = StoreLayout::BlobDirIn(id);
        folder = dir.OpenDir(folderName, false);
      }
      if (folder.valid()) Sys().unlinkat(folder.get(), id.c_str(), 0);
    }
  }
  droppedBlobs_.clear();
}

// Creates folders, or merges into those that exist, all in one transaction: if one request fails,
// none is committed. Later requests see the folders made by earlier ones.
void Store::CreateFolders(const std::vector<FolderRequest> &requests) {
  const std::int64_t now = Now();
  droppedBlobs_.clear();
  Transaction tx(db_);
  for (const auto &request : requests) {
    EnsureParents(request.path, now);
    auto row = FindItemIn(request.path);
    if (row && !row->folder) Conflict("a file stands where a folder is asked");
    if (!row) {
      CheckNewName(request.path);
      ItemRow folder;
      folder.path = request.path;
      folder.folder = true;
      folder.mediaType = request.mediaType.value_or("");
      folder.created = folder.modified = now;
      const MetaPairs meta = CheckedMerge({}, request.meta);
      folder.metaSet = InternMeta(meta);
      InsertItem(folder);
      // The order matters: the lists need the id from InsertItem, and the size check reads the
      // lists back from the table.
      ApplyLists(folder.id, request.lists, now);
      CheckFolderSize(folder.id, meta);
      RecordChange(folder, kChangeCreated);
      continue;
    }
    const bool newType =
        request.mediaType && *request.mediaType != row->mediaType;
    // A request that brings nothing new to an existing folder leaves its modification time alone
    // and adds no change to the feed.
    if (request.meta.empty() && request.lists.empty() && !newType) continue;
    const MetaPairs old = MetaOf(row->metaSet);
    UpdateFolderRow(*row, CheckedMerge(old, request.meta), &old, request, now);
  }
  tx.Commit();
}

// Shared by CreateFolders and UpdateFolders, which pass `meta` already merged and checked.
// `oldMeta` saves InternMeta from rebuilding the previous set; when it is null, InternMeta does so
// itself. The creation time is kept.
void Store::UpdateFolderRow(ItemRow &row, const MetaPairs &meta,
                            const MetaPairs *oldMeta,
                            const FolderRequest &request, std::int64_t now) {
  if (request.mediaType) row.mediaType = *request.mediaType;
  row.modified = now;
  row.metaSet = InternMeta(meta, row.metaSet, oldMeta);
  Stmt up(db_,
          "UPDATE items SET media_type = ?1, modified = ?2, meta_set = ?3 "
          "WHERE id = ?4");
  up.Bind(1, row.mediaType).Bind(2, now).Bind(3, row.metaSet).Bind(4, row.id);
  up.Run();
  ApplyLists(row.id, request.lists, now);
  CheckFolderSize(row.id, meta);
  RecordChange(row, kChangeUpdated);
}

// Measures the folder as stored, including lists the request did not mention. Each list counts as
// one pair for its name plus its own pairs: 3 metadata pairs and one list of 2 make 3 + 1 + 2 = 6.
// A throw here relies on the caller's transaction to discard what was written.
void Store::CheckFolderSize(std::int64_t itemId, const MetaPairs &meta) {
  std::int64_t pairs = static_cast<std::int64_t>(meta.size());
  std::int64_t bytes = TextBytes(meta);
  for (const auto &list : ItemLists(itemId)) {
    pairs += 1 + static_cast<std::int64_t>(list.pairs.size());
    bytes +=
        static_cast<std::int64_t>(list.name.size()) + TextBytes(list.pairs);
  }
  CheckItemSize(pairs, bytes);
}

// Unlike CreateFolders, it refuses a missing folder and records a change for every request. With
// `replace` the metadata becomes just what is given, possibly nothing; otherwise it is merged. In
// both modes only the named lists in the request are replaced.
void Store::UpdateFolders(const std::vector<FolderRequest> &requests,
                          bool replace) {
  const std::int64_t now = Now();
  droppedBlobs_.clear();
  Transaction tx(db_);
  for (const auto &request : requests) {
    auto row = FindItemIn(request.path);
    if (!row || !row->folder) NotFound();
    if (replace) {
      UpdateFolderRow(*row, CheckedMerge({}, request.meta), nullptr, request,
                      now);
      continue;
    }
    const MetaPairs old = MetaOf(row->metaSet);
    UpdateFolderRow(*row, CheckedMerge(old, request.meta), &old, request, now);
  }
  tx.Commit();
}

void Store::DeleteItem(const std::string &path) {
  droppedBlobs_.clear();
  Transaction tx(db_);
  auto row = FindItemIn(path);
  if (!row) NotFound();
  if (!row->folder) {
    // Uses the row read above, so the change still carries the size, digest and metadata the file
    // had.
    RecordChange(*row, kChangeDeleted);
    DeleteRow(*row);
    tx.Commit();
    UnlinkDropped();
    return;
  }
  // A whole tree at once: one deletion per item, children before their
  // folders and the folder last, then the references of its files.
  RecordSubtree(path, kChangeDeleted, /*deepestFirst=*/true);
  {
    // Each content loses as many references as the tree has files on it.
    Stmt refs(db_, std::string("WITH held(id, n) AS (SELECT blob, COUNT(*) "
                               "FROM items WHERE is_folder = 0 AND ") +
                       kSubtree +
                       " GROUP BY blob) UPDATE blobs SET refs = refs - held.n "
                       "FROM held WHERE blobs.id = held.id");
    BindSubtree(refs, path);
    refs.Run();
  }
  {
    // Only contents the tree used up are removed. One with 3 references, 2 of them in the tree,
    // was just lowered to 1 and stays.
    Stmt gone(db_, std::string("DELETE FROM blobs WHERE refs <= 0 AND id IN "
                               "(SELECT blob FROM items WHERE is_folder = 0 "
                               "AND ") +
                       kSubtree + ") RETURNING id");
    BindSubtree(gone, path);
    while (gone.Step()) droppedBlobs_.push_back(gone.Text(0));
  }
  // Comes last, since the feed rows and both reference statements read these items.
  Stmt del(db_, std::string("DELETE FROM items WHERE ") + kSubtree);
  BindSubtree(del, path);
  del.Run();
  tx.Commit();
  UnlinkDropped();
}

// Copies a folder by giving new rows the same contents and metadata sets; no file data is
// duplicated, only the reference counts rise. A new target is filled by single statements, an
// existing one is merged item by item. Named lists are not copied, so a copy is not published.
void Store::CopyFolder(const std::string &src, const std::string &dst,
                       std::uint64_t quotaBytes) {
  const std::int64_t now = Now();
  droppedBlobs_.clear();
  Transaction tx(db_);
  auto source = FindItemIn(src);
  if (!source || !source->folder) NotFound();
  if (IsSameOrBelow(dst, src)) {
    Fail(Fault::kBadPath, "a folder cannot be copied into itself");
  }
  EnsureParents(dst, now);
  auto target = FindItemIn(dst);
  if (target && !target->folder) Conflict("a file stands at the copy target");
  if (!target) {
    // Into a new folder nothing is in the way: the tree is copied at once,
    // with the names its items have (the copy's own name too, when it is
    // the source's).
    if (CloudBaseName(dst) != CloudBaseName(src)) CheckNewName(dst);
    ItemRow folder;
    folder.path = dst;
    folder.folder = true;
    folder.mediaType = source->mediaType;
    folder.created = folder.modified = now;
    folder.metaSet = source->metaSet;
    InsertItem(folder);
    RecordChange(folder, kChangeCreated);
    {
      // substr counts from 1, so ?4 is the slash after the source's own path. From "/a" to "/x/c",
      // ?4 is 3: "/a/b" contributes "/b" and becomes "/x/c/b".
      Stmt copy(db_,
                "INSERT INTO items(path, is_folder, media_type, size, md5, "
                "blob, created, modified, meta_set) "
                "SELECT ?3 || substr(path, ?4), is_folder, media_type, size, "
                "md5, blob, ?5, ?5, meta_set FROM items "
                "WHERE path > ?1 AND path < ?2 ORDER BY path");
      copy.Bind(1, src + "/")
          .Bind(2, src + "0")
          .Bind(3, dst)
          .Bind(4, static_cast<std::int64_t>(src.size()) + 1)
          .Bind(5, now);
      copy.Run();
    }
    {
      // Each content gains as many references as the copy has files on it.
      Stmt refs(db_,
                "WITH held(id, n) AS (SELECT blob, COUNT(*) FROM items WHERE "
                "is_folder = 0 AND path > ?1 AND path < ?2 GROUP BY blob) "
                "UPDATE blobs SET refs = refs + held.n FROM held "
                "WHERE blobs.id = held.id");
      // Counts the copies rather than the source. The target folder was just created, so
      // everything below it came from the statement above.
      refs.Bind(1, dst + "/").Bind(2, dst + "0");
      refs.Run();
    }
    // The folder itself was recorded first; its tree follows, parents first.
    const std::int64_t first = LatestRevision();
    Stmt ins(db_,
             "INSERT INTO changes(rev, path, kind, is_folder, size, md5, "
             "created, modified, meta_set, ap, has_name) "
             "SELECT ?3 + ROW_NUMBER() OVER (ORDER BY i.path), i.path, 1, "
             "i.is_folder, CASE WHEN i.is_folder THEN 0 ELSE i.size END, "
             "i.md5, i.created, i.modified, i.meta_set, m.ap, "
             "COALESCE(m.has_name, 0) FROM items i LEFT JOIN meta_sets m ON "
             "m.id = i.meta_set WHERE i.path > ?1 AND i.path < ?2 "
             "ORDER BY i.path");
    ins.Bind(1, dst + "/").Bind(2, dst + "0").Bind(3, first);
    ins.Run();
    Stmt count(db_,
               "UPDATE revision SET value = (SELECT COALESCE(MAX(rev), 0) "
               "FROM changes) WHERE id = 1");
    count.Run();
  } else {
    // The list is complete before the first write, so rows inserted by the loop cannot enter it.
    // Parents come first, so a copied folder exists before its contents.
    for (const auto &child : Descendants(src, /*deepestFirst=*/false)) {
      ItemRow copy = child;
      copy.path = dst + child.path.substr(src.size());
      copy.created = copy.modified = now;
      const auto existing = FindItemIn(copy.path);
      if (child.folder) {
        if (existing && !existing->folder) Conflict("a file blocks the copy");
        // A folder already at the target keeps its own type, metadata and times.
        if (existing) continue;
        // `copy` still has the source's id; InsertItem assigns a new one.
        InsertItem(copy);
        RecordChange(copy, kChangeCreated);
        continue;
      }
      if (existing && existing->folder) Conflict("a folder blocks the copy");
      // A copy onto a file merges into its pairs, within the limits.
      PutFileRow(copy, existing, MetaOf(child.metaSet), existing.has_value());
    }
  }
  // Checked once for the whole copy, before the commit.
  CheckQuota(quotaBytes);
  tx.Commit();
  UnlinkDropped();
}

// Renames rows in place. The ids stay, and with them the lists, publications, metadata and content
// references, so no content can be dropped. The feed shows the move as deletions of the old paths
// followed by creations of the new ones.
void Store::MoveItem(const std::string &src, const std::string &dst) {
  const std::int64_t now = Now();
  droppedBlobs_.clear();
  Transaction tx(db_);
  auto root = FindItemIn(src);
  if (!root) NotFound();
  if (dst == src) return;
  if (root->folder && IsSameOrBelow(dst, src)) {
    Fail(Fault::kBadPath, "a folder cannot be moved into itself");
  }
  // A move never merges. As nothing exists at the target, the new paths cannot collide with
  // others.
  if (FindItemIn(dst)) Conflict("the move target exists");
  EnsureParents(dst, now);
  // An item moved to another folder under its own name keeps it.
  if (CloudBaseName(dst) != CloudBaseName(src)) CheckNewName(dst);
  // The old paths go (children first), then the new ones come (parents
  // first), all at once.
  RecordSubtree(src, kChangeDeleted, /*deepestFirst=*/true);
  {
    // The suffix starts at the slash after the source path. Moving "/a/b" makes ?5 5: the item
    // itself has an empty suffix and becomes `dst`, and "/a/b/c" becomes `dst` followed by "/c".
    Stmt move(db_,
              std::string("UPDATE items SET path = ?4 || substr(path, ?5), "
                          "modified = ?6 WHERE ") +
                  kSubtree);
    BindSubtree(move, src);
    move.Bind(4, dst)
        .Bind(5, static_cast<std::int64_t>(src.size()) + 1)
        .Bind(6, now);
    move.Run();
  }
  RecordSubtree(dst, kChangeCreated, /*deepestFirst=*/false);
  tx.Commit();
}

std::int64_t Store::UsedBytes() {
  Stmt s(db_, "SELECT value FROM used_bytes WHERE id = 1");
  return s.Step() ? s.Int(0) : 0;
}

// The root is answered from the counter; any other folder is summed over the files at every depth
// below it.
std::int64_t Store::FolderSize(const std::string &path) {
  if (path == "/") return UsedBytes();
  auto row = FindItemIn(path);
  if (!row || !row->folder) NotFound();
  Stmt s(db_,
         "SELECT COALESCE(SUM(size), 0) FROM items WHERE is_folder = 0 AND "
         "path > ?1 AND path < ?2");
  s.Bind(1, path + "/").Bind(2, path + "0");
  s.Step();
  return s.Int(0);
}

// Writes a file's row, new or over an existing one, and records the change. `checked` applies the
// metadata limits; CopyFolder turns it off for files new at the target, so an item already past a
// limit can still be copied. On return `row` holds the stored id, creation time and metadata set.
void Store::PutFileRow(ItemRow &row, const std::optional<ItemRow> &existing,
                       const MetaPairs &given, bool checked) {
  AddBlobRef(row.contentKey);
  if (!existing) {
    row.metaSet = InternMeta(checked ? CheckedMerge({}, given) : given);
    InsertItem(row);
    RecordChange(row, kChangeCreated);
    return;
  }
  // The new reference is added before the old one is dropped. When a file is overwritten with the
  // same content, the count goes 1, 2, 1; the other way round it would touch 0 and queue a content
  // still in use for unlinking.
  DropBlobRef(existing->contentKey);
  row.id = existing->id;
  row.created = existing->created;
  const MetaPairs old = MetaOf(existing->metaSet);
  // Passing the existing set as base lets a small update be stored as just the pairs that differ.
  row.metaSet =
      InternMeta(checked ? CheckedMerge(old, given) : MergeMeta(old, given),
                 existing->metaSet, &old);
  Stmt up(db_,
          "UPDATE items SET media_type = ?1, size = ?2, md5 = ?3, blob = ?4, "
          "modified = ?5, meta_set = ?6 WHERE id = ?7");
  up.Bind(1, row.mediaType)
      .Bind(2, row.size)
      .Bind(3, row.md5)
      .Bind(4, row.contentKey)
      .Bind(5, row.modified)
      .Bind(6, row.metaSet)
      .Bind(7, row.id);
  up.Run();
  RecordChange(row, kChangeUpdated);
}

void Store::CommitFile(const FileCommit &file, std::uint64_t quotaBytes) {
  droppedBlobs_.clear();
  Transaction tx(db_, Transaction::kCommitWrite);
  ApplyFile(file, Now(), quotaBytes);
  tx.Commit();
  UnlinkDropped();
}

// Commits files in order until one fails, and returns how many were applied. If the third of five
// exceeds the quota, the result is 2, the first two are committed, `failure` holds the error and
// the last two are not tried. Only a CloudError is handled this way; any other exception leaves
// before the commit.
std::size_t Store::CommitFiles(const std::vector<FileCommit> &files,
                               std::uint64_t quotaBytes,
                               std::optional<CloudError> &failure) {
  if (files.empty()) return 0;
  const std::int64_t now = Now();
  droppedBlobs_.clear();
  Transaction tx(db_, Transaction::kCommitWrite);
  std::size_t applied = 0;
  for (; applied < files.size(); ++applied) {
    // Each file on a savepoint of its own: one that cannot be committed
    // leaves the ones before it as they are.
    const std::size_t dropped = droppedBlobs_.size();
    db_.Exec("SAVEPOINT file");
    try {
      ApplyFile(files[applied], now, quotaBytes);
    } catch (const CloudError &e) {
      db_.Exec("ROLLBACK TO file");
      // ROLLBACK TO undoes the file's changes but leaves the savepoint open, so it has to be
      // released as well.
      db_.Exec("RELEASE file");
      // Contents queued by the failed file are referenced again after the rollback and must not be
      // unlinked.
      droppedBlobs_.resize(dropped);
      failure = e;
      break;
    }
    db_.Exec("RELEASE file");
  }
  tx.Commit();
  UnlinkDropped();
  return applied;
}

// Puts one file into the catalog within the caller's transaction. Its media type is the given one,
// else that of the file it replaces, else empty. The name is checked only if the path is new, and
// the quota is tested with this file already counted.
void Store::ApplyFile(const FileCommit &file, std::int64_t now,
                      std::uint64_t quotaBytes) {
  EnsureParents(file.path, now);
  auto existing = FindItemIn(file.path);
  if (existing && existing->folder)
    Conflict("a folder stands at the file path");
  if (!existing) CheckNewName(file.path);
  ItemRow row;
  row.path = file.path;
  row.size = file.size;
  row.md5 = file.md5;
  row.contentKey = file.blobId;
  row.created = row.modified = now;
  row.mediaType = file.mediaType.value_or(existing ? existing->mediaType : "");
  PutFileRow(row, existing, file.meta, true);
  CheckQuota(quotaBytes);
}

std::int64_t Store::LatestRevision() {
  Stmt s(db_, "SELECT value FROM revision WHERE id = 1");
  return s.Step() ? s.Int(0) : 0;
}

// With revision 50 the latest, 47 gives 3 and anything from 50 up gives 0. A negative `after`
// counts from the beginning.
std::int64_t Store::CountChanges(std::int64_t after) {
  // Revisions run 1..latest without gaps.
  return std::max<std::int64_t>(
      0, LatestRevision() - std::max<std::int64_t>(after, 0));
}

// Returns one page of the changes after revision `after`, with pages numbered from 1 and an empty
// result for a page or size below 1. Unfiltered, after 100 with pages of 50, page 3 skips 100 and
// reads revisions 201 to 250.
std::vector<ChangeRecord> Store::ChangePage(std::int64_t after,
                                            std::int64_t pageIdx,
                                            std::int64_t pageSize,
                                            const ChangeFilter &filter) {
  std::vector<ChangeRecord> page;
  if (pageIdx < 1 || pageSize < 1) return page;
  after = std::max<std::int64_t>(after, 0);
  const std::int64_t skip = (pageIdx - 1) * pageSize;
  // One read transaction covers the start, the rows and their metadata, so a writer cannot change
  // the catalog between them.
  Transaction snapshot(db_, Transaction::kRead);
  const bool filtered = filter.ap || filter.needName;
  // Unfiltered pages start at a computed revision (revisions have no gaps),
  // filtered ones after the revision where the page before ended.
  std::int64_t start = after + skip;
  if (filtered) {
    const auto found = FilteredStart(after, skip, filter);
    if (!found) {
      snapshot.Commit();
      return page;
    }
    start = *found;
  }
  std::string sql =
      "SELECT rev, path, kind, is_folder, size, md5, created, modified, "
      "meta_set FROM changes WHERE rev > ?1";
  sql += FilterSql(filter, "ap", "has_name", 3);
  sql += " ORDER BY rev LIMIT ?2";
  Stmt s(db_, sql.c_str());
  std::vector<std::int64_t> sets;
  s.Bind(1, start).Bind(2, pageSize);
  if (filter.ap) s.Bind(3, *filter.ap);
  while (s.Step()) {
    ChangeRecord rec;
    rec.rev = s.Int(0);
    rec.path = s.Text(1);
    rec.kind = static_cast<int>(s.Int(2));
    rec.folder = s.Int(3) != 0;
    rec.size = s.Int(4);
    rec.md5 = s.Text(5);
    rec.created = s.Int(6);
    rec.modified = s.Int(7);
    // Runs parallel to `page`: the entry at the same index gets this set's pairs below.
    sets.push_back(s.Int(8));
    page.push_back(std::move(rec));
  }
  // Each set is rebuilt from the nearest full copy below it, or from a set
  // this page has rebuilt already: the updates of one item on a page mostly
  // build on each other.
  std::unordered_map<std::int64_t, std::size_t> built;  // set -> entry
  const auto known = [&](std::int64_t set) -> const MetaPairs * {
    const auto it = built.find(set);
    // The pointer stays good because `page` no longer grows once rebuilding starts.
    return it == built.end() ? nullptr : &page[it->second].meta;
  };
  for (std::size_t i = 0; i < page.size(); ++i) {
    if (sets[i] == 0) continue;
    page[i].meta = RebuildMeta(sets[i], known);
    built.emplace(sets[i], i);
  }
  snapshot.Commit();
  // Only a full page ends exactly at position skip + pageSize. After a short page the number of
  // matches is smaller, and a mark there would be wrong once the feed grows.
  if (filtered && static_cast<std::int64_t>(page.size()) == pageSize) {
    cursors_->Remember(filter, after, skip + pageSize, page.back().rev);
  }
  return page;
}

// Finds the revision of the matching change number `skip` after `after`; the page begins behind
// it. Gives nothing when the feed has fewer matches, and `after` itself when `skip` is 0.
std::optional<std::int64_t> Store::FilteredStart(std::int64_t after,
                                                 std::int64_t skip,
                                                 const ChangeFilter &filter) {
  auto [known, rev] = cursors_->Nearest(filter, after, skip);
  if (known > 0) {
    // A known position names a change that passes the filter; one that does
    // not belongs to another catalog than the one the cursors were made on.
    Stmt check(db_, "SELECT 1 FROM changes WHERE rev = ?1" +
                        FilterSql(filter, "ap", "has_name", 2));
    check.Bind(1, rev);
    if (filter.ap) check.Bind(2, *filter.ap);
    if (!check.Step()) {
      cursors_->Forget(filter, after);
      known = 0;
      rev = after;
    }
  }
  // Reading page after page ends here, since the page before left a mark at exactly this position.
  if (known == skip) return rev;
  // A page no reading has reached yet: the changes between are counted once,
  // along the filter's index.
  Stmt walk(db_, "SELECT rev FROM changes WHERE rev > ?1" +
                     FilterSql(filter, "ap", "has_name", 3) +
                     " ORDER BY rev LIMIT 1 OFFSET ?2");
  // OFFSET passes over rows before the one returned, hence the 1 less. With position 60 known at
  // revision 900 and 100 wanted, offset 39 gives the 40th match after 900, which is number 100.
  walk.Bind(1, rev).Bind(2, skip - known - 1);
  if (filter.ap) walk.Bind(3, *filter.ap);
  if (!walk.Step()) return std::nullopt;
  const std::int64_t start = walk.Int(0);
  cursors_->Remember(filter, after, skip, start);
  return start;
}

namespace {

// Walks kept, and positions kept per walk (halved when full).
constexpr std::size_t kCursorWalks = 8;
constexpr std::size_t kCursorMarks = 1u << 15;

}  // namespace

// Finds the walk for this filter and start, or adds an empty one, and moves it to the front; the
// one unused for longest makes room. The caller must hold mutex_ for as long as it uses the
// reference, since another call could evict the walk.
FeedCursors::Walk &FeedCursors::Find(const ChangeFilter &filter,
                                     std::int64_t after) {
  for (auto it = walks_.begin(); it != walks_.end(); ++it) {
    if (it->ap == filter.ap && it->needName == filter.needName &&
        it->after == after) {
      walks_.splice(walks_.begin(), walks_, it);
      return walks_.front();
    }
  }
  if (walks_.size() >= kCursorWalks) walks_.pop_back();
  walks_.push_front({filter.ap, filter.needName, after, {}});
  return walks_.front();
}

// Returns the highest marked position not above `n` with its revision. With marks at 25, 50 and
// 100, asking for 75 gives the one at 50. Without a usable mark the walk starts at position 0,
// revision `after`.
std::pair<std::int64_t, std::int64_t> FeedCursors::Nearest(
    const ChangeFilter &filter, std::int64_t after, std::int64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Walk &walk = Find(filter, after);
  auto it = std::upper_bound(
      walk.marks.begin(), walk.marks.end(), n,
      [](std::int64_t value, const auto &mark) { return value < mark.first; });
  if (it == walk.marks.begin()) return {0, after};
  return *std::prev(it);
}

// Keeps the marks sorted by position and free of duplicates, as the binary searches here and in
// Nearest need. A mark already present is left as it is.
void FeedCursors::Remember(const ChangeFilter &filter, std::int64_t after,
                           std::int64_t n, std::int64_t rev) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto &marks = Find(filter, after).marks;
  auto it = std::lower_bound(
      marks.begin(), marks.end(), n,
      [](const auto &mark, std::int64_t value) { return mark.first < value; });
  if (it != marks.end() && it->first == n) return;
  if (marks.size() >= kCursorMarks) {
    // Every other position goes; the ones left are still true.
    std::size_t kept = 0;
    // Keeps the odd indexes: 32768 marks become 16384, and the furthest one, at index 32767, is
    // among them.
    for (std::size_t i = 1; i < marks.size(); i += 2) marks[kept++] = marks[i];
    marks.resize(kept);
    // The positions have shifted and the old iterator may lie past the end, so the place to insert
    // is searched again.
    it = std::lower_bound(marks.begin(), marks.end(), n,
                          [](const auto &mark, std::int64_t value) {
                            return mark.first < value;
                          });
  }
  marks.insert(it, {n, rev});
}

// Used when a mark does not fit the catalog at hand. All the marks of the walk go, since the
// others came from the same source.
void FeedCursors::Forget(const ChangeFilter &filter, std::int64_t after) {
  std::lock_guard<std::mutex> lock(mutex_);
  Find(filter, after).marks.clear();
}

std::int64_t Store::CountPublications(int category, std::int64_t after) {
  Stmt s(db_, "SELECT COUNT(*) FROM hx_pub WHERE category = ?1 AND ts > ?2");
  s.Bind(1, category).Bind(2, after);
  s.Step();
  return s.Int(0);
}

// Gives 0 for a category without publications.
std::int64_t Store::LatestPublication(int category) {
  Stmt s(db_, "SELECT COALESCE(MAX(ts), 0) FROM hx_pub WHERE category = ?1");
  s.Bind(1, category);
  s.Step();
  return s.Int(0);
}

// Pages through a category's publications by time, counting pages from 1. Rows are skipped with
// OFFSET, without the remembered positions of the change feed.
std::vector<Publication> Store::PublicationPage(int category,
                                                std::int64_t after,
                                                std::int64_t pageIdx,
                                                std::int64_t pageSize,
                                                const ChangeFilter &filter) {
  std::vector<Publication> page;
  if (pageIdx < 1 || pageSize < 1) return page;
  Transaction snapshot(db_, Transaction::kRead);
  std::string sql =
      "SELECT p.item_id, i.path, p.kind, p.ts, p.category, i.created "
      "FROM hx_pub p JOIN items i ON i.id = p.item_id "
      "WHERE p.category = ?1 AND p.ts > ?2";
  sql += FilterSql(filter, "p.ap", "p.has_name", 5);
  sql += " ORDER BY p.ts, p.item_id LIMIT ?3 OFFSET ?4";
  Stmt s(db_, sql.c_str());
  s.Bind(1, category)
      .Bind(2, after)
      .Bind(3, pageSize)
      .Bind(4, (pageIdx - 1) * pageSize);
  if (filter.ap) s.Bind(5, *filter.ap);
  std::vector<std::int64_t> ids;
  while (s.Step()) {
    Publication pub;
    // Kept apart because Publication gets no item id here, and the "hx" list is looked up by it
    // below.
    ids.push_back(s.Int(0));
    pub.path = s.Text(1);
    pub.kind = static_cast<int>(s.Int(2));
    pub.timestamp = s.Int(3);
    pub.category = static_cast<int>(s.Int(4));
    pub.created = s.Int(5);
    page.push_back(std::move(pub));
  }
  Stmt meta(db_,
            "SELECT key, value FROM named_entries WHERE item_id = ?1 AND "
            "name = 'hx' ORDER BY pos");
  for (std::size_t i = 0; i < page.size(); ++i) {
    meta.Reset();
    meta.Bind(1, ids[i]);
    while (meta.Step()) page[i].meta.push_back({meta.Text(0), meta.Text(1)});
    // FolderSize accepts folders only. That holds because lists, and so publications, are written
    // only by the calls that create and update folders.
    page[i].size = FolderSize(page[i].path);
  }
  snapshot.Commit();
  return page;
}

// Resolves a source to a file only if a publication covers it. It tries the source as a value in a
// published thumbnail list, whose key is the file's path, then as a path below a published folder,
// then as a key in such a list. Otherwise nothing is returned, even if the file exists.
std::optional<ItemRow> Store::FindPublishedFile(const std::string &source) {
  Transaction snapshot(db_, Transaction::kRead);
  auto fileAt = [this](const std::string &path) -> std::optional<ItemRow> {
    auto row = FindItemIn(path);
    if (row && !row->folder) return row;
    return std::nullopt;
  };
  {
    Stmt s(db_,
           "SELECT n.key FROM named_entries n JOIN hx_pub p ON "
           "p.item_id = n.item_id WHERE n.name = 'thumbnailList' AND "
           "n.value = ?1 LIMIT 1");
    s.Bind(1, source);
    if (s.Step()) {
      // A key that is no valid path, or names no file, does not end the search; the source is then
      // tried as a path itself.
      if (auto path = NormaliseCloudPath(s.Text(0), CloudPathUse::kItem)) {
        if (auto row = fileAt(*path)) return row;
      }
    }
  }
  const auto path = NormaliseCloudPath(source, CloudPathUse::kItem);
  if (!path) return std::nullopt;
  auto row = fileAt(*path);
  if (!row) return std::nullopt;
  Stmt published(db_,
                 "SELECT 1 FROM hx_pub p JOIN items i ON i.id = p.item_id "
                 "WHERE i.path = ?1");
  // Goes up from the file's folder: "/a/b/c.jpg" asks for "/a/b", then "/a". The root is not asked
  // for.
  for (std::string p = CloudParent(*path); p != "/"; p = CloudParent(p)) {
    published.Reset();
    published.Bind(1, p);
    if (published.Step()) return row;
  }
  Stmt thumb(db_,
             "SELECT 1 FROM named_entries n JOIN hx_pub p ON "
             "p.item_id = n.item_id WHERE n.name = 'thumbnailList' AND "
             "(n.key = ?1 OR n.key = ?2) LIMIT 1");
  // Keys are stored as they were given, so both the source as passed and its normalised path are
  // compared.
  thumb.Bind(1, source).Bind(2, *path);
  if (thumb.Step()) return row;
  return std::nullopt;
}

}  // namespace cloudmgr
