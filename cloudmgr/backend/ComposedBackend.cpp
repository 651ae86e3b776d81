#include "cloudmgr/backend/ComposedBackend.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "cloudmgr/common/SysCalls.h"

namespace cloudmgr {
namespace {

// How often a download looks the file up again when its content went with
// a replacement that committed meanwhile.
constexpr int kReplacedLooks = 3;

class ComposedBackend final : public Backend {
 public:
  ComposedBackend(std::shared_ptr<Catalog> catalog,
                  std::shared_ptr<ContentStore> content)
      : catalog_(std::move(catalog)), content_(std::move(content)) {}

  void SignIn(std::string_view token) override { catalog_->SignIn(token); }
  void SignInContent(std::string_view token) override {
    catalog_->SignInContent(token);
  }
  void SetBusyTimeout(int milliseconds) override {
    catalog_->SetBusyTimeout(milliseconds);
  }
  Account GetAccount() override { return catalog_->GetAccount(); }
  std::optional<std::string> Link(int type) override {
    return catalog_->Link(type);
  }

  void CreateFolders(const std::vector<FolderRequest> &requests) override {
    catalog_->CreateFolders(requests);
  }
  void UpdateFolders(const std::vector<FolderRequest> &requests,
                     bool replace) override {
    catalog_->UpdateFolders(requests, replace);
  }
  void DeleteItem(const std::string &path) override {
    catalog_->DeleteItem(path);
  }
  void CopyFolder(const std::string &src, const std::string &dst) override {
    catalog_->CopyFolder(src, dst);
  }
  void MoveItem(const std::string &src, const std::string &dst) override {
    catalog_->MoveItem(src, dst);
  }
  std::optional<ItemInfo> FindItem(const std::string &path) override {
    return catalog_->FindItem(path);
  }
  std::int64_t FolderSize(const std::string &path) override {
    return catalog_->FolderSize(path);
  }

  FeedCount CountChanges(std::int64_t after) override {
    return catalog_->CountChanges(after);
  }
  std::vector<ChangeRecord> ChangePage(std::int64_t after, std::int64_t pageIdx,
                                       std::int64_t pageSize,
                                       const ChangeFilter &filter) override {
    return catalog_->ChangePage(after, pageIdx, pageSize, filter);
  }
  FeedCount CountPublications(int category, std::int64_t after) override {
    return catalog_->CountPublications(category, after);
  }
  std::vector<Publication> PublicationPage(
      int category, std::int64_t after, std::int64_t pageIdx,
      std::int64_t pageSize, const ChangeFilter &filter) override {
    return catalog_->PublicationPage(category, after, pageIdx, pageSize,
                                     filter);
  }
  std::optional<ItemInfo> FindPublishedFile(
      const std::string &source) override {
    return catalog_->FindPublishedFile(source);
  }

  void CheckUploadFits(
      const std::vector<std::pair<std::string, std::int64_t>> &files) override {
    catalog_->CheckUploadFits(files);
  }

  ContentStat Put(int localFd, const FileTarget &target,
                  ContentHook &hook) override {
    // Declared in this order so that a failure removes the bytes before
    // the key is given up.
    const std::unique_ptr<PendingUpload> upload =
        catalog_->BeginUpload(target, LocalSize(localFd));
    upload->SetHook(&hook);
    const std::unique_ptr<StagedContent> staged =
        content_->Put(*upload, localFd, hook, /*deferFlush=*/false);
    catalog_->CommitUpload({upload.get(), target, staged->stat()});
    staged->Keep();
    return staged->stat();
  }

  std::unique_ptr<UploadGroup> BeginUploads() override {
    if (content_->GroupRoom() <= 1) return Backend::BeginUploads();
    return std::make_unique<Group>(*this);
  }

