// The catalog half of a backend: who may sign in, the account and its
// links, folders and files with their pairs and named lists, the change
// feed, the content service's publications, the quota, and the keys under
// which a content store keeps each file's bytes. A catalog hands out a key
// for each new upload, adopts it when the upload commits and lets the
// content under a key go once nothing refers to it.
//
// The calls it shares with Backend (CatalogCalls) keep Backend.h's
// contracts, and its conventions hold for every method: normalised cloud
// paths, failures thrown as CloudError (inside backends through Fail with a
// fault kind), every method callable from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloudmgr/backend/Backend.h"

namespace cloudmgr {

// One request of an object store, as the catalog signs it.
struct SignedRequest {
  std::string step;    // what it does: "put", "create", "part", "complete",
                       // "abort", "get"
  int part = 0;        // the part number of a "part" (from 1)
  std::string method;  // "PUT", "POST", "DELETE", "GET"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One upload the catalog knows of, from Catalog::BeginUpload until it is
// committed or given up. Used by one thread at a time, except that the
// parts of a multipart upload may be signed from several at once.
class PendingUpload {
 public:
  // Gives the upload up unless it was committed: the key is released, and
  // anything the catalog reserved for it. Never throws; what cannot be
  // given up now is left for the collector.
  virtual ~PendingUpload() = default;
  // The key the content goes under (for a catalog that signs URLs, known
  // once SignUpload has answered).
  virtual const std::string &Key() const = 0;

  // The transfer the upload is made for, while its caller runs: a catalog
  // ends its waits (for a connection, between tries) when the hook says
  // stop, and its give-up waits for nothing while the instance is being
  // released. Null once the caller has returned; the hook outlives it.
  void SetHook(ContentHook *hook) { hook_ = hook; }
  ContentHook *Hook() const { return hook_; }

  // For a content store reached by URLs. Refused (Fault::kStoreWrite) by a
  // catalog that signs nothing.
  //
  // The size of the parts the catalog wants a file of `size` bytes sent in,
  // or 0 when it goes in one request.
  virtual std::int64_t PartSize(std::int64_t size);
  // The requests that put the bytes `size`/`md5` under the key: one "put",
  // or for a multipart upload (PartSize not 0) a "create", with `md5` and
  // `partMd5s` left empty when the parts are signed one by one (SignParts)
  // and the file's MD5 is told at the commit. Asked again (its URL
  // expired), it gives up the attempt before and starts another, under a
  // new key.
  virtual std::vector<SignedRequest> SignUpload(
      std::int64_t size, const std::string &md5,
      const std::vector<std::string> &partMd5s);
  // The multipart upload `uploadId` (the object store's name for it) of
  // this upload: the requests of parts `first`, `first` + 1, ... whose
  // MD5s are `partMd5s`, then its "abort" request (alone for no MD5s, which
  // records the multipart upload). A part keeps the MD5 it was first signed
  // with.
  virtual std::vector<SignedRequest> SignParts(
      const std::string &uploadId, int first,
      const std::vector<std::string> &partMd5s);
  // Its "complete" and "abort" requests, once every part is signed.
  virtual std::vector<SignedRequest> CompleteParts(const std::string &uploadId);
  // The abort of the multipart upload did not get through: the give-up
  // keeps the pending upload, marked abandoned, for the collector.
  virtual void Abandon();
  // The content store could not be reached: the give-up waits only briefly
  // for the catalog, which may be gone as well.
  virtual void StoreUnreachable() {}

 private:
  ContentHook *hook_ = nullptr;
};

// Where the content of a file is read: its key, what it must hold, and for
// a content store reached by URLs the URL the catalog signed.
struct ContentSource {
  ContentSource() = default;
  ContentSource(std::string k, std::int64_t n, std::string digest,
                std::string signedUrl = {},
                std::function<std::string(ContentHook &)> renewal = {})
      : key(std::move(k)),
        size(n),
        md5(std::move(digest)),
        url(std::move(signedUrl)),
        renew(std::move(renewal)) {}

