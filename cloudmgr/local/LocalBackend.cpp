#include "cloudmgr/local/LocalBackend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <vector>

#include "cloudmgr/backend/ComposedBackend.h"
#include "cloudmgr/backend/ContentCopy.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/local/Collect.h"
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
// The most uploads one group commit holds.
constexpr std::size_t kMaxGroupFiles = 512;

// A file of the store that is removed again unless kept.
class StoreTemp {
 public:
  StoreTemp(const StoreDir &dir, std::string relative)
      : dir_(dir), relative_(std::move(relative)) {}
  ~StoreTemp() {
    if (!relative_.empty()) dir_.Unlink(relative_);
  }
  StoreTemp(StoreTemp &&other) noexcept
      : dir_(other.dir_), relative_(std::move(other.relative_)) {
    other.relative_.clear();
  }
  StoreTemp(const StoreTemp &) = delete;
  StoreTemp &operator=(const StoreTemp &) = delete;
  StoreTemp &operator=(StoreTemp &&) = delete;
  void Keep() { relative_.clear(); }

 private:
  const StoreDir &dir_;
  std::string relative_;
};

// What a failed side of a copy gives.
void ThrowUnlessDone(const CopyResult &copy, Fault source, Fault target,
                     const char *sourceWhat, const char *targetWhat) {
  switch (copy.end) {
    case CopyEnd::kDone:
      return;
    case CopyEnd::kCancelled:
      Fail(Fault::kCancelled, "transfer cancelled");
    case CopyEnd::kReadFailed:
      Fail(source, std::string(sourceWhat) + " cannot be read");
    case CopyEnd::kWriteFailed:
      Fail(target, std::string(targetWhat) + " cannot be written");
  }
}

// A step of writing the store failed: for want of a descriptor, or not.
[[noreturn]] void StoreWriteFailed(const char *what) {
  Fail(OutOfDescriptors() ? Fault::kOutOfDescriptors : Fault::kStoreWrite,
       what);
}

// The key of an upload to the local catalog: a new random content id.
class LocalUpload final : public PendingUpload {
 public:
  const std::string &Key() const override { return key_; }

 private:
  const std::string key_ = RandomHex(16);
};

// The catalog of a store: its SQLite database and its settings, over a
// few connections kept for reuse.
class SqliteCatalog final : public Catalog {
 public:
  explicit SqliteCatalog(std::shared_ptr<const StoreDir> dir)
      : dir_(std::move(dir)), layout_(dir_->path()), settings_(*dir_) {
    settings_.Get();  // a store is a directory with its settings
    auto store = Store::Open(layout_, kDefaultBusyTimeoutMs, cursors_);
    store->CheckIdentity(*dir_);
    Release(std::move(store));
  }

  // Collects what writers that are gone left in the store's directory.
  void CollectAtOpen() {
    CollectStoreGarbage(*dir_, *Connection(), kCollectAtOpen);
  }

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