  ContentStat Get(const ItemInfo &file, int localFd,
                  ContentHook &hook) override {
    // The content the lookup found goes with a replacement of the file (or
    // its deletion) once the replacement commits; a reader that has it open
    // reads on. One that comes too late takes the version that replaced it.
    std::optional<ItemInfo> replacedBy;
    for (int looks = 0;; ++looks) {
      const ItemInfo &wanted = replacedBy ? *replacedBy : file;
      try {
        ContentStat stat =
            content_->Get(catalog_->ReadSource(wanted), localFd, 0, hook);
        stat.replacedBy = std::move(replacedBy);
        return stat;
      } catch (const CloudError &e) {
        if (!e.Is(Fault::kContentMissing) || looks >= kReplacedLooks) throw;
        auto now = catalog_->FindItem(file.path);
        if (!now || now->folder) {
          Fail(Fault::kNotFound, "the file was deleted meanwhile");
        }
        // Not replaced, or a catalog that names no keys cannot tell.
        if (now->contentKey.empty() || now->contentKey == wanted.contentKey) {
          throw;
        }
        replacedBy = std::move(*now);
      }
    }
  }

  bool HoldsLocalFolder(int dirFd) override {
    return catalog_->HoldsLocalFolder(dirFd) ||
           content_->HoldsLocalFolder(dirFd);
  }
  int DownloadRecordFolder() override {
    return catalog_->DownloadRecordFolder();
  }

 private:
  // The uploads of a request list, committed together: each file's bytes
  // go into the content store as it is added; a commit flushes them all at
  // once, then the catalog adopts them in one transaction.
  class Group final : public UploadGroup {
   public:
    explicit Group(ComposedBackend &backend)
        : backend_(backend), capacity_(backend.content_->GroupRoom()) {}

    std::size_t Room() const override {
      return capacity_ > files_.size() ? capacity_ - files_.size() : 0;
    }

    ContentStat Add(int localFd, const FileTarget &target,
                    ContentHook &hook) override {
      File file;
      file.target = target;
      file.upload = backend_.catalog_->BeginUpload(target, LocalSize(localFd));
      file.upload->SetHook(&hook);
      file.staged = backend_.content_->Put(*file.upload, localFd, hook,
                                           /*deferFlush=*/true);
      file.upload->SetHook(nullptr);  // the hook is this call's
      files_.push_back(std::move(file));
      return files_.back().staged->stat();
    }

    std::size_t Commit(std::optional<CloudError> &failure) override {
      std::vector<File> files = std::move(files_);
      files_.clear();
      if (files.empty()) return 0;
      std::size_t committed = 0;
      try {
        std::vector<StagedContent *> staged;
        std::vector<UploadCommit> commits;
        staged.reserve(files.size());
        commits.reserve(files.size());
        for (File &f : files) {
          staged.push_back(f.staged.get());
          commits.push_back({f.upload.get(), f.target, f.staged->stat()});
        }
        backend_.content_->Flush(staged);
        committed = backend_.catalog_->CommitUploads(commits, failure);
      } catch (...) {
        const Failure f = CurrentFailure("group commit");
        failure = CloudError(f.hr, f.server, "the uploads cannot be committed");
        committed = 0;
      }
      for (std::size_t i = 0; i < committed; ++i) files[i].staged->Keep();
      // The rest go in reverse: their bytes, then their keys.
      while (!files.empty()) files.pop_back();
      return committed;
    }

   private:
    struct File {
      FileTarget target;
      std::unique_ptr<PendingUpload> upload;
      std::unique_ptr<StagedContent> staged;  // goes before its key
    };

    ComposedBackend &backend_;
    const std::size_t capacity_;
    std::vector<File> files_;
  };

  // The size of the local file, -1 when it cannot be told (the content
  // store's read reports that).
  static std::int64_t LocalSize(int fd) {
    struct stat st;
    if (Sys().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
  }

  const std::shared_ptr<Catalog> catalog_;
  const std::shared_ptr<ContentStore> content_;
};

}  // namespace

std::shared_ptr<Backend> ComposeBackend(std::shared_ptr<Catalog> catalog,
                                        std::shared_ptr<ContentStore> content) {
  if (catalog->Reach() != content->Reach()) {
    Fail(Fault::kBadSettings,
         "the catalog does not keep keys for this kind of content store");
  }
  return std::make_shared<ComposedBackend>(std::move(catalog),
                                           std::move(content));
}

}  // namespace cloudmgr
