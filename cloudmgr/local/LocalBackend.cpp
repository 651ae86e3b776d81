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
struct Side {
  HRESULT hr;
  int server;
  const char *what;
};

void ThrowUnlessDone(const CopyResult &copy, const Side &source,
                     const Side &target) {
  switch (copy.end) {
    case CopyEnd::kDone:
      return;
    case CopyEnd::kCancelled:
      Throw(kCancelled, kServerOk, "transfer cancelled");
    case CopyEnd::kReadFailed:
      Throw(source.hr, source.server,
            std::string(source.what) + " cannot be read");
    case CopyEnd::kWriteFailed:
      Throw(target.hr, target.server,
            std::string(target.what) + " cannot be written");
  }
}

// A step of writing the store failed: 0x80070004 when it was for want of a
// descriptor, else 0x80040316.
[[noreturn]] void StoreWriteFailed(const char *what) {
  Throw(OutOfDescriptors() ? kTooManyOpenFiles : kWriteServer, kServerInternal,
        what);
}

class LocalBackend final : public Backend {
 public:
  explicit LocalBackend(const std::string &root)
      : dir_(root), layout_(dir_.path()), settings_(dir_) {
    settings_.Get();  // a store is a directory with its settings
    auto store = Store::Open(layout_, kDefaultBusyTimeoutMs, cursors_);
    store->CheckIdentity(dir_);
    if (!dir_.OpenDir("content", true).valid() ||
        !dir_.OpenDir(StoreLayout::kTmp, true).valid()) {
      Throw(OutOfDescriptors() ? kTooManyOpenFiles : kServiceClosed,
            kServerUnavailable, "store directories cannot be opened");
    }
    CollectStoreGarbage(dir_, *store, kCollectAtOpen);
    Release(std::move(store));
  }

  void SignIn(std::string_view token) override {
    if (!TokenDigestListed(settings_.Get().accessTokenSha256, token)) {
      Throw(kNotSignedIn, kServerUnauthorized, "access token refused");
    }
  }

  void SignInContent(std::string_view token) override {
    if (!TokenDigestListed(settings_.Get().contentTokenSha256, token)) {
      Throw(kNotSignedIn, kServerUnauthorized, "content token refused");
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
    account.usedBytes = Catalog()->UsedBytes();
    return account;
  }

  std::optional<std::string> Link(int type) override {
    const StoreSettings settings = settings_.Get();
    const auto it = settings.links.find(type);
    if (it == settings.links.end()) return std::nullopt;
    return it->second;
  }

  void CreateFolders(const std::vector<FolderRequest> &requests) override {
    Catalog()->CreateFolders(requests);
  }
  void UpdateFolders(const std::vector<FolderRequest> &requests,
                     bool replace) override {
    Catalog()->UpdateFolders(requests, replace);
  }
  void DeleteItem(const std::string &path) override {
    Catalog()->DeleteItem(path);
  }
  void CopyFolder(const std::string &src, const std::string &dst) override {
    const std::uint64_t quota = settings_.Get().quotaBytes;
    Catalog()->CopyFolder(src, dst, quota);
  }
  void MoveItem(const std::string &src, const std::string &dst) override {
    Catalog()->MoveItem(src, dst);
  }
  std::optional<ItemInfo> FindItem(const std::string &path) override {
    auto row = Catalog()->FindItem(path);
    if (!row) return std::nullopt;
    return static_cast<ItemInfo>(*row);
  }
  std::int64_t FolderSize(const std::string &path) override {
    return Catalog()->FolderSize(path);
  }

  FeedCount CountChanges(std::int64_t after) override {
    auto store = Catalog();
    return {store->CountChanges(after), store->LatestRevision()};
  }
  std::vector<ChangeRecord> ChangePage(std::int64_t after, std::int64_t pageIdx,
                                       std::int64_t pageSize,
                                       const ChangeFilter &filter) override {
    return Catalog()->ChangePage(after, pageIdx, pageSize, filter);
  }

  FeedCount CountPublications(int category, std::int64_t after) override {
    auto store = Catalog();
    return {store->CountPublications(category, after),
            store->LatestPublication(category)};
  }
  std::vector<Publication> PublicationPage(
      int category, std::int64_t after, std::int64_t pageIdx,
      std::int64_t pageSize, const ChangeFilter &filter) override {
    return Catalog()->PublicationPage(category, after, pageIdx, pageSize,
                                      filter);
  }
  std::optional<ItemInfo> FindPublishedFile(
      const std::string &source) override {
    auto row = Catalog()->FindPublishedFile(source);
    if (!row) return std::nullopt;
    return static_cast<ItemInfo>(*row);
  }

  void CheckUploadFits(
      const std::vector<std::pair<std::string, std::int64_t>> &files) override {
    const std::uint64_t quota = settings_.Get().quotaBytes;
    auto store = Catalog();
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
      Throw(kWriteServer, kServerInsufficientStorage,
            "the upload exceeds the quota");
    }
  }

