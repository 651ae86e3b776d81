/*
 * Feeds path texts to the normaliser, which gives back one canonical spelling or refuses with
 * nullopt, and checks the helpers for parent, base name and containment on canonical paths.
 * Everything here works on plain strings, with no store behind it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cloudmgr/backend/CloudPath.h"

namespace {

using cloudmgr::CloudPathUse;
using cloudmgr::NormaliseCloudPath;

// The input is a std::string because one case has a null byte inside, which a C string would cut
// off.
struct Case {
  std::string input;
  CloudPathUse use;
  std::optional<std::string> expected;  // nullopt: refused
};

// The longest acceptable path: 4096 bytes in components of 15.
const std::string kLongest = [] {
  std::string path;
  // Each round adds 16 bytes, and the 2 spare bytes keep room for a last '/' and at least one 'y'.
  // The loop stops at 4080 bytes, so the tail is '/' and 15 'y', which makes 4096.
  while (path.size() + 16 + 2 <= cloudmgr::kMaxCloudPath) {
    path += "/" + std::string(15, 'x');
  }
  return path + "/" +
         std::string(cloudmgr::kMaxCloudPath - path.size() - 1, 'y');
}();

TEST(CloudPathTest, NormalisesOrRefusesEachForm) {
  const auto kItem = CloudPathUse::kItem;
  const auto kFolder = CloudPathUse::kFolder;
  // The rules behind the table: "." and repeated slashes vanish, while ".." is refused, never
  // resolved. One letter and a colon are refused at the start of the path, even behind "/" or
  // "./", but not in a later component. A component may have 255 bytes. The raw input is limited
  // too: 5000 slashes and "a" fail although "/a" would be left.
  const Case cases[] = {
      {"/a/b", kItem, "/a/b"},
      {"a/b", kItem, "/a/b"},
      {"/a//b///c", kItem, "/a/b/c"},
      {"/a/./b/.", kItem, "/a/b"},
      {"/a/b/", kItem, "/a/b"},
      {"./a", kItem, "/a"},
      {"/...", kItem, "/..."},
      {"/a..b/c.", kItem, "/a..b/c."},
      {"/Ünïcødé/файл", kItem, "/Ünïcødé/файл"},
      {"/ab:c", kItem, "/ab:c"},
      {"/x/C:", kItem, "/x/C:"},
      {"/a:b", kItem, std::nullopt},  // drive-relative
      {"/", kFolder, "/"},
      {"", kFolder, "/"},
      {"/./", kFolder, "/"},
      {"/", kItem, std::nullopt},
      {"", kItem, std::nullopt},
      {".", kItem, std::nullopt},
      {"/a/../b", kItem, std::nullopt},
      {"..", kFolder, std::nullopt},
      {"/a/..", kItem, std::nullopt},
      {"a\\b", kItem, std::nullopt},
      {"\\\\server\\share", kItem, std::nullopt},
      {"//server/share", kItem, std::nullopt},
      {"C:", kItem, std::nullopt},
      {"C:/Windows", kItem, std::nullopt},
      {"/c:/x", kItem, std::nullopt},
      {"./C:x", kItem, std::nullopt},
      {std::string("/a\0b", 4), kItem, std::nullopt},
      {"/a\nb", kItem, std::nullopt},
      {"/a\tb", kItem, std::nullopt},
      {"/a\x7f", kItem, std::nullopt},
      {"/\xff\xfe", kItem, std::nullopt},
      {"/\xc0\xaf", kItem, std::nullopt},  // overlong '/'
      {"/" + std::string(255, 'x'), kItem, "/" + std::string(255, 'x')},
      {"/" + std::string(256, 'x'), kItem, std::nullopt},
      {std::string(5000, '/') + "a", kItem, std::nullopt},
      // The path limit holds for the normalised form: 4096 bytes of input
      // without the leading '/' would normalise to 4097.
      {kLongest, kItem, kLongest},
      {kLongest.substr(1) + "x", kItem, std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(NormaliseCloudPath(c.input, c.use), c.expected)
        << "input: \"" << c.input << "\"";
  }
}

TEST(CloudPathTest, NormalisedPathsAreFixedPoints) {
  for (const char *path : {"/a", "/a/b/c", "/x y/z"}) {
    const auto once = NormaliseCloudPath(path, CloudPathUse::kItem);
    // Guards the dereference below, which needs a value.
    ASSERT_TRUE(once);
    EXPECT_EQ(NormaliseCloudPath(*once, CloudPathUse::kItem), once);
  }
}

TEST(CloudPathTest, ParentBaseNameAndContainment) {
  EXPECT_EQ(cloudmgr::CloudParent("/a/b/c"), "/a/b");
  // The root is the parent of a top-level item, so the result is "/" and not an empty text.
  EXPECT_EQ(cloudmgr::CloudParent("/a"), "/");
  EXPECT_EQ(cloudmgr::CloudBaseName("/a/b/c"), "c");
  EXPECT_TRUE(cloudmgr::IsSameOrBelow("/a/b", "/a"));
  EXPECT_TRUE(cloudmgr::IsSameOrBelow("/a", "/a"));
  EXPECT_TRUE(cloudmgr::IsSameOrBelow("/a", "/"));
  // Containment goes by whole components: "/ab" begins with the text "/a" but is its sibling.
  EXPECT_FALSE(cloudmgr::IsSameOrBelow("/ab", "/a"));
  EXPECT_FALSE(cloudmgr::IsSameOrBelow("/a", "/a/b"));
}

}  // namespace
