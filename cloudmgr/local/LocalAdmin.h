// Checks an operator runs on a local store, outside the library: they read
// the catalog read-only and never change the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloudmgr/local/Settings.h"

namespace cloudmgr {

enum class StoreProblemKind {
  kBadContentId,  // the catalog names content by something not a content id
  kMissing,       // no content file
  kNotAFile,      // the content is not a regular file (a link, a directory)
  kUnreadable,    // the content file cannot be read
  kSize,          // the content's size is not the recorded one
  kMd5,           // the content's MD5 digest is not the recorded one
  kCount,         // a count the catalog keeps differs from what it counts
};

// "bad-content-id", "missing", "not-a-file", "unreadable", "size", "md5",
// "count".
const char *StoreProblemName(StoreProblemKind kind);

struct StoreProblem {
  StoreProblemKind kind;
  std::string path;     // the file's cloud path ("used_bytes" for the count)
  std::string content;  // its content id, as the catalog records it
  std::string detail;   // one line: what was found, and what was recorded
};

struct VerifyResult {
  std::int64_t files = 0;              // files checked
  std::int64_t bytes = 0;              // their recorded sizes
  std::vector<StoreProblem> problems;  // in the order of the cloud paths
};

// Checks every file of the catalog: its content is there, a regular file
// (reached without following a link) with the recorded size and MD5 digest.
// A file replaced or deleted while it is checked is not a problem. Then the
// store's used bytes as the catalog keeps them against the sum of its files'
// sizes, in one snapshot (a catalog older than that counter has none). Throws
// CloudError when the store or its catalog cannot be read (0x80040310
// without a store, 0x80070005 for a store others may write, 0x80040305 for
// the catalog).
VerifyResult VerifyStore(const StoreLayout &layout);

}  // namespace cloudmgr
