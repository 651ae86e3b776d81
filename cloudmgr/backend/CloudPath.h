// The one gate for cloud paths: every path the library receives goes through
// NormaliseCloudPath before it reaches the catalog. Cloud paths never map to
// filesystem paths; the catalog keys items by the normalised text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloudmgr {

enum class CloudPathUse {
  kFolder,  // the root ("/") is an acceptable result
  kItem,    // a file or a folder other than the root
};

// Longest accepted component and path, in bytes of UTF-8.
constexpr std::size_t kMaxCloudComponent = 255;
constexpr std::size_t kMaxCloudPath = 4096;

// Normalises a UTF-8 cloud path: components are separated by '/', one
// leading '/' names the root, repeated '/' and "." components collapse and a
// trailing '/' is dropped. The result is "/" for the root, else "/a/b".
// Refused (nullopt): a ".." component, a backslash, a NUL or other control
// character, malformed UTF-8, a drive form ("C:") as the first component, a
// leading "//", an over-long component or path, and the root for kItem.
std::optional<std::string> NormaliseCloudPath(std::string_view path,
                                              CloudPathUse use);

// The parent of a normalised path ("/" for a top-level item) and its last
// component. Both expect a normalised, non-root path.
std::string CloudParent(const std::string &normalised);
std::string CloudBaseName(const std::string &normalised);

// True when `path` equals `folder` or lies below it (both normalised).
bool IsSameOrBelow(const std::string &path, const std::string &folder);

}  // namespace cloudmgr
