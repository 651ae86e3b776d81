/*
 * Serves a cloud out of one directory, with an SQLite catalog for the item records and a directory
 * content store for the bytes. The provider's Open() resolves the root, builds the catalog, then
 * the content store on the same StoreDir, and composes the two into a backend. Catalog calls
 * borrow a Store connection from a small idle list guarded by a mutex and give it back when they
 * are done. Settings come through a cache that notices changes to the file, so quota and token
 * lists are looked up per call rather than fixed at opening.
 */
#include "cloudmgr/local/LocalBackend.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "cloudmgr/backend/ComposedBackend.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/local/Collect.h"
#include "cloudmgr/local/DirectoryContent.h"
#include "cloudmgr/local/Settings.h"
#include "cloudmgr/local/Store.h"
#include "cloudmgr/local/StoreDir.h"

namespace cloudmgr {
namespace {

constexpr int kDefaultBusyTimeoutMs = 10000;
// Catalog connections kept open for reuse between calls.
constexpr std::size_t kIdleConnections = 4;
// How long opening a store may spend collecting leftovers of writers that
// are gone; what is left is collected at the next opening.
constexpr std::chrono::milliseconds kCollectAtOpen{250};

// The key of an upload to the local catalog: a new random content id.
class LocalUpload final : public PendingUpload {
 public:
  const std::string &Key() const override { return key_; }

 private:
  // Fixed for the life of the upload, because FileCommitOf records this same key as the blob id.
  // It has to pass StoreLayout::IsContentId, 32 lower-case hex digits, since content paths are
  // made from it.
  const std::string key_ = RandomHex(16);
};

// The catalog of a store: its SQLite database and its settings, over a
// few connections kept for reuse.
class SqliteCatalog final : public Catalog {
 public:
  explicit SqliteCatalog(std::shared_ptr<const StoreDir> dir)
      : dir_(std::move(dir)), layout_(dir_->path()), settings_(*dir_) {
    // Throws when settings.json is missing or refused, so no catalog is opened in a directory that
    // is not a store.
    settings_.Get();  // a store is a directory with its settings
    auto store = Store::Open(layout_, kDefaultBusyTimeoutMs, cursors_);
    // The catalog is opened by path while the settings are read through the held directory, so
    // this connection is checked against dir_ before it joins the idle list. A throw here abandons
    // the construction.
    store->CheckIdentity(*dir_);
    Release(std::move(store));
  }

  // Collects what writers that are gone left in the store's directory.
  void CollectAtOpen() {
    CollectStoreGarbage(*dir_, *Connection(), kCollectAtOpen);
  }

  // The settings are fetched at each sign-in, so a digest added to or removed from settings.json
  // counts from the next call without reopening the store.
  void SignIn(std::string_view token) override {
    if (!TokenDigestListed(settings_.Get().accessTokenSha256, token)) {
      Fail(Fault::kRefused, "access token refused");
    }
  }

  void SignInContent(std::string_view token) override {
    if (!TokenDigestListed(settings_.Get().contentTokenSha256, token)) {
      Fail(Fault::kRefused, "content token refused");
    }
  }

  void SetBusyTimeout(int milliseconds) override {
    // Stored before the idle connections are updated, so a connection opened from here on starts
    // with the new value.
    busyTimeoutMs_ = milliseconds;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &store : idle_)
      store->SetBusyTimeout(milliseconds);  // the rest on return
  }

  Account GetAccount() override {
    const StoreSettings settings = settings_.Get();
    Account account;
    account.email = settings.email;
    account.quotaBytes = settings.quotaBytes;
    account.expirationTime = settings.expirationTime;
    account.usedBytes = Connection()->UsedBytes();
    return account;
  }

  std::optional<std::string> Link(int type) override {
    const StoreSettings settings = settings_.Get();
    const auto it = settings.links.find(type);
    if (it == settings.links.end()) return std::nullopt;
    return it->second;
  }