  void CheckUploadFits(
      const std::vector<std::pair<std::string, std::int64_t>> &files) override {
    const std::uint64_t quota = settings_.Get().quotaBytes;
    auto store = Connection();
    std::int64_t total = 0;
    std::int64_t replaced = 0;
    std::set<std::string> seen;
    for (const auto &[path, size] : files) {
      total += size;
      if (!seen.insert(path).second) continue;
      const auto existing = store->FindItem(path);
      if (existing && !existing->folder) replaced += existing->size;
    }
    const std::int64_t after = store->UsedBytes() - replaced + total;
    if (after > 0 && static_cast<std::uint64_t>(after) > quota) {
      Fail(Fault::kQuota, "the upload exceeds the quota");
    }
  }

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
    std::call_once(recordOnce_, [this] {
      downloads_ = dir_->OpenDir(StoreLayout::kDownloads, true);
    });
    return downloads_.get();
  }

 private:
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
    SqliteCatalog *catalog;
    void operator()(Store *store) const {
      catalog->Release(std::unique_ptr<Store>(store));
    }
  };
  using Lease = std::unique_ptr<Store, Returner>;

  Lease Connection() {
    std::unique_ptr<Store> store;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        store = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!store) store = Store::Open(layout_, busyTimeoutMs_.load(), cursors_);
    return Lease(store.release(), Returner{this});
  }

  void Release(std::unique_ptr<Store> store) noexcept {
    try {
      store->SetBusyTimeout(busyTimeoutMs_.load());
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.size() < kIdleConnections) idle_.push_back(std::move(store));
    } catch (...) {
      // Not kept: the connection closes.
    }
  }

  const std::shared_ptr<const StoreDir> dir_;
  const StoreLayout layout_;
  SettingsCache settings_;
  // Where filtered feed pages start, for every connection of the store.
  const std::shared_ptr<FeedCursors> cursors_ = std::make_shared<FeedCursors>();
  std::atomic<int> busyTimeoutMs_{kDefaultBusyTimeoutMs};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Store>> idle_;
  std::once_flag recordOnce_;
  UniqueFd downloads_;  // the record of download folders
};

// Content in a directory: each file under content/<2 hex>/<key>, written
// into tmp/ first.
class DirectoryContentStore final : public ContentStore {
 public:
  explicit DirectoryContentStore(std::shared_ptr<const StoreDir> dir)
      : dir_(std::move(dir)) {
    if (!dir_->OpenDir("content", true).valid() ||
        !dir_->OpenDir(StoreLayout::kTmp, true).valid()) {
      Fail(OutOfDescriptors() ? Fault::kOutOfDescriptors : Fault::kUnavailable,
           "store directories cannot be opened");
    }
  }

  ContentReach Reach() const override { return ContentReach::kDirectory; }

  // Copies and hashes an upload into tmp/ and moves it into its content
  // folder. A single upload is flushed there; a deferred one is left to the
  // group's flush, and hashed on this thread.
  std::unique_ptr<StagedContent> Put(PendingUpload &upload, int localFd,
                                     ContentHook &hook,
                                     bool deferFlush) override {
    const std::string &blobId = upload.Key();
    if (!StoreLayout::IsContentId(blobId)) {
      Fail(Fault::kStoreWrite,
           "the catalog gave a key that is not a content id");
    }
    const std::string tempName =
        std::string(StoreLayout::kTmp) + "/" + blobId + ".part";
    UniqueFd out = dir_->Open(tempName, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!out.valid()) StoreWriteFailed("no temporary file in the store");
    StoreTemp temp(*dir_, tempName);
    if (Sys().flock(out.get(), LOCK_EX | LOCK_NB) != 0) {
      Fail(Fault::kStoreWrite, "the temporary file is locked");
    }
    const CopyResult copy = CopyAndHash(localFd, out.get(), -1, hook,
                                        /*flush=*/!deferFlush,
                                        /*hashThread=*/!deferFlush);
    ThrowUnlessDone(copy, Fault::kLocalRead, Fault::kStoreWrite,
                    "the local file", "the store");
    const std::string blobName = StoreLayout::BlobIn(blobId);
    const bool newFolder =
        !deferFlush &&
        !dir_->OpenDir(StoreLayout::BlobDirIn(blobId), false).valid();
    if (!dir_->Rename(tempName, blobName)) {
      StoreWriteFailed("the content cannot be moved");
    }
    temp.Keep();
    auto staged =
        std::make_unique<Staged>(ContentStat(copy.bytes, copy.md5),
                                 std::move(out), StoreTemp(*dir_, blobName));
    // The file's name, and a new folder's, survive a power cut.
    if (!deferFlush && (!dir_->SyncDir(StoreLayout::BlobDirIn(blobId)) ||
                        (newFolder && !dir_->SyncDir("content")))) {
      StoreWriteFailed("the store cannot be flushed");
    }
    return staged;
  }

