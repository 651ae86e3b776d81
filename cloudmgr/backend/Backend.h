// The one interface between the library's upper layers (the ICloudMgr
// adapter and the transfer engine) and a place where a cloud is kept: its
// catalog (items, metadata, named lists, the change feed, the content
// service's publications) and its content. Its one implementation puts a
// Catalog (Catalog.h) and a ContentStore (ContentStore.h) together
// (ComposedBackend.h); nothing above this interface knows which ones it
// talks to.
//
// Conventions for every method:
// - Cloud paths are normalised (CloudPath.h) before they get here; texts are
//   UTF-8.
// - Failures are thrown as CloudError with the contract's result value and a
//   server code. The values each method gives are listed with it; any method
//   may also fail with 0x80040305/500 (the catalog failed), 0x80040310/503
//   (the store went away or cannot be reached) and 0x8007000E (memory).
// - A backend object belongs to one library instance but is shared with that
//   instance's transfers, so every method may be called from several threads
//   at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloudmgr/common/Errors.h"

namespace cloudmgr {

struct MetaPair {
  std::string key;
  std::string value;
  bool operator==(const MetaPair &o) const {
    return key == o.key && value == o.value;
  }
};
using MetaPairs = std::vector<MetaPair>;

struct NamedList {
  std::string name;
  MetaPairs pairs;
};

// A folder to create or update.
struct FolderRequest {
  std::string path;
  std::optional<std::string> mediaType;
  MetaPairs meta;
  std::vector<NamedList> lists;
};

// What the catalog holds for one item.
struct ItemInfo {
  std::string path;
  bool folder = false;
  std::string mediaType;
  std::int64_t size = 0;
  std::string md5;         // lower-case hex; empty for a folder
  std::string contentKey;  // the backend's own name for the content
  std::int64_t created = 0;
  std::int64_t modified = 0;
};

enum ChangeKind : int {
  kChangeCreated = 1,
  kChangeUpdated = 2,
  kChangeDeleted = 3
};

struct ChangeRecord {
  std::int64_t rev = 0;
  std::string path;
  int kind = 0;
  bool folder = false;
  std::int64_t size = 0;
  std::string md5;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  MetaPairs meta;
};

// Feed filters: "AP" equal to a value, and/or carrying a "name" key.
struct ChangeFilter {
  std::optional<std::string> ap;
  bool needName = false;
};

struct Publication {
  std::string path;
  int kind = 0;
  std::int64_t timestamp = 0;
  int category = 0;
  std::int64_t size = 0;
  std::int64_t created = 0;
  MetaPairs meta;  // the "hx" pairs
};

// A count of feed entries after a point, with the feed's latest point
// (revision or publication time).
struct FeedCount {
  std::int64_t count = 0;
  std::int64_t latest = 0;
};

struct Account {
  std::string email;
  std::uint64_t quotaBytes = 0;
  std::uint32_t expirationTime = 0;
  std::int64_t usedBytes = 0;
};

// Where an uploaded file goes and what it carries.
struct FileTarget {
  std::string path;
  std::optional<std::string> mediaType;  // unset: keep a replaced file's type
  MetaPairs meta;                        // merged into a replaced file's pairs
};

// The bytes a content transfer stored or received.
struct ContentStat {
  ContentStat() = default;
  ContentStat(std::int64_t bytes, std::string digest,
              std::optional<ItemInfo> newer = std::nullopt)
      : size(bytes), md5(std::move(digest)), replacedBy(std::move(newer)) {}