  ContentStat Put(int localFd, const FileTarget &target,
                  ContentHook &hook) override {
    StagedFile staged = Stage(localFd, target, hook, /*grouped=*/false);
    // The file's name, and a new folder's, survive a power cut.
    if (!dir_.SyncDir(StoreLayout::BlobDirIn(staged.commit.blobId)) ||
        (staged.newFolder && !dir_.SyncDir("content"))) {
      StoreWriteFailed("the store cannot be flushed");
    }
    const std::uint64_t quota = settings_.Get().quotaBytes;
    Catalog()->CommitFile(staged.commit, quota);
    staged.blob.Keep();
    return {staged.commit.size, staged.commit.md5};
  }

  std::unique_ptr<UploadGroup> BeginUploads() override {
    return std::make_unique<Group>(*this);
  }

  ContentStat Get(const ItemInfo &file, int localFd,
                  ContentHook &hook) override {
    UniqueFd blob = OpenContent(file.contentKey);
    std::optional<ItemInfo> replacedBy;
    // The content the lookup found goes with a replacement of the file (or
    // its deletion) once the replacement commits; a reader that has it open
    // reads on. One that comes too late takes the version that replaced it.
    for (int looks = 0; !blob.valid() && errno == ENOENT && looks < 3;
         ++looks) {
      auto now = Catalog()->FindItem(file.path);
      if (!now || now->folder) {
        Throw(kNotFound, kServerNotFound, "the file was deleted meanwhile");
      }
      const std::string &previous =
          replacedBy ? replacedBy->contentKey : file.contentKey;
      if (now->contentKey == previous) break;  // missing, not replaced
      replacedBy = static_cast<ItemInfo>(*now);
      blob = OpenContent(replacedBy->contentKey);
    }
    if (!blob.valid()) {
      Throw(OutOfDescriptors() ? kTooManyOpenFiles : kReadServer,
            kServerInternal, "the stored content cannot be read");
    }
    CopyResult copy = CopyAndHash(blob.get(), localFd,
                                  replacedBy ? replacedBy->size : file.size,
                                  hook, /*flush=*/true);
    ThrowUnlessDone(copy, {kReadServer, kServerInternal, "the stored content"},
                    {kWriteLocal, kServerOk, "the local file"});
    return {copy.bytes, copy.md5, std::move(replacedBy)};
  }

  bool HoldsLocalFolder(int dirFd) override {
    return IsSameOrInside(dirFd, dir_.fd());
  }

  int DownloadRecordFolder() override {
    std::call_once(recordOnce_, [this] {
      downloads_ = dir_.OpenDir(StoreLayout::kDownloads, true);
    });
    return downloads_.get();
  }

 private:
  // An uploaded file in its content folder, not yet in the catalog.
  struct StagedFile {
    FileCommit commit;
    // Locked until the catalog has it: the mark of its live writer for a
    // collector of leftovers.
    UniqueFd fd;
    StoreTemp blob;  // removed again unless the catalog has it
    bool newFolder = false;
  };