  // One flush of the store's file system: the bytes and the folders'
  // entries of every file at once.
  void Flush(const std::vector<StagedContent *> &staged) override {
    if (staged.empty()) return;
    if (!dir_->SyncFileSystem()) {
      StoreWriteFailed("the store cannot be flushed");
    }
  }

  std::size_t GroupRoom() const override { return GroupCapacity(); }

  ContentStat Get(const ContentSource &source, int localFd, std::int64_t from,
                  ContentHook &hook) override {
    if (from != 0) Fail(Fault::kBadArgument, "a read from a later byte");
    UniqueFd blob = OpenContent(source.key);
    if (!blob.valid()) {
      if (errno == ENOENT) {
        Fail(Fault::kContentMissing, "no stored content under the key");
      }
      Fail(OutOfDescriptors() ? Fault::kOutOfDescriptors : Fault::kStoreRead,
           "the stored content cannot be read");
    }
    CopyResult copy =
        CopyAndHash(blob.get(), localFd, source.size, hook, /*flush=*/true);
    ThrowUnlessDone(copy, Fault::kStoreRead, Fault::kLocalWrite,
                    "the stored content", "the local file");
    return {copy.bytes, copy.md5};
  }

  void Delete(const std::string &key) override {
    if (StoreLayout::IsContentId(key)) dir_->Unlink(StoreLayout::BlobIn(key));
  }

  void List(const std::function<void(const std::string &key)> &each) override {
    UniqueFd content = dir_->OpenDir("content", false);
    if (!content.valid()) return;
    for (const auto &folder : DirectoryNames(content.get())) {
      UniqueFd sub = dir_->OpenDir("content/" + folder, false);
      if (!sub.valid()) continue;
      for (const auto &name : DirectoryNames(sub.get())) {
        if (StoreLayout::IsContentId(name) && name.compare(0, 2, folder) == 0) {
          each(name);
        }
      }
    }
  }

  bool HoldsLocalFolder(int dirFd) override {
    return IsSameOrInside(dirFd, dir_->fd());
  }

 private:
  // Bytes in their content folder, not yet in the catalog.
  class Staged final : public StagedContent {
   public:
    Staged(ContentStat stat, UniqueFd fd, StoreTemp blob)
        : StagedContent(std::move(stat)),
          fd_(std::move(fd)),
          blob_(std::move(blob)) {}
    void Keep() noexcept override { blob_.Keep(); }

   private:
    // Locked until the catalog has it: the mark of its live writer for a
    // collector of leftovers. Closed after the file is removed.
    UniqueFd fd_;
    StoreTemp blob_;  // removed again unless the catalog has it
  };

  // Files held per group: each keeps its descriptor until it commits, so
  // a group takes a small share of the process's descriptors.
  static std::size_t GroupCapacity() {
    struct rlimit limit;
    std::size_t files = 64;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
        limit.rlim_cur != RLIM_INFINITY) {
      files = static_cast<std::size_t>(limit.rlim_cur / 32);
    } else {
      files = kMaxGroupFiles;
    }
    return std::clamp<std::size_t>(files, 8, kMaxGroupFiles);
  }

  // The content file `id` open for reading; errno set when it is not.
  UniqueFd OpenContent(const std::string &id) const {
    if (!StoreLayout::IsContentId(id)) {
      Fail(Fault::kStoreRead,
           "the catalog names content that is not the store's");
    }
    return dir_->Open(StoreLayout::BlobIn(id), O_RDONLY);
  }

  const std::shared_ptr<const StoreDir> dir_;
};

class LocalProvider final : public BackendProvider {
 public:
  explicit LocalProvider(std::string root) : root_(std::move(root)) {}
  std::shared_ptr<Backend> Open() override {
    auto dir = std::make_shared<const StoreDir>(ResolveStoreRoot(root_));
    auto catalog = std::make_shared<SqliteCatalog>(dir);
    auto content = std::make_shared<DirectoryContentStore>(dir);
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
