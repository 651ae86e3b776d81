// The cloud store: its catalog (items, metadata pairs in order, named lists,
// content blobs, the change feed and the content-service publications) over
// one SQLite connection. Every mutating operation is one transaction and
// appends its changes to the feed with consecutive revision numbers.
//
// Cloud paths handed to this class are already normalised (CloudPath.h).
// Content lives in blobs named by random ids under content/; a blob is
// adopted by the catalog in the same transaction that makes it visible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloudmgr/backend/Backend.h"
#include "cloudmgr/backend/FeedCursors.h"
#include "cloudmgr/local/Db.h"
#include "cloudmgr/local/Settings.h"

namespace cloudmgr {

// A catalog row: the item and its row id.
struct ItemRow : ItemInfo {
  std::int64_t id = 0;
  std::int64_t metaSet = 0;  // its pairs (0: none)
};

// A file whose content blob is already in place under content/.
struct FileCommit {
  std::string path;
  std::string blobId;
  std::int64_t size = 0;
  std::string md5;
  std::optional<std::string> mediaType;
  MetaPairs meta;
};

// Merges `given` into `existing`: a known key takes the new value in place,
// a new key is appended. Later duplicates in `given` win. Linear in the
// pairs; the limits (cloudmgr/common/Limits.h) are the callers' to check.
MetaPairs MergeMeta(MetaPairs existing, const MetaPairs &given);

class Store {
 public:
  // Opens the catalog of the store in `layout` (a resolved location, see
  // StoreDir): 0x80040307 when it is missing, empty, damaged or of a newer
  // version; an older one is upgraded, in one transaction. Connections of one
  // store may share their feed cursors (a new set when none is given).
  static std::unique_ptr<Store> Open(
      const StoreLayout &layout, int busyTimeoutMs,
      std::shared_ptr<FeedCursors> cursors = nullptr);
  // Creates a new store (directory 0700, content/, tmp/ and the catalog with
  // a new identity) and returns its identity; the settings file is the
  // caller's. Refuses a location that holds a store.
  static std::string CreateLayout(const StoreLayout &layout);

  // True when the catalog refers to the content file `id`.
  bool HoldsContent(const std::string &id);
  // Runs `f` inside a write transaction that changes nothing: other writers
  // of the store wait meanwhile.
  template <class F>
  void WithWriteLock(F &&f) {
    Transaction tx(db_);
    f();
    tx.Commit();
  }

  // The store's identity as the catalog records it.
  std::string StoreId();
  // Checks that the catalog and settings.json belong together: a store made
  // before identities adopts one; a catalog from another store, or without
  // an identity where the settings have one, is refused (0x80040307).
  void CheckIdentity(const StoreDir &dir);

  ~Store();
  const StoreLayout &layout() const { return layout_; }
  void SetBusyTimeout(int ms) { db_.SetBusyTimeout(ms); }

  // Folders: created with their parents, merged when they exist.
  void CreateFolders(const std::vector<FolderRequest> &requests);
  // Existing folders only (0x80040306 otherwise); `replace` drops the old
  // pairs first.
  void UpdateFolders(const std::vector<FolderRequest> &requests, bool replace);
  void DeleteItem(const std::string &path);
  void CopyFolder(const std::string &src, const std::string &dst,
                  std::uint64_t quotaBytes);
  void MoveItem(const std::string &src, const std::string &dst);

  std::optional<ItemRow> FindItem(const std::string &path);
  // The pairs of a set (an item's metaSet).
  MetaPairs MetaOf(std::int64_t metaSet);
  std::vector<NamedList> ItemLists(std::int64_t itemId);
  std::int64_t FolderSize(const std::string &path);
  // The bytes of every file, as the catalog keeps them with each change.
  std::int64_t UsedBytes();

  // Makes an uploaded blob the content of a file (creating parents). Fails
  // with 0x80040316/507 past the quota; the blob is then not adopted.
  void CommitFile(const FileCommit &file, std::uint64_t quotaBytes);
  // Commits the files in order in one transaction; returns how many were
  // committed. The first that cannot be (a folder in the way, past the
  // quota) sets `failure` and ends the list, the ones before it committed.
  std::size_t CommitFiles(const std::vector<FileCommit> &files,
                          std::uint64_t quotaBytes,
                          std::optional<CloudError> &failure);