  std::int64_t size = 0;
  std::string md5;  // lower-case hex
  // Set by Get when the file was replaced after it was looked up and the
  // newer version was written instead: that version, whose size and digest
  // the bytes are checked against.
  std::optional<ItemInfo> replacedBy;
};

// The transfer engine's side of one content transfer. Both calls are cheap
// and never block, so a backend may make them from its data path.
class ContentHook {
 public:
  // True once the transfer is to stop; a backend asks between chunks and
  // then fails with 0x80040301 (cancelled), keeping nothing.
  virtual bool Cancelled() = 0;
  // The bytes of this file moved so far (never decreasing within a call).
  virtual void Moved(std::int64_t bytes) = 0;
  // True when the transfer stops because its instance or proxy is being
  // released, which waits for it: a backend then waits for nothing more, not
  // even to tidy up (what it leaves is collected). A transfer cancelled by
  // its caller may take a moment to tidy up.
  virtual bool Releasing() { return false; }

 protected:
  ~ContentHook() = default;
};

// Files uploaded together and committed at once (Backend::BeginUploads): a
// request list of small files pays one flush and one catalog commit per
// group instead of per file. Used by one thread at a time.
class UploadGroup {
 public:
  // Drops the files added and not committed: nothing of them is kept.
  virtual ~UploadGroup() = default;
  // How many more files Add takes before the group must be committed.
  virtual std::size_t Room() const = 0;
  // Stores the bytes of `localFd` for `target` as Put does, with Put's
  // errors, but leaves them uncommitted until Commit. A file that fails is
  // not part of the group; the ones added before it stay.
  virtual ContentStat Add(int localFd, const FileTarget &target,
                          ContentHook &hook) = 0;
  // Makes the files added since the last commit durable and commits them in
  // the order they were added, then forgets them; returns how many were
  // committed. The first that cannot be committed sets `failure` and ends
  // the commit: the files before it are committed, it and the ones after it
  // are dropped.
  virtual std::size_t Commit(std::optional<CloudError> &failure) = 0;
};

// The calls of a backend that its catalog answers alone: a Backend and a
// Catalog (Catalog.h) both have them.
class CatalogCalls {
 public:
  virtual ~CatalogCalls() = default;

  // --- Session and account.
  // Signs in to the storage with an access token. 0x80040302/401 when the
  // token is not accepted.
  virtual void SignIn(std::string_view accessToken) = 0;
  // Signs in to the content service with its token: 0x80040302/401.
  virtual void SignInContent(std::string_view token) = 0;
  // How long an operation waits for another writer of the store.
  virtual void SetBusyTimeout(int milliseconds) = 0;
  virtual Account GetAccount() = 0;
  // The link of a link type, if the store has one. Needs no sign-in.
  virtual std::optional<std::string> Link(int type) = 0;

  // --- Folders and items. Items are folders or files.
  // Creates folders with their parents; an existing folder merges the given
  // pairs. 0x80040305/409 where a file stands in the way.
  virtual void CreateFolders(const std::vector<FolderRequest> &requests) = 0;
  // Existing folders only (0x80040306/404 otherwise); `replace` drops the
  // old pairs first.
  virtual void UpdateFolders(const std::vector<FolderRequest> &requests,
                             bool replace) = 0;
  // A file, or a folder with everything below it. 0x80040306/404.
  virtual void DeleteItem(const std::string &path) = 0;
  // Copies a folder's tree (pairs, not named lists) to `dst`. 0x80040306/404
  // for a missing source, 0x80040303/400 for a copy into itself,
  // 0x80040305/409 for a blocked target, 0x80040316/507 past the quota.
  virtual void CopyFolder(const std::string &src, const std::string &dst) = 0;
  // Moves or renames an item. 0x80040306/404, 0x80040303/400 into itself,
  // 0x80040305/409 when the target exists.
  virtual void MoveItem(const std::string &src, const std::string &dst) = 0;
  virtual std::optional<ItemInfo> FindItem(const std::string &path) = 0;
  // The bytes of the files below a folder ("/" for all). 0x80040306/404.
  virtual std::int64_t FolderSize(const std::string &path) = 0;

  // --- The storage feed: consecutive revisions from 1.
  virtual FeedCount CountChanges(std::int64_t after) = 0;
  // Page `pageIdx` (from 1) of the changes after `after`, oldest first.
  virtual std::vector<ChangeRecord> ChangePage(std::int64_t after,
                                               std::int64_t pageIdx,
                                               std::int64_t pageSize,
                                               const ChangeFilter &filter) = 0;

