/*
 * Turns each kind of store problem into a fixed text that lives as long as the program, so callers
 * never free it.
 */
#include "cloudmgr/backend/StoreCheck.h"

namespace cloudmgr {

const char *StoreProblemName(StoreProblemKind kind) {
  switch (kind) {
    case StoreProblemKind::kBadContentId:
      return "bad-content-id";
    case StoreProblemKind::kMissing:
      return "missing";
    case StoreProblemKind::kNotAFile:
      return "not-a-file";
    case StoreProblemKind::kUnreadable:
      return "unreadable";
    case StoreProblemKind::kUnreachable:
      return "unreachable";
    case StoreProblemKind::kSize:
      return "size";
    case StoreProblemKind::kMd5:
      return "md5";
    case StoreProblemKind::kCount:
      return "count";
  }
  // Reached only by a value outside the enumerators; every named kind returns above.
  return "unknown";
}

}  // namespace cloudmgr
