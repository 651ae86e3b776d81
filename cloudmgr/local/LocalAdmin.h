// Checks an operator runs on a local store, outside the library: they read
// the catalog read-only and never change the store.
#pragma once

#include "cloudmgr/backend/StoreCheck.h"
#include "cloudmgr/local/Settings.h"

namespace cloudmgr {

// Checks every file of the catalog: its content is there, a regular file
// (reached without following a link) with the recorded size and MD5 digest.
// A file replaced or deleted while it is checked is not a problem. Then the
// store's used bytes as the catalog keeps them against the sum of its files'
// sizes, in one snapshot (a catalog older than that counter has none):
// its problems in the order of the cloud paths, the count's last. Throws
// CloudError when the store or its catalog cannot be read (0x80040310
// without a store, 0x80070005 for a store others may write, 0x80040305 for
// the catalog).
VerifyResult VerifyStore(const StoreLayout &layout);

}  // namespace cloudmgr
