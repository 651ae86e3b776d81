// The content half of a backend: the bytes of files, each under a key its
// catalog handed out (Catalog.h). A content store knows nothing of paths,
// pairs or quotas; it puts an object under a key with its size and MD5,
// gets one back, deletes one and lists what it keeps for a collector. How
// it is reached is its own: a directory the library writes itself, or an
// object store reached with URLs its catalog signs.
//
// Failures are thrown through Fail with a fault kind: Fault::kLocalRead and
// Fault::kLocalWrite for the caller's file, Fault::kStoreWrite (and
// kStoreWriteLost, kStoreWriteRefused) and Fault::kStoreRead for the
// store's side, Fault::kContentMissing when nothing is under a key,
// Fault::kCancelled when the hook says stop, Fault::kOutOfDescriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloudmgr/backend/Backend.h"
#include "cloudmgr/backend/Catalog.h"

namespace cloudmgr {

// Bytes put under a key and not yet adopted by the catalog.
class StagedContent {
 public:
  explicit StagedContent(ContentStat stat) : stat_(std::move(stat)) {}
  // Removes the bytes again unless they were kept (what cannot be removed
  // now is left for the collector). Never throws.
  virtual ~StagedContent() = default;
  StagedContent(const StagedContent &) = delete;
  StagedContent &operator=(const StagedContent &) = delete;
  // The size and digest of the bytes stored.
  const ContentStat &stat() const { return stat_; }
  // The catalog adopted them: they stay.
  virtual void Keep() noexcept = 0;

 private:
  const ContentStat stat_;
};

class ContentStore {
 public:
  virtual ~ContentStore() = default;

  // How this store is reached; its catalog must be of the same kind.
  virtual ContentReach Reach() const = 0;

  // Stores the bytes of `localFd` (an open regular file, read from offset 0
  // to its end) under `upload`'s key, hashing them, and reports progress and
  // asks for cancel through `hook`. Durable on return, unless `deferFlush`:
  // then Flush makes them so. The content is the catalog's to adopt.
  virtual std::unique_ptr<StagedContent> Put(PendingUpload &upload, int localFd,
                                             ContentHook &hook,
                                             bool deferFlush) = 0;
  // Makes content put with `deferFlush` durable, every piece at once where
  // the store can.
  virtual void Flush(const std::vector<StagedContent *> &staged) = 0;
  // How many uploads one group commit may hold (BeginUploads); 1 or less
  // for a store where each upload goes on its own.
  virtual std::size_t GroupRoom() const { return 1; }

  // Writes the content `source` names into `localFd` (an empty file open for
  // reading and writing), from byte `from` of it, and flushes it to stable
  // storage; returns the size and digest of the bytes written.
  // Fault::kContentMissing when nothing is stored under the key.
  virtual ContentStat Get(const ContentSource &source, int localFd,
                          std::int64_t from, ContentHook &hook) = 0;

  // Removes the content under `key`; nothing under it is no failure.
  virtual void Delete(const std::string &key) = 0;
  // Calls `each` with the key of every content kept, for a collector.
  virtual void List(
      const std::function<void(const std::string &key)> &each) = 0;

  // True when the local folder open on `dirFd` is, or lies inside, the
  // store's own files on this machine.
  virtual bool HoldsLocalFolder(int /*dirFd*/) { return false; }
};

}  // namespace cloudmgr
