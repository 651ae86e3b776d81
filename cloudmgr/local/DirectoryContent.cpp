#include "cloudmgr/local/DirectoryContent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cloudmgr/backend/ContentCopy.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/local/Settings.h"

namespace cloudmgr {
namespace {

// The most uploads one group commit holds.
constexpr std::size_t kMaxGroupFiles = 512;
// A check reads content in pieces of this size.
constexpr std::size_t kReadBytes = 1u << 20;

// Hex digits in lower case, as digests are compared.
std::string ToLower(std::string text) {
  for (auto &c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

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

// Content in a directory: each file under content/<2 hex>/<key>, written
// into tmp/ first.
class DirectoryStore final : public ContentStore {
 public:
  explicit DirectoryStore(std::shared_ptr<const StoreDir> dir)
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
    const mode_t mode = dir_->FileMode();
    UniqueFd out = dir_->Open(tempName, O_RDWR | O_CREAT | O_EXCL, mode);
    if (!out.valid()) StoreWriteFailed("no temporary file in the store");
    StoreTemp temp(*dir_, tempName);
    // The mode exactly, whatever this process's umask took away: the
    // readers of a shared directory are its group.
    if (dir_->sharing() == DirSharing::kGroup &&
        Sys().fchmod(out.get(), mode) != 0) {
      StoreWriteFailed("the temporary file's mode cannot be set");
    }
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

}  // namespace

std::shared_ptr<ContentStore> DirectoryContentStore(
    std::shared_ptr<const StoreDir> dir) {
  return std::make_shared<DirectoryStore>(std::move(dir));
}

std::optional<StoreProblem> CheckContent(const StoreDir &dir,
                                         const RecordedContent &row) {
  auto problem = [&](StoreProblemKind kind, std::string detail) {
    return StoreProblem{kind, row.path, row.key, std::move(detail)};
  };
  if (!StoreLayout::IsContentId(row.key)) {
    return problem(StoreProblemKind::kBadContentId,
                   "content id '" + row.key + "' is not one the store makes");
  }
  const std::string relative = StoreLayout::BlobIn(row.key);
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

namespace {

constexpr const char *kStoreIdFile = "store-id";

// The store id a record holds: its decimal digits and a newline.
std::optional<std::int64_t> ParseStoreId(const std::string &text) {
  if (text.size() < 2 || text.size() > 20 || text.back() != '\n') {
    return std::nullopt;
  }
  std::int64_t id = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    id = id * 10 + (text[i] - '0');
  }
  return id;
}

}  // namespace

std::optional<std::int64_t> ContentDirStore(const StoreDir &dir) {
  UniqueFd fd = dir.Open(kStoreIdFile, O_RDONLY | O_NONBLOCK);
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    Fail(OutOfDescriptors() ? Fault::kOutOfDescriptors : Fault::kStoreRead,
         "the content directory's store-id cannot be read");
  }
  char buffer[32];
  std::string text;
  for (;;) {
    const ssize_t n = ReadSome(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      Fail(Fault::kStoreRead,
           "the content directory's store-id cannot be read");
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 32) break;
  }
  const auto id = ParseStoreId(text);
  if (!id) {
    Fail(Fault::kStoreRead,
         "the content directory's store-id holds no store id");
  }
  return id;
}

void ClaimContentDir(const StoreDir &dir, std::int64_t store) {
  auto recorded = ContentDirStore(dir);
  if (!recorded) {
    // Written whole under a temporary name and linked into place, so a
    // reader sees a complete record or none, and of two first desktops one
    // records its store.
    const std::string temp =
        std::string(StoreLayout::kTmp) + "/store-id." + RandomHex(8);
    if (!dir.OpenDir(StoreLayout::kTmp, true).valid()) {
      StoreWriteFailed("the content directory cannot be written");
    }
    UniqueFd out = dir.Open(temp, O_WRONLY | O_CREAT | O_EXCL, dir.FileMode());
    if (!out.valid()) {
      StoreWriteFailed("the content directory cannot be written");
    }
    StoreTemp written(dir, temp);
    const std::string text = std::to_string(store) + "\n";
    if (!WriteAll(out.get(), text.data(), text.size()) ||
        Sys().fchmod(out.get(), dir.FileMode()) != 0 || !Fsync(out.get())) {
      StoreWriteFailed("the content directory's store-id cannot be written");
    }
    if (Sys().linkat(dir.fd(), temp.c_str(), dir.fd(), kStoreIdFile, 0) != 0 &&
        errno != EEXIST) {
      StoreWriteFailed("the content directory's store-id cannot be written");
    }
    if (!dir.SyncDir("")) {
      StoreWriteFailed("the content directory cannot be flushed");
    }
    recorded = ContentDirStore(dir);
  }
  if (recorded != store) {
    Fail(Fault::kBadSettings,
         "the content directory " + dir.path() + " belongs to store " +
             (recorded ? std::to_string(*recorded) : std::string("?")) +
             ", not to store " + std::to_string(store) +
             ": each store needs a content directory of its own");
  }
}

}  // namespace cloudmgr
