/*
 * Runs the cloud path functions over a table of JSON cases and over a few fixed strings. Expand
 * builds the input and the expected path of a case, NormaliseCloudPath gets the input with the use
 * the case names, and its optional result is compared whole, so a refusal is checked in the same
 * way as a normal form.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cloudmgr/backend/CloudPath.h"

namespace {

using cloudmgr::CloudPathUse;
using cloudmgr::NormaliseCloudPath;

// The cases of tests/data/cloud_paths.json, which the catalog's tests read
// too: a path is a text or a list of parts (a text, {"repeat", "times"} or
// {"hex"}).
std::string Expand(const nlohmann::json &value) {
  if (value.is_string()) return value.get<std::string>();
  std::string result;
  for (const auto &part : value) {
    if (part.is_string()) {
      result += part.get<std::string>();
    } else if (part.contains("repeat")) {
      for (int i = 0; i < part.at("times").get<int>(); ++i) {
        result += part.at("repeat").get<std::string>();
      }
    } else {
      const std::string hex = part.at("hex").get<std::string>();
      // Takes two digits at a time, so "c3a9" gives the bytes C3 and A9; an odd last digit is
      // dropped. Bytes given this way need not be valid UTF-8, which a JSON text could not carry.
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        result += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
    }
  }
  return result;
}

TEST(CloudPathTest, NormalisesOrRefusesEachForm) {
  std::ifstream file(PCM_TEST_DATA "/cloud_paths.json");
  ASSERT_TRUE(file) << PCM_TEST_DATA "/cloud_paths.json";
  const auto cases = nlohmann::json::parse(file).at("cases");
  ASSERT_FALSE(cases.empty());
  for (const auto &c : cases) {
    const std::string input = Expand(c.at("path"));
    // Any use other than "folder" is taken as an item, so a misspelt one is not reported.
    const auto use =
        c.at("use") == "folder" ? CloudPathUse::kFolder : CloudPathUse::kItem;
    const std::optional<std::string> expected =
        c.at("normal").is_null()
            ? std::nullopt
            : std::optional<std::string>(Expand(c.at("normal")));
    EXPECT_EQ(NormaliseCloudPath(input, use), expected) << "case: " << c.dump();
  }
}

TEST(CloudPathTest, NormalisedPathsAreFixedPoints) {
  for (const char *path : {"/a", "/a/b/c", "/x y/z"}) {
    const auto once = NormaliseCloudPath(path, CloudPathUse::kItem);
    ASSERT_TRUE(once);
    EXPECT_EQ(NormaliseCloudPath(*once, CloudPathUse::kItem), once);
  }
}

TEST(CloudPathTest, ParentBaseNameAndContainment) {
  EXPECT_EQ(cloudmgr::CloudParent("/a/b/c"), "/a/b");
  EXPECT_EQ(cloudmgr::CloudParent("/a"), "/");
  EXPECT_EQ(cloudmgr::CloudBaseName("/a/b/c"), "c");
  EXPECT_TRUE(cloudmgr::IsSameOrBelow("/a/b", "/a"));
  EXPECT_TRUE(cloudmgr::IsSameOrBelow("/a", "/a"));
  EXPECT_TRUE(cloudmgr::IsSameOrBelow("/a", "/"));
  // A common prefix is not enough: "/ab" starts with "/a", but the next character is not a slash.
  EXPECT_FALSE(cloudmgr::IsSameOrBelow("/ab", "/a"));
  EXPECT_FALSE(cloudmgr::IsSameOrBelow("/a", "/a/b"));
}

}  // namespace
