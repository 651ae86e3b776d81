#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "StoreTestSupport.h"
#include "cloudmgr/backend/CloudName.h"

namespace storetest {
namespace {

// The cases of tests/data/cloud_names.json, for every backend.
nlohmann::json Cases() {
  std::ifstream file(PCM_TEST_DATA "/cloud_names.json");
  EXPECT_TRUE(file) << PCM_TEST_DATA "/cloud_names.json";
  return nlohmann::json::parse(file);
}

TEST(CloudNameTest, HiddenMarks) {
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
    EXPECT_EQ(cloudmgr::OtherSpellings(name),
              c.at("others").get<std::vector<std::string>>())
        << name;
  }
}

using NewNameTest = StoreTest;

// A new name that is another spelling of a sibling's (composed or
// decomposed) is a conflict; one with direction or invisible marks is
// refused (4). An item that has such a name already keeps working.
TEST_P(NewNameTest, NewNamesThatLookLikeOthersAreRefused) {
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", "content");
  const std::wstring composed = L"/Caf\u00e9";
  const std::wstring decomposed = L"/Cafe\u0301";
  ASSERT_EQ(CreateFolder(*mgr, composed.c_str(), {}), S_OK);
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/d/\u00c5.txt", LocalW("f")}}).first, S_OK);
  int server = -1;
  const struct {
    const char *what;
    std::function<HRESULT()> make;
    HRESULT result;
  } cases[] = {
      {"a folder spelled decomposed",
       [&] { return CreateFolder(*mgr, decomposed.c_str(), {}); },
       kServerFailed},
      {"a file below it",
       [&] {
         RecordingSink sink;
         return Upload(*mgr, sink, {{decomposed + L"/x", LocalW("f")}}).first;
       },
       kServerFailed},
      {"a file spelled decomposed",
       [&] {
         RecordingSink sink;
         return Upload(*mgr, sink, {{L"/d/A\u030a.txt", LocalW("f")}}).first;
       },
       kServerFailed},
      {"a move to the other spelling",
       [&] { return mgr->MoveCloudItem(L"/d", decomposed.c_str(), &server); },
       kServerFailed},
      {"a right-to-left override",
       [&] { return CreateFolder(*mgr, L"/gpj.\u202eexe", {}); }, kInvalidPath},
      {"a zero-width space",
       [&] {
         RecordingSink sink;
         return Upload(*mgr, sink, {{L"/d/a\u200bb", LocalW("f")}}).first;
       },
       kInvalidPath},
      {"a byte-order mark in a folder made for a file",
       [&] {
         RecordingSink sink;
         return Upload(*mgr, sink, {{L"/\ufeffe/x", LocalW("f")}}).first;
       },
       kInvalidPath},
      {"an isolate in a copy's name",
       [&] { return mgr->CopyCloudFolder(L"/d", L"/d\u2066x", 0, &server); },
       kInvalidPath},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.make(), c.result);
  }
  // The codes of a conflict with an item of that very name.
  for (const wchar_t *name : {L"Cafe\u0301", L"Caf\u00e9"}) {
    SCOPED_TRACE("a rename");
    server = -1;
    EXPECT_EQ(mgr->RenameCloudItem(L"/d", name, &server), kServerFailed);
    EXPECT_EQ(server, 409);
  }
  server = -1;
  EXPECT_EQ(mgr->RenameCloudItem(L"/d", L"x\u200dy", &server), kInvalidPath);
  EXPECT_EQ(server, 400);
  bool exists = true;
  EXPECT_EQ(mgr->QueryCloudFolderExist(decomposed.c_str(), &exists, &server),
            S_OK);
  EXPECT_FALSE(exists);
  EXPECT_EQ(CreateFolder(*mgr, composed.c_str(), {{L"k", L"v"}}), S_OK);

  // A store made before the rules may hold such names.
  backend_->RenameAsBefore(u8"/d/\u00c5.txt", u8"/d/a\u202eb");
  const std::wstring odd = L"/d/a\u202eb";
  RecordingSink down;
  EXPECT_EQ(Download(*mgr, down, {{odd, LocalW("got")}}).first, S_OK);
  EXPECT_EQ(ReadFile(local_ / "got"), "content");
  EXPECT_EQ(mgr->CopyCloudFolder(L"/d", L"/e", 0, &server), S_OK);
  EXPECT_EQ(mgr->MoveCloudItem(L"/e/a\u202eb", L"/Caf\u00e9/a\u202eb", &server),
            S_OK);
  RecordingSink copied;
  EXPECT_EQ(
      Download(*mgr, copied, {{L"/Caf\u00e9/a\u202eb", LocalW("got2")}}).first,
      S_OK);
  EXPECT_EQ(mgr->DeleteCloudItem(odd.c_str(), &server), S_OK);
}

STORE_TEST_SUITE(NewNameTest);

}  // namespace
}  // namespace storetest
