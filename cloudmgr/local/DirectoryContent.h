// Content in a directory: each file's bytes under content/<2 hex>/<key>,
// written into tmp/ first and moved into place. The local store keeps its
// content so beside its catalog; a shared mount (a file server every
// desktop of a PostgreSQL catalog sees) keeps it so for all of them.
//
// Paths are made from keys only, and only from keys that are content ids
// (StoreLayout::IsContentId): a key a catalog gives that is not one is
// refused, never used as a name.
#pragma once

#include <memory>

#include "cloudmgr/backend/ContentStore.h"
#include "cloudmgr/local/StoreDir.h"

namespace cloudmgr {

// The content store in `dir`, whose content/ and tmp/ it creates when they
// are missing. On a directory opened for a group (StoreDir's
// DirSharing::kGroup) the files it writes are 0640, readable by the
// directory's group and by nobody else, as StoreDir makes its folders.
std::shared_ptr<ContentStore> DirectoryContentStore(
    std::shared_ptr<const StoreDir> dir);

}  // namespace cloudmgr
