// Content in a directory: each file's bytes under content/<2 hex>/<key>,
// written into tmp/ first and moved into place. The local store keeps its
// content so beside its catalog; a shared mount (a file server every
// desktop of a PostgreSQL catalog sees) keeps it so for all of them.
//
// Paths are made from keys only, and only from keys that are content ids
// (StoreLayout::IsContentId): a key a catalog gives that is not one is
// refused, never used as a name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloudmgr/backend/ContentStore.h"
#include "cloudmgr/backend/StoreCheck.h"
#include "cloudmgr/local/StoreDir.h"

namespace cloudmgr {

// The content store in `dir`, whose content/ and tmp/ it creates when they
// are missing. On a directory opened for a group (StoreDir's
// DirSharing::kGroup) the files it writes are 0640, readable by the
// directory's group and by nobody else, as StoreDir makes its folders.
std::shared_ptr<ContentStore> DirectoryContentStore(
    std::shared_ptr<const StoreDir> dir);

// One file's content as its catalog records it.
struct RecordedContent {
  std::string path;  // the file's cloud path
  std::string key;   // its content key
  std::int64_t size = 0;
  std::string md5;  // hex
};

// Checks the content of `file` in the content directory `dir`, reading
// only: its key is a content id, and content/<2 hex>/<key> is a regular file
// (reached without following a link) of the recorded size and MD5 digest.
// nullopt when it is; else the problem (kBadContentId, kMissing, kNotAFile,
// kUnreadable, kSize or kMd5) with the file's path and key.
std::optional<StoreProblem> CheckContent(const StoreDir &dir,
                                         const RecordedContent &file);

// The store of a catalog a shared content directory belongs to, recorded in
// its file "store-id" by the first desktop of that store to sign in, so that
// two stores never write one directory and a collector never takes one
// store's files for another's garbage. Fails with Fault::kBadSettings when
// the directory belongs to another store.
void ClaimContentDir(const StoreDir &dir, std::int64_t store);
// The store the directory belongs to; nullopt when none is recorded.
// Fault::kStoreRead when the record cannot be read or is not a store id.
std::optional<std::int64_t> ContentDirStore(const StoreDir &dir);

}  // namespace cloudmgr