  // The storage feed.
  std::int64_t LatestRevision();
  std::int64_t CountChanges(std::int64_t after);
  std::vector<ChangeRecord> ChangePage(std::int64_t after, std::int64_t pageIdx,
                                       std::int64_t pageSize,
                                       const ChangeFilter &filter);

  // The content service.
  std::int64_t CountPublications(int category, std::int64_t after);
  std::int64_t LatestPublication(int category);
  std::vector<Publication> PublicationPage(int category, std::int64_t after,
                                           std::int64_t pageIdx,
                                           std::int64_t pageSize,
                                           const ChangeFilter &filter);
  // A published file by its content-service name (a "thumbnailList" value),
  // or by its cloud path when it lies in a published folder or is one of its
  // thumbnails.
  std::optional<ItemRow> FindPublishedFile(const std::string &source);

 private:
  Store(const StoreLayout &layout, int busyTimeoutMs, Db::OpenMode mode,
        std::shared_ptr<FeedCursors> cursors);
  void InitSchema(bool create);
  void MoveMetaToSets();
  // The revision after which the filtered page that skips `skip` passing
  // changes after `after` starts; nullopt when the feed has no such page.
  std::optional<std::int64_t> FilteredStart(std::int64_t after,
                                            std::int64_t skip,
                                            const ChangeFilter &filter);
  // The id of a set of pairs kept once for every change that carries it (0
  // for none). A new set that updates the set `base` (whose pairs are
  // `basePairs`, read when not given) is kept as what it changes when that
  // is small enough.
  std::int64_t InternMeta(const MetaPairs &pairs, std::int64_t base = 0,
                          const MetaPairs *basePairs = nullptr);
  // The pairs of a set, rebuilt from the nearest full copy below it or from
  // the nearest set that `known` gives (its pairs, or nullptr).
  MetaPairs RebuildMeta(
      std::int64_t metaSet,
      const std::function<const MetaPairs *(std::int64_t)> &known);

  std::optional<ItemRow> FindItemIn(const std::string &path);
  std::vector<ItemRow> Descendants(const std::string &folder,
                                   bool deepestFirst);
  void EnsureParents(const std::string &path, std::int64_t now);
  // Refuses the name of an item about to be made at `path` (CloudName.h):
  // 0x80040303 for hidden marks, a conflict for a sibling spelled otherwise.
  void CheckNewName(const std::string &path);
  std::int64_t InsertItem(ItemRow &row);
  void WriteNamedList(std::int64_t itemId, const NamedList &list);
  void ApplyLists(std::int64_t itemId, const std::vector<NamedList> &lists,
                  std::int64_t now);
  void RefreshPublication(std::int64_t itemId, std::int64_t now);
  // Records a change of `row`, with its pairs (row.metaSet), as the next
  // revision.
  void RecordChange(const ItemRow &row, int kind);
  // Records a change of every item at or below `folder`, in path order
  // (reversed when `deepestFirst`), as the next revisions.
  void RecordSubtree(const std::string &folder, int kind, bool deepestFirst);
  // Gives an existing folder new pairs, media type and named lists, and
  // records the update in the change feed; `oldMeta` are its pairs before,
  // when the caller has them.
  void UpdateFolderRow(ItemRow &row, const MetaPairs &meta,
                       const MetaPairs *oldMeta, const FolderRequest &request,
                       std::int64_t now);
  // Fails with the limit's code when the folder's pairs `meta`, its named
  // lists and their pairs pass pairs_per_item or meta_bytes_per_item.
  void CheckFolderSize(std::int64_t itemId, const MetaPairs &meta);
  // Makes `row` (its content key taken) the file at its path: a new row, or
  // the replacement of `existing` with its pairs merged with `given`; within
  // the metadata limits when `checked`.
  void PutFileRow(ItemRow &row, const std::optional<ItemRow> &existing,
                  const MetaPairs &given, bool checked);
  void AddBlobRef(const std::string &blobId);
  void DropBlobRef(const std::string &blobId);
  void DeleteRow(const ItemRow &row);
  void CheckQuota(std::uint64_t quotaBytes);
  // Makes one uploaded blob the content of its file, inside a transaction.
  void ApplyFile(const FileCommit &file, std::int64_t now,
                 std::uint64_t quotaBytes);
  void UnlinkDropped();

  StoreLayout layout_;
  Db db_;
  std::shared_ptr<FeedCursors> cursors_;
  std::vector<std::string> droppedBlobs_;  // unlinked after commit
};

}  // namespace cloudmgr
