/*
 * Runs the cloud name functions against a shared JSON table, so a new case needs only a new entry
 * there.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cloudmgr/backend/CloudName.h"

namespace {

// The cases of tests/data/cloud_names.json, for every backend.
nlohmann::json Cases() {
  std::ifstream file(PCM_TEST_DATA "/cloud_names.json");
  EXPECT_TRUE(file) << PCM_TEST_DATA "/cloud_names.json";
  return nlohmann::json::parse(file);
}

TEST(CloudNameTest, HiddenMarks) {
  // Held in a local because the loop refers into it; a temporary could be destroyed before the
  // first pass.
  const nlohmann::json cases = Cases();
  for (const auto &c : cases.at("hidden")) {
    const std::string name = c.at("name").get<std::string>();
    EXPECT_EQ(cloudmgr::HasHiddenMarks(name), c.at("hidden").get<bool>())
        << name;
  }
}

TEST(CloudNameTest, OtherSpellings) {
  const nlohmann::json cases = Cases();
  for (const auto &c : cases.at("spellings")) {
    const std::string name = c.at("name").get<std::string>();
    // Compared as vectors, so the order of the spellings counts too.
    EXPECT_EQ(cloudmgr::OtherSpellings(name),
              c.at("others").get<std::vector<std::string>>())
        << name;
  }
}

}  // namespace