  // Copies and hashes an upload into tmp/ and moves it into its content
  // folder. A single upload is flushed there; a grouped one is left to the
  // group's flush, and hashed on this thread.
  StagedFile Stage(int localFd, const FileTarget &target, ContentHook &hook,
                   bool grouped) {
    const std::string blobId = RandomHex(16);
    const std::string tempName =
        std::string(StoreLayout::kTmp) + "/" + blobId + ".part";
    UniqueFd out = dir_.Open(tempName, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!out.valid()) StoreWriteFailed("no temporary file in the store");
    StoreTemp temp(dir_, tempName);
    if (Sys().flock(out.get(), LOCK_EX | LOCK_NB) != 0) {
      Throw(kWriteServer, kServerInternal, "the temporary file is locked");
    }
    const CopyResult copy = CopyAndHash(localFd, out.get(), -1, hook,
                                        /*flush=*/!grouped,
                                        /*hashThread=*/!grouped);
    ThrowUnlessDone(copy, {kReadLocal, kServerOk, "the local file"},
                    {kWriteServer, kServerInternal, "the store"});
    const std::string blobName = StoreLayout::BlobIn(blobId);
    const bool newFolder =
        !grouped &&
        !dir_.OpenDir(StoreLayout::BlobDirIn(blobId), false).valid();
    if (!dir_.Rename(tempName, blobName)) {
      StoreWriteFailed("the content cannot be moved");
    }
    temp.Keep();
    StagedFile staged{{}, std::move(out), StoreTemp(dir_, blobName), newFolder};
    staged.commit.path = target.path;
    staged.commit.blobId = blobId;
    staged.commit.size = copy.bytes;
    staged.commit.md5 = copy.md5;
    staged.commit.mediaType = target.mediaType;
    staged.commit.meta = target.meta;
    return staged;
  }

  // The uploads of a request list, committed together: each file is copied,
  // hashed and moved into its content folder as it is added; a commit
  // flushes them all with one flush of the store's file system (their bytes
  // and their folders' entries), then adopts them in one transaction.
  class Group final : public UploadGroup {
   public:
    explicit Group(LocalBackend &backend)
        : backend_(backend), capacity_(GroupCapacity()) {}

    std::size_t Room() const override {
      return capacity_ > staged_.size() ? capacity_ - staged_.size() : 0;
    }

    ContentStat Add(int localFd, const FileTarget &target,
                    ContentHook &hook) override {
      staged_.push_back(
          backend_.Stage(localFd, target, hook, /*grouped=*/true));
      const FileCommit &commit = staged_.back().commit;
      return {commit.size, commit.md5};
    }

    std::size_t Commit(std::optional<CloudError> &failure) override {
      std::vector<StagedFile> staged = std::move(staged_);
      staged_.clear();
      if (staged.empty()) return 0;
      std::size_t committed = 0;
      try {
        if (!backend_.dir_.SyncFileSystem()) {
          StoreWriteFailed("the store cannot be flushed");
        }
        std::vector<FileCommit> commits;
        commits.reserve(staged.size());
        for (const auto &file : staged) commits.push_back(file.commit);
        const std::uint64_t quota = backend_.settings_.Get().quotaBytes;
        committed = backend_.Catalog()->CommitFiles(commits, quota, failure);
      } catch (...) {
        const Failure f = CurrentFailure("group commit");
        failure = CloudError(f.hr, f.server, "the uploads cannot be committed");
        committed = 0;
      }
      for (std::size_t i = 0; i < committed; ++i) staged[i].blob.Keep();
      return committed;
    }

   private:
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

    LocalBackend &backend_;
    const std::size_t capacity_;
    std::vector<StagedFile> staged_;
  };

  // The content file `id` open for reading; errno set when it is not.
  UniqueFd OpenContent(const std::string &id) const {
    if (!StoreLayout::IsContentId(id)) {
      Throw(kReadServer, kServerInternal,
            "the catalog names content that is not the store's");
    }
    return dir_.Open(StoreLayout::BlobIn(id), O_RDONLY);
  }

  // A catalog connection lent for one call; it goes back to the idle ones.
  struct Returner {
    LocalBackend *backend;
    void operator()(Store *store) const {
      backend->Release(std::unique_ptr<Store>(store));
    }
  };
  using Lease = std::unique_ptr<Store, Returner>;

  Lease Catalog() {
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

  const StoreDir dir_;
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

class LocalProvider final : public BackendProvider {
 public:
  explicit LocalProvider(std::string root) : root_(std::move(root)) {}
  std::shared_ptr<Backend> Open() override {
    return std::make_shared<LocalBackend>(ResolveStoreRoot(root_));
  }

 private:
  const std::string root_;
};

}  // namespace

std::shared_ptr<BackendProvider> LocalBackendProvider(std::string root) {
  return std::make_shared<LocalProvider>(std::move(root));
}

}  // namespace cloudmgr
