// The one backend: a catalog and a content store put together. It owns the
// order of an upload (a key from the catalog, the bytes into the content
// store, then the catalog's commit; on a failure or a cancel the bytes are
// removed and the key given up) and of a download (the catalog says where
// the content is, the content store reads it; a file replaced meanwhile is
// looked up again).
#pragma once

#include <memory>

#include "cloudmgr/backend/Backend.h"
#include "cloudmgr/backend/Catalog.h"
#include "cloudmgr/backend/ContentStore.h"

namespace cloudmgr {

// Fails with Fault::kBadSettings when the two are not of the same kind
// (Catalog::Reach, ContentStore::Reach).
std::shared_ptr<Backend> ComposeBackend(std::shared_ptr<Catalog> catalog,
                                        std::shared_ptr<ContentStore> content);

}  // namespace cloudmgr