  // --- The content service: publication times strictly increasing.
  virtual FeedCount CountPublications(int category, std::int64_t after) = 0;
  virtual std::vector<Publication> PublicationPage(
      int category, std::int64_t after, std::int64_t pageIdx,
      std::int64_t pageSize, const ChangeFilter &filter) = 0;
  // A published file by its content-service name or by its cloud path.
  virtual std::optional<ItemInfo> FindPublishedFile(
      const std::string &source) = 0;

  // --- The quota.
  // Checks, before anything is stored, that files of these sizes at these
  // paths fit the quota (replaced files counted out). 0x80040316/507.
  virtual void CheckUploadFits(
      const std::vector<std::pair<std::string, std::int64_t>> &files) = 0;
};

class Backend : public CatalogCalls {
 public:
  // --- Content, whole files at a time.
  // Stores the bytes of `localFd` (an open regular file, read from offset 0
  // to its end) as the content of the file `target` and commits it: the file
  // is visible with its new content only once everything is stored. Errors:
  // 0x80040313 the local file could not be read (worth a retry question),
  // 0x80040301 cancelled, 0x80040316 the store could not keep it (507 past
  // the quota), 0x80040305/409 a folder stands at the path.
  virtual ContentStat Put(int localFd, const FileTarget &target,
                          ContentHook &hook) = 0;
  // A group for the uploads of one request list. This one commits each file
  // as it is added, through Put, and has room for one file at a time.
  virtual std::unique_ptr<UploadGroup> BeginUploads();
  // Writes the content of `file` (from FindItem or FindPublishedFile) into
  // `localFd` (an empty file open for reading and writing) and flushes it to
  // stable storage. Returns the size and digest of the bytes written, for the
  // caller to check against the catalog's. Errors: 0x80040314 the local file
  // could not be written (worth a retry question), 0x80040301 cancelled,
  // 0x80040315 the content could not be read. A file replaced since it was
  // looked up gives its newer version (ContentStat::replacedBy); one deleted
  // meanwhile gives 0x80040306.
  virtual ContentStat Get(const ItemInfo &file, int localFd,
                          ContentHook &hook) = 0;
  // True when the local folder open on `dirFd` is, or lies inside, the
  // backend's own files on this machine: no download may write there.
  virtual bool HoldsLocalFolder(int /*dirFd*/) { return false; }
  // A folder (a descriptor the backend keeps open) where running downloads
  // record their destination folders (DownloadRecord, Partials.h), so that
  // the backend's collector finds what killed ones left; -1 for none.
  virtual int DownloadRecordFolder() { return -1; }
};

// The group that commits each file through Put as it is added.
class PutEachGroup final : public UploadGroup {
 public:
  explicit PutEachGroup(Backend &backend) : backend_(backend) {}
  std::size_t Room() const override { return added_ == 0 ? 1 : 0; }
  ContentStat Add(int localFd, const FileTarget &target,
                  ContentHook &hook) override {
    ContentStat stat = backend_.Put(localFd, target, hook);
    ++added_;
    return stat;
  }
  std::size_t Commit(std::optional<CloudError> & /*failure*/) override {
    const std::size_t committed = added_;
    added_ = 0;
    return committed;
  }

 private:
  Backend &backend_;
  std::size_t added_ = 0;
};

inline std::unique_ptr<UploadGroup> Backend::BeginUploads() {
  return std::make_unique<PutEachGroup>(*this);
}

// Opens a library instance's backend when it is initialised; each call
// gives a new, independent backend. Fails with 0x80040310/503 when there is
// no store to open, 0x80040307 when the store has an unknown format.
class BackendProvider {
 public:
  virtual ~BackendProvider() = default;
  virtual std::shared_ptr<Backend> Open() = 0;
};

}  // namespace cloudmgr
