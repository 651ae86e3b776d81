// The remote backend's content store: an S3-compatible object store reached
// only with the requests and URLs its catalog signs (Catalog.h). An upload
// goes in one PUT or, above the catalog's multipart threshold, in parts
// sent several at once, each signed as it is read; a download is ranged and
// resumed, and renews its URL once after the object store refuses it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "cloudmgr/backend/ContentStore.h"

namespace cloudmgr {

struct S3Settings {
  // The CA certificate file that verifies the object store; empty: the
  // system's.
  std::string caFile;
  // Connecting, and the longest a step may move nothing.
  int timeoutSeconds = 30;
  // Parts of a multipart upload sent at once.
  std::size_t parallelParts = 4;
};

// A desktop's view of the object store: it puts and gets, but never lists
// or deletes (Delete and List fail with Fault::kAccessDenied): what the bucket
// keeps is the catalog's collector's to decide (cloudmgr-store remote gc).
std::shared_ptr<ContentStore> OpenS3ContentStore(const S3Settings &settings);

}  // namespace cloudmgr