  std::string key;
  std::int64_t size = 0;
  std::string md5;
  std::string url;  // empty for a store that is not reached by URLs
  // For a URL that may expire: signs a new one, checked as `url` was (the
  // content store asks once the old one is refused); the hook ends a wait
  // for the catalog. Unset where there is nothing to renew; valid while the
  // catalog that filled it is.
  std::function<std::string(ContentHook &hook)> renew;
};

// A file whose bytes are stored under its pending upload's key, ready to be
// adopted.
struct UploadCommit {
  PendingUpload *upload = nullptr;
  FileTarget target;
  ContentStat stat;
};

// What a content store the catalog is paired with is, so that it signs
// URLs only for one reached by them.
enum class ContentReach {
  kDirectory,   // a directory the library writes itself
  kSignedUrls,  // an object store reached with URLs the catalog signs
};

class Catalog : public CatalogCalls {
 public:
  // --- Content keys.
  // A key for the content of a new upload to `target`, known to be `size`
  // bytes when that is not -1.
  virtual std::unique_ptr<PendingUpload> BeginUpload(const FileTarget &target,
                                                     std::int64_t size) = 0;
  // Adopts the stored content of `commit` as the content of its file, which
  // becomes visible with it. Put's catalog errors: Fault::kQuota past the
  // quota (nothing adopted), Fault::kConflict where a folder stands.
  virtual void CommitUpload(const UploadCommit &commit) = 0;
  // Commits the files in order, in one transaction where the catalog can;
  // returns how many were committed. The first that cannot be sets
  // `failure` and ends the list; the ones before it are committed.
  virtual std::size_t CommitUploads(const std::vector<UploadCommit> &commits,
                                    std::optional<CloudError> &failure);
  // Where the content of `file` (from FindItem or FindPublishedFile) is read.
  // Fault::kContentChanged when the catalog finds it is no longer the file
  // that was looked up.
  virtual ContentSource ReadSource(const ItemInfo &file) = 0;
  // True when the catalog refers to the content under `key`, or has a
  // pending upload of it: a collector of a content store keeps it.
  virtual bool HoldsContent(const std::string &key) = 0;

  // The kind of content store this catalog keeps keys for: a catalog that
  // signs URLs is paired only with a store reached by them, and one that
  // signs none with a directory (ComposedBackend refuses other pairings).
  virtual ContentReach Reach() const = 0;

  // --- This machine (Backend's contract).
  virtual bool HoldsLocalFolder(int /*dirFd*/) { return false; }
  virtual int DownloadRecordFolder() { return -1; }
};

namespace detail {
[[noreturn]] inline void SignsNothing() {
  Fail(Fault::kStoreWrite, "this catalog signs no object-store requests");
}
}  // namespace detail

inline std::int64_t PendingUpload::PartSize(std::int64_t) {
  detail::SignsNothing();
}
inline std::vector<SignedRequest> PendingUpload::SignUpload(
    std::int64_t, const std::string &, const std::vector<std::string> &) {
  detail::SignsNothing();
}
inline std::vector<SignedRequest> PendingUpload::SignParts(
    const std::string &, int, const std::vector<std::string> &) {
  detail::SignsNothing();
}
inline std::vector<SignedRequest> PendingUpload::CompleteParts(
    const std::string &) {
  detail::SignsNothing();
}
inline void PendingUpload::Abandon() { detail::SignsNothing(); }

inline std::size_t Catalog::CommitUploads(
    const std::vector<UploadCommit> &commits,
    std::optional<CloudError> &failure) {
  std::size_t committed = 0;
  for (const UploadCommit &commit : commits) {
    try {
      CommitUpload(commit);
    } catch (const CloudError &e) {
      failure = e;
      break;
    }
    ++committed;
  }
  return committed;
}

}  // namespace cloudmgr
