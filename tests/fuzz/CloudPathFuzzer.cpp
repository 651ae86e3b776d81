// Fuzzes the cloud-path normaliser with the input as the path's bytes, for
// both uses. An accepted path must be in normal form: it starts with '/', has
// no empty, "." or ".." component, no backslash, NUL or other control
// character, no trailing '/', stays within the length limits, is valid UTF-8,
// and normalises to itself. A broken invariant aborts, which libFuzzer
// reports as a crash with the input that caused it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cloudmgr/backend/CloudPath.h"
#include "utf8/Utf8.h"

namespace {

using cloudmgr::CloudPathUse;

void Check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void CheckNormalForm(const std::string &out, CloudPathUse use) {
  Check(!out.empty() && out[0] == '/', "starts with '/'");
  Check(out.size() <= cloudmgr::kMaxCloudPath, "within the path limit");
  Check(out.find('\\') == std::string::npos, "no backslash");
  Check(out.find('\0') == std::string::npos, "no NUL");
  Check(out.find("//") == std::string::npos, "no \"//\"");
  for (const char c : out) {
    const auto b = static_cast<unsigned char>(c);
    Check(b >= 0x20 && b != 0x7F, "no control character");
  }
  Check(utf8::IsValid(out), "valid UTF-8");
  if (out == "/") {
    Check(use == CloudPathUse::kFolder, "the root only for a folder");
    return;
  }
  Check(out.back() != '/', "no trailing '/'");

  // Components: none empty (no "//" above), none "." or "..", none too long,
  // and no drive form first.
  std::size_t pos = 1;
  bool firstComponent = true;
  while (pos <= out.size()) {
    std::size_t end = out.find('/', pos);
    if (end == std::string::npos) end = out.size();
    const std::string_view part(out.data() + pos, end - pos);
    Check(!part.empty(), "no empty component");
    Check(part != "." && part != "..", "no \".\" or \"..\" component");
    Check(part.size() <= cloudmgr::kMaxCloudComponent,
          "within the component limit");
    if (firstComponent) {
      const bool drive = part.size() >= 2 && part[1] == ':' &&
                         ((part[0] >= 'A' && part[0] <= 'Z') ||
                          (part[0] >= 'a' && part[0] <= 'z'));
      Check(!drive, "no drive form first");
      firstComponent = false;
    }
    pos = end + 1;
  }

  // The helpers that take a normalised path split it back into its parts.
  const std::string parent = cloudmgr::CloudParent(out);
  const std::string base = cloudmgr::CloudBaseName(out);
  Check(!base.empty() && base.find('/') == std::string::npos,
        "the base name is one component");
  Check((parent == "/" ? "" : parent) + "/" + base == out,
        "parent and base name make up the path");
  Check(cloudmgr::IsSameOrBelow(out, parent) &&
            cloudmgr::IsSameOrBelow(out, out) &&
            cloudmgr::IsSameOrBelow(out, "/"),
        "a path lies below its parent, itself and the root");
  Check(!cloudmgr::IsSameOrBelow(parent, out),
        "a parent is not below its child");
  const auto parentAgain =
      cloudmgr::NormaliseCloudPath(parent, CloudPathUse::kFolder);
  Check(parentAgain && *parentAgain == parent, "the parent is normalised");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string_view path(reinterpret_cast<const char *>(data), size);

  const std::optional<std::string> folder =
      cloudmgr::NormaliseCloudPath(path, CloudPathUse::kFolder);
  const std::optional<std::string> item =
      cloudmgr::NormaliseCloudPath(path, CloudPathUse::kItem);

  // The two uses differ only on the root.
  if (item) {
    Check(folder && *folder == *item, "an item path is also a folder path");
  } else if (folder) {
    Check(*folder == "/", "a folder refused as an item is the root");
  }

  for (const auto &[result, use] : {std::pair{folder, CloudPathUse::kFolder},
                                    std::pair{item, CloudPathUse::kItem}}) {
    if (!result) continue;
    CheckNormalForm(*result, use);
    const auto again = cloudmgr::NormaliseCloudPath(*result, use);
    Check(again.has_value(), "a normalised path is accepted again");
    Check(*again == *result, "normalising twice gives the same path");
  }
  return 0;
}
