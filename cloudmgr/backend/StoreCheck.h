// What an operator's check of a store finds, whichever catalog and content
// store it has: every file's content against the catalog's record, and the
// counts the catalog keeps against what it holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cloudmgr {

enum class StoreProblemKind {
  kBadContentId,  // the catalog names content by something not a content id
  kMissing,       // no content
  kNotAFile,      // the content is not a regular file (a link, a directory)
  kUnreadable,    // the content cannot be read
  kUnreachable,   // the content store cannot be reached
  kSize,          // the content's size is not the recorded one
  kMd5,           // the content's MD5 digest is not the recorded one
  kCount,         // a count the catalog keeps differs from what it counts
};

// "bad-content-id", "missing", "not-a-file", "unreadable", "unreachable",
// "size", "md5", "count".
const char *StoreProblemName(StoreProblemKind kind);

struct StoreProblem {
  StoreProblemKind kind;
  std::string path;     // the file's cloud path, or the count's name
  std::string content;  // its content as the catalog names it, if it does
  std::string detail;   // one line: what was found, and what was recorded
};

struct VerifyResult {
  std::int64_t files = 0;              // files checked
  std::int64_t bytes = 0;              // their recorded sizes
  std::vector<StoreProblem> problems;  // in the order they were found
};

}  // namespace cloudmgr