  void CreateFolders(const std::vector<FolderRequest> &requests) override {
    Connection()->CreateFolders(requests);
  }
  void UpdateFolders(const std::vector<FolderRequest> &requests,
                     bool replace) override {
    Connection()->UpdateFolders(requests, replace);
  }
  void DeleteItem(const std::string &path) override {
    Connection()->DeleteItem(path);
  }
  void CopyFolder(const std::string &src, const std::string &dst) override {
    // Read before a connection is borrowed: settings that cannot be read fail the copy before the
    // catalog is touched.
    const std::uint64_t quota = settings_.Get().quotaBytes;
    Connection()->CopyFolder(src, dst, quota);
  }
  void MoveItem(const std::string &src, const std::string &dst) override {
    Connection()->MoveItem(src, dst);
  }
  std::optional<ItemInfo> FindItem(const std::string &path) override {
    auto row = Connection()->FindItem(path);
    if (!row) return std::nullopt;
    return static_cast<ItemInfo>(*row);
  }
  std::int64_t FolderSize(const std::string &path) override {
    return Connection()->FolderSize(path);
  }

  FeedCount CountChanges(std::int64_t after) override {
    // One borrowed connection serves both reads. Braced values are evaluated left to right, so the
    // count is taken before the latest revision.
    auto store = Connection();
    return {store->CountChanges(after), store->LatestRevision()};
  }
  std::vector<ChangeRecord> ChangePage(std::int64_t after, std::int64_t pageIdx,
                                       std::int64_t pageSize,
                                       const ChangeFilter &filter) override {
    return Connection()->ChangePage(after, pageIdx, pageSize, filter);
  }

  FeedCount CountPublications(int category, std::int64_t after) override {
    auto store = Connection();
    return {store->CountPublications(category, after),
            store->LatestPublication(category)};
  }
  std::vector<Publication> PublicationPage(
      int category, std::int64_t after, std::int64_t pageIdx,
      std::int64_t pageSize, const ChangeFilter &filter) override {
    return Connection()->PublicationPage(category, after, pageIdx, pageSize,
                                         filter);
  }
  std::optional<ItemInfo> FindPublishedFile(
      const std::string &source) override {
    auto row = Connection()->FindPublishedFile(source);
    if (!row) return std::nullopt;
    return static_cast<ItemInfo>(*row);
  }

  // Works out the used bytes as they would be after the whole batch. Files already at the target
  // paths are subtracted because the upload replaces them: with 100 bytes used, a 10-byte file
  // replaced by one of 4 bytes gives 100 - 10 + 4 = 94. Nothing is reserved here, so the commit
  // methods hand the quota to the store again.
  void CheckUploadFits(
      const std::vector<std::pair<std::string, std::int64_t>> &files) override {
    const std::uint64_t quota = settings_.Get().quotaBytes;
    auto store = Connection();
    std::int64_t total = 0;
    std::int64_t replaced = 0;
    std::set<std::string> seen;
    for (const auto &[path, size] : files) {
      total += size;
      // A path listed twice has both sizes added but its existing file subtracted once, as there
      // is only one file to replace.
      if (!seen.insert(path).second) continue;
      const auto existing = store->FindItem(path);
      if (existing && !existing->folder) replaced += existing->size;
    }
    const std::int64_t after = store->UsedBytes() - replaced + total;
    // The sign is tested first because a negative sum cast to unsigned would turn into a huge
    // number and be refused. Landing exactly on the quota is allowed.
    if (after > 0 && static_cast<std::uint64_t>(after) > quota) {
      Fail(Fault::kQuota, "the upload exceeds the quota");
    }
  }

  // Only makes a key; the catalog is not touched. The file gets its record when CommitUpload or
  // CommitUploads runs with this upload.
  std::unique_ptr<PendingUpload> BeginUpload(const FileTarget & /*target*/,
                                             std::int64_t /*size*/) override {
    return std::make_unique<LocalUpload>();
  }

  void CommitUpload(const UploadCommit &commit) override {
    const std::uint64_t quota = settings_.Get().quotaBytes;
    Connection()->CommitFile(FileCommitOf(commit), quota);
  }

  std::size_t CommitUploads(const std::vector<UploadCommit> &commits,
                            std::optional<CloudError> &failure) override {
    std::vector<FileCommit> files;
    files.reserve(commits.size());
    for (const UploadCommit &commit : commits) {
      files.push_back(FileCommitOf(commit));
    }
    // One quota value covers the whole batch, even if settings.json changes while it runs.
    const std::uint64_t quota = settings_.Get().quotaBytes;
    return Connection()->CommitFiles(files, quota, failure);
  }

