/*
 * Brings cloud paths into one form, with a leading slash, single separators and no trailing slash,
 * or refuses them. The helpers below compare and cut plain text, so they rely on paths that have
 * been through NormaliseCloudPath.
 */
#include "cloudmgr/backend/CloudPath.h"

#include <vector>

#include "utf8/Utf8.h"

namespace cloudmgr {
namespace {

bool IsDriveForm(std::string_view component) {
  if (component.size() < 2 || component[1] != ':') return false;
  const char c = component[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::optional<std::string> NormaliseCloudPath(std::string_view path,
                                              CloudPathUse use) {
  if (path.size() > kMaxCloudPath) return std::nullopt;
  // Only a leading double slash is refused: "//a" fails, while "/a//b" becomes "/a/b".
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') return std::nullopt;
  for (char ch : path) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F || ch == '\\') return std::nullopt;
  }
  if (!utf8::IsValid(path)) return std::nullopt;

  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // Running to pos == size lets an empty path or a trailing slash end in an empty component, which
  // is skipped. "a/./b/" gives "/a/b".
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(pos, end - pos);
    // Refused, not resolved, so no path can climb above its start.
    if (component == "..") return std::nullopt;
    if (!component.empty() && component != ".") {
      if (component.size() > kMaxCloudComponent) return std::nullopt;
      // Only the first kept component counts: "C:/x" and "./C:" are refused, "a/C:" is accepted.
      if (parts.empty() && IsDriveForm(component)) return std::nullopt;
      parts.push_back(component);
    }
    pos = end + 1;
  }

  // Nothing but slashes and dots is the root, which is no valid item.
  if (parts.empty()) {
    if (use == CloudPathUse::kItem) return std::nullopt;
    return std::string("/");
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (const auto &part : parts) {
    out.push_back('/');
    out.append(part);
  }
  // The limit holds for the result, which may have gained a leading '/'.
  if (out.size() > kMaxCloudPath) return std::nullopt;
  return out;
}

std::string CloudParent(const std::string &normalised) {
  const std::size_t slash = normalised.rfind('/');
  // An item directly below the root has its only slash at 0, and the root is its own parent.
  if (slash == std::string::npos || slash == 0) return "/";
  return normalised.substr(0, slash);
}

std::string CloudBaseName(const std::string &normalised) {
  const std::size_t slash = normalised.rfind('/');
  if (slash == std::string::npos) return normalised;
  return normalised.substr(slash + 1);
}

bool IsSameOrBelow(const std::string &path, const std::string &folder) {
  if (folder == "/") return true;
  if (path.size() < folder.size()) return false;
  if (path.compare(0, folder.size(), folder) != 0) return false;
  // The character after the prefix must be a slash: "/ab" is not below "/a", but "/a/b" is.
  return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace cloudmgr