  ContentSource ReadSource(const ItemInfo &file) override {
    return {file.contentKey, file.size, file.md5, {}};
  }

  bool HoldsContent(const std::string &key) override {
    return Connection()->HoldsContent(key);
  }

  ContentReach Reach() const override { return ContentReach::kDirectory; }

  bool HoldsLocalFolder(int dirFd) override {
    return IsSameOrInside(dirFd, dir_->fd());
  }

  int DownloadRecordFolder() override {
    // Opened on first use and then shared by later calls. If OpenDir throws, call_once leaves the
    // flag unset and the next call tries again. The descriptor stays owned by downloads_, so a
    // caller must not close it.
    std::call_once(recordOnce_, [this] {
      downloads_ = dir_->OpenDir(StoreLayout::kDownloads, true);
    });
    return downloads_.get();
  }

 private:
  // Size and digest come from commit.stat, the rest from the target. commit.upload must not be
  // null, as its key is read here.
  static FileCommit FileCommitOf(const UploadCommit &commit) {
    FileCommit file;
    file.path = commit.target.path;
    file.blobId = commit.upload->Key();
    file.size = commit.stat.size;
    file.md5 = commit.stat.md5;
    file.mediaType = commit.target.mediaType;
    file.meta = commit.target.meta;
    return file;
  }

  // A catalog connection lent for one call; it goes back to the idle ones.
  struct Returner {
    // Not owned: a lease must end before the catalog does. The methods above hold it as a local or
    // a temporary, so it is returned at the end of the method or of the expression.
    SqliteCatalog *catalog;
    void operator()(Store *store) const {
      catalog->Release(std::unique_ptr<Store>(store));
    }
  };
  using Lease = std::unique_ptr<Store, Returner>;

  // Takes the connection returned last, or opens a new one when none is idle. Callers do not wait
  // for each other's connection: six calls at once may have six open, of which four are kept on
  // return and two closed.
  Lease Connection() {
    std::unique_ptr<Store> store;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        store = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    // Opened outside the lock, so a slow open does not hold up calls that find an idle connection.
    if (!store) store = Store::Open(layout_, busyTimeoutMs_.load(), cursors_);
    return Lease(store.release(), Returner{this});
  }

  // Runs as the deleter of a lease, possibly while an exception unwinds, so nothing may be thrown
  // from here. A connection that is not kept closes when the parameter is destroyed, after the
  // lock is released.
  void Release(std::unique_ptr<Store> store) noexcept {
    try {
      store->SetBusyTimeout(busyTimeoutMs_.load());
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.size() < kIdleConnections) idle_.push_back(std::move(store));
    } catch (...) {
      // Not kept: the connection closes.
    }
  }

  // Declared before settings_, which keeps a reference to this StoreDir: it is built first and
  // outlives the cache.
  const std::shared_ptr<const StoreDir> dir_;
  const StoreLayout layout_;
  SettingsCache settings_;
  // Where filtered feed pages start, for every connection of the store.
  const std::shared_ptr<FeedCursors> cursors_ = std::make_shared<FeedCursors>();
  // Atomic because Connection() and Release() read it without holding mutex_.
  std::atomic<int> busyTimeoutMs_{kDefaultBusyTimeoutMs};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Store>> idle_;
  std::once_flag recordOnce_;
  UniqueFd downloads_;  // the record of download folders
};

class LocalProvider final : public BackendProvider {
 public:
  explicit LocalProvider(std::string root) : root_(std::move(root)) {}
  std::shared_ptr<Backend> Open() override {
    auto dir = std::make_shared<const StoreDir>(ResolveStoreRoot(root_));
    // The catalog comes first because its constructor throws when the directory has no settings;
    // DirectoryContentStore creates missing folders and would otherwise do so in a directory that
    // is no store.
    auto catalog = std::make_shared<SqliteCatalog>(dir);
    auto content = DirectoryContentStore(dir);
    catalog->CollectAtOpen();
    return ComposeBackend(std::move(catalog), std::move(content));
  }

 private:
  const std::string root_;
};

}  // namespace

std::shared_ptr<BackendProvider> LocalBackendProvider(std::string root) {
  return std::make_shared<LocalProvider>(std::move(root));
}

}  // namespace cloudmgr
