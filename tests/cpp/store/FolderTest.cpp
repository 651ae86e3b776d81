/*
 * Exercises folder and path operations of a signed-in manager: creating, merging metadata,
 * deleting, copying, renaming, moving and refusing bad input. The tests change the store through
 * ICloudMgr calls and read the outcome back from the change feed, the existence queries, downloads
 * or the count of stored contents. Out values are often preset to something the call should not
 * leave, so that a check shows the call wrote them. Item lists and progress proxies come from the
 * manager and go back to it through its release calls.
 */
#include "StoreTestSupport.h"
#include "cloudmgr/common/Limits.h"

namespace storetest {
namespace {

using FolderTest = StoreTest;

// The latest feed entry for a path.
FeedEntry Latest(ICloudMgr &mgr, const std::wstring &path) {
  FeedEntry found;
  // Later matches overwrite earlier ones, so the last one in page order wins. A path without an
  // entry gives a default FeedEntry, not an error.
  for (const auto &e : ChangePage(mgr, 1, 1000, 0)) {
    if (e.text == path) found = e;
  }
  return found;
}

TEST_P(FolderTest, CreateFolderMakesParentsAndKeepsPairOrder) {
  MgrPtr mgr = SignedIn();
  ASSERT_EQ(CreateFolder(*mgr, L"/presets/p1", {{L"b", L"2"}, {L"a", L"1"}}),
            S_OK);
  bool exists = false;
  // Only /presets/p1 was asked for, so finding /presets shows that the parent was made along the
  // way.
  ASSERT_EQ(mgr->QueryCloudFolderExist(L"/presets", &exists, nullptr), S_OK);
  EXPECT_TRUE(exists);
  const FeedEntry folder = Latest(*mgr, L"/presets/p1");
  // The comparison depends on order: b was given before a and must stay there, so sorted storage
  // would fail here.
  EXPECT_EQ(folder.meta, (Pairs{{L"b", L"2"}, {L"a", L"1"}}));
  EXPECT_EQ(folder.folder, 1);
  EXPECT_EQ(folder.kind, 1);

  // On an existing folder the pairs merge: known keys change in place, new
  // keys follow.
  ASSERT_EQ(CreateFolder(*mgr, L"/presets/p1/", {{L"c", L"3"}, {L"b", L"two"}}),
            S_OK);
  const FeedEntry merged = Latest(*mgr, L"/presets/p1");
  // From b=2, a=1 the request c=3, b=two gives b=two, a=1, c=3: b keeps its first place although
  // the request names it last.
  EXPECT_EQ(merged.meta, (Pairs{{L"b", L"two"}, {L"a", L"1"}, {L"c", L"3"}}));
  // The feed tells a change of an existing folder (2) from its creation (1).
  EXPECT_EQ(merged.kind, 2);
}

TEST_P(FolderTest, UpdateFolderMetaMergesOrReportsAMissingFolder) {
  MgrPtr mgr = SignedIn();
  ASSERT_EQ(CreateFolder(*mgr, L"/s",
                         {{L"uploadCompleted", L"false"}, {L"AP", L"x"}}),
            S_OK);
  ICloudItemList *items = mgr->CreateItemList();
  // The request names only uploadCompleted; AP must survive although it is not repeated.
  AddWithPairs(*mgr, items, L"/s", nullptr, L"Setting",
               {{L"uploadCompleted", L"true"}});
  int server = -1;
  EXPECT_EQ(mgr->UpdateFolderMeta(1, items, &server), S_OK);
  EXPECT_EQ(server, 0);
  mgr->ReleaseItemList(items);
  EXPECT_EQ(Latest(*mgr, L"/s").meta,
            (Pairs{{L"uploadCompleted", L"true"}, {L"AP", L"x"}}));

  items = mgr->CreateItemList();
  AddWithPairs(*mgr, items, L"/missing", nullptr, L"Setting", {{L"k", L"v"}});
  // Unlike CreateFolder, this call does not make the folder it is given. The 0 left in server by
  // the successful call must turn into 404.
  EXPECT_EQ(mgr->UpdateFolderMeta(1, items, &server), kNotFound);
  EXPECT_EQ(server, 404);
  mgr->ReleaseItemList(items);
}

// The limits of cloudmgr/common/Limits.h hold for both stores, with one
// code; a request of more folders than one catalog call takes still goes.
TEST_P(FolderTest, MetadataPastALimitIsRefusedAndLongRequestsGo) {
  MgrPtr mgr = SignedIn();
  ASSERT_EQ(CreateFolder(*mgr, L"/m", {{L"a", L"1"}}), S_OK);
  // One byte over the limit: x takes one byte in UTF-8, so here the number of characters is also
  // the number of bytes.
  const std::wstring longText(cloudmgr::kTextBytes.value + 1, L'x');
  Pairs many;
  // The <= yields one pair more than the limit, and the numbered keys differ so that merging
  // cannot bring the count down.
  for (int i = 0; i <= cloudmgr::kPairsPerItem.value; ++i) {
    many.push_back({L"k" + std::to_wstring(i), L""});
  }
  // Each case breaks one limit: a long value, a long key, too many pairs, too many pairs in a
  // named set, and a long name of such a set.
  const std::vector<
      std::pair<Pairs, std::vector<std::pair<std::wstring, Pairs>>>>
      refused = {
          {{{L"k", longText}}, {}},
          {{{longText, L"v"}}, {}},
          {many, {}},
          {{}, {{L"hx", many}}},
          {{}, {{longText, {{L"k", L"v"}}}}},
      };
  for (const auto &[pairs, named] : refused) {
    ICloudItemList *items = mgr->CreateItemList();
    AddWithPairs(*mgr, items, L"/m", nullptr, L"Template", pairs, named);
    int server = -1;
    EXPECT_EQ(mgr->CreateFolder(items, &server), kInvalidArg);
    EXPECT_EQ(server, 413);
    // Reset, so that the second 413 cannot be left over from CreateFolder.
    server = -1;
    EXPECT_EQ(mgr->UpdateFolderMeta(1, items, &server), kInvalidArg);
    EXPECT_EQ(server, 413);
    mgr->ReleaseItemList(items);
  }
  // None of the refused calls may have stored part of its pairs: /m still has just the one it was
  // created with.
  EXPECT_EQ(Latest(*mgr, L"/m").meta, (Pairs{{L"a", L"1"}}));

  ICloudItemList *items = mgr->CreateItemList();
  // Two full calls and a remainder: with a limit of 100 this would be 207 folders, the last one
  // /long/f206.
  const int count = static_cast<int>(cloudmgr::kRequestsPerCall.value) * 2 + 7;
  for (int i = 0; i < count; ++i) {
    const std::wstring path = L"/long/f" + std::to_wstring(i);
    AddWithPairs(*mgr, items, path.c_str(), nullptr, L"Template", {});
  }
  int server = -1;
  EXPECT_EQ(mgr->CreateFolder(items, &server), S_OK);
  mgr->ReleaseItemList(items);
  bool exists = false;
  // The last folder belongs to the remainder, so it would be absent if only full batches were
  // carried out.
  const std::wstring last = L"/long/f" + std::to_wstring(count - 1);
  ASSERT_EQ(mgr->QueryCloudFolderExist(last.c_str(), &exists, nullptr), S_OK);
  EXPECT_TRUE(exists);
}

TEST_P(FolderTest, DeleteRemovesFilesAndWholeFolders) {
  MgrPtr mgr = SignedIn();
  RecordingSink sink;
  WriteFile(local_ / "f", "content");
  ASSERT_EQ(
      Upload(*mgr, sink, {{L"/p/sub/f", LocalW("f")}, {L"/p/g", LocalW("f")}})
          .first,
      S_OK);
  int server = -1;
  EXPECT_EQ(mgr->DeleteCloudItem(L"/p/g", &server), S_OK);
  bool exists = true;
  mgr->QueryCloudFileExist(L"/p/g", &exists, nullptr, nullptr);
  EXPECT_FALSE(exists);

  // /p still holds sub/f, so this deletes a folder that is not empty, with everything below it.
  EXPECT_EQ(mgr->DeleteCloudItem(L"/p", &server), S_OK);
  mgr->QueryCloudFileExist(L"/p/sub/f", &exists, nullptr, nullptr);
  EXPECT_FALSE(exists);
  mgr->QueryCloudFolderExist(L"/p", &exists, nullptr);
  EXPECT_FALSE(exists);
  // Deleting the items must also release their contents, not just their catalog entries.
  EXPECT_EQ(BlobCount(), 0u);

  // Deleting again is an error, not a silent success. The root is refused as a path, whatever it
  // holds.
  EXPECT_EQ(mgr->DeleteCloudItem(L"/p", &server), kNotFound);
  EXPECT_EQ(server, 404);
  EXPECT_EQ(mgr->DeleteCloudItem(L"/", &server), kInvalidPath);
}

TEST_P(FolderTest, QueryFileExistSkipsNullOutValues) {
  MgrPtr mgr = SignedIn();
  RecordingSink sink;
  WriteFile(local_ / "f", Pattern(1234));
  ASSERT_EQ(Upload(*mgr, sink, {{L"/q/f", LocalW("f")}}).first, S_OK);

  bool exists = false;
  __int64 size = -1;
  int server = -1;
  EXPECT_EQ(mgr->QueryCloudFileExist(L"/q/f", &exists, &size, &server), S_OK);
  EXPECT_TRUE(exists);
  EXPECT_EQ(size, 1234);
  EXPECT_EQ(server, 0);
  // Each out value is optional by itself: first size and server are left out, then exists and
  // server.
  EXPECT_EQ(mgr->QueryCloudFileExist(L"/q/f", &exists, nullptr, nullptr), S_OK);
  EXPECT_EQ(mgr->QueryCloudFileExist(L"/q/f", nullptr, &size, nullptr), S_OK);

  // A missing file is a success with false; the size stays as preset.
  size = -1;
  EXPECT_EQ(mgr->QueryCloudFileExist(L"/q/none", &exists, &size, &server),
            S_OK);
  EXPECT_FALSE(exists);
  EXPECT_EQ(size, -1);
  // A folder is not a file.
  EXPECT_EQ(mgr->QueryCloudFileExist(L"/q", &exists, &size, &server), S_OK);
  EXPECT_FALSE(exists);
}

TEST_P(FolderTest, PathsThatLeaveTheStoreAreRefused) {
  MgrPtr mgr = SignedIn();
  // The cases climb above the root, are relative, use a drive or backslash, start with two
  // slashes, or name the root or nothing at all.
  for (const wchar_t *path : {L"/a/../../etc", L"..", L"C:\\x", L"/a\\b",
                              L"//host/share", L"/", L""}) {
    EXPECT_EQ(CreateFolder(*mgr, path, {}), kInvalidPath) << path;
    bool exists = true;
    // A bad path is an error here too; it must not pass for a missing file, which would be S_OK
    // with false.
    EXPECT_EQ(mgr->QueryCloudFileExist(path, &exists, nullptr, nullptr),
              kInvalidPath);
  }
  RecordingSink sink;
  WriteFile(local_ / "f", "x");
  HCLOUDPROGRESSPROXY proxy = mgr->CreateProgressProxy(&sink);
  ICloudItemList *items = mgr->CreateItemList();
  // The good item comes first, so an upload that checked each path only on reaching it would
  // already have stored /ok.
  items->AddItem(L"/ok", LocalW("f").c_str(), nullptr, nullptr, nullptr,
                 nullptr, nullptr);
  items->AddItem(L"/../escape", LocalW("f").c_str(), nullptr, nullptr, nullptr,
                 nullptr, nullptr);
  UINT tid = 0;
  // The whole request is refused before it starts: no task id, no call to the sink and no stored
  // content.
  EXPECT_EQ(mgr->UploadFolderFile(items, proxy, &tid), kInvalidPath);
  EXPECT_EQ(tid, 0u);
  mgr->ReleaseItemList(items);
  mgr->ReleaseProgressProxy(proxy);
  EXPECT_EQ(sink.calls(), 0);
  // With the store in dir_/store, following the two dots would have put the file here.
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  EXPECT_EQ(BlobCount(), 0u);
}

// Texts that are not Unicode are refused, never replaced: two different
// invalid names must not become one item, and a surrogate pair (UTF-16's
// spelling of one code point) is not that code point either.
TEST_P(FolderTest, NamesAndMetadataThatAreNotUnicodeAreRefused) {
  MgrPtr mgr = SignedIn();
  // Two different lone surrogates: a conversion that put U+FFFD in place of bad units would give
  // both the same name.
  const std::wstring loneA = std::wstring(L"/x") + wchar_t(0xDCFF);
  const std::wstring loneB = std::wstring(L"/x") + wchar_t(0xDCFE);
  // These two units are UTF-16 for U+1F600, the character that is accepted below when given as one
  // code point.
  const std::wstring pair =
      std::wstring(L"/y") + wchar_t(0xD83D) + wchar_t(0xDE00);
  // One past U+10FFFF, the last code point of Unicode.
  const std::wstring beyond = std::wstring(L"/z") + wchar_t(0x110000);
  for (const auto &path : {loneA, loneB, pair, beyond}) {
    EXPECT_EQ(CreateFolder(*mgr, path.c_str(), {}), kInvalidPath);
  }
  EXPECT_EQ(CreateFolder(*mgr, L"/y\U0001F600", {}), S_OK);
  const std::wstring badValue = std::wstring(L"v") + wchar_t(0xD800);
  // Bad metadata gives kInvalidArg, whereas a bad path gives kInvalidPath. Key and value are
  // checked alike.
  EXPECT_EQ(CreateFolder(*mgr, L"/m", {{L"k", badValue}}), kInvalidArg);
  EXPECT_EQ(CreateFolder(*mgr, L"/m", {{badValue, L"v"}}), kInvalidArg);
  bool exists = true;
  EXPECT_EQ(mgr->QueryCloudFolderExist(L"/m", &exists, nullptr), S_OK);
  EXPECT_FALSE(exists);
  const auto feed = ChangePage(*mgr, 1, 100, 0);
  // Only the one accepted folder reached the feed, so refused calls leave no entry behind.
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].text, L"/y\U0001F600");
}

TEST_P(FolderTest, CopyFolderCopiesFilesAndMetadata) {
  MgrPtr mgr = SignedIn();
  RecordingSink sink;
  const std::string data = Pattern(5000);
  WriteFile(local_ / "f", data);
  ASSERT_EQ(CreateFolder(*mgr, L"/proj", {{L"type", L"Project"}}), S_OK);
  ASSERT_EQ(
      Upload(*mgr, sink,
             {{L"/proj/a.bin", LocalW("f")}, {L"/proj/sub/b.bin", LocalW("f")}})
          .first,
      S_OK);
  int server = -1;
  ASSERT_EQ(mgr->CopyCloudFolder(L"/proj", L"/copy", 0, &server), S_OK);
  __int64 size = 0;
  ASSERT_EQ(mgr->GetCloudFolderSize(L"/copy", &size, nullptr), S_OK);
  // Two files of 5000 bytes each, one of them in a subfolder, so the size covers the whole tree.
  EXPECT_EQ(size, 10000);
  EXPECT_EQ(Latest(*mgr, L"/copy").meta, (Pairs{{L"type", L"Project"}}));

  RecordingSink down;
  ASSERT_EQ(Download(*mgr, down, {{L"/copy/sub/b.bin", LocalW("b")}}).first,
            S_OK);
  EXPECT_EQ(ReadFile(local_ / "b"), data);

  // Deleting the source keeps the copy's content.
  ASSERT_EQ(mgr->DeleteCloudItem(L"/proj", nullptr), S_OK);
  RecordingSink again;
  ASSERT_EQ(Download(*mgr, again, {{L"/copy/a.bin", LocalW("a")}}).first, S_OK);
  EXPECT_EQ(ReadFile(local_ / "a"), data);

  EXPECT_EQ(mgr->CopyCloudFolder(L"/none", L"/x", 0, &server), kNotFound);
  // The target lies inside the source, so the copy would have to contain itself.
  EXPECT_EQ(mgr->CopyCloudFolder(L"/copy", L"/copy/inner", 0, &server),
            kInvalidPath);
}

TEST_P(FolderTest, RenameAndMoveKeepContent) {
  MgrPtr mgr = SignedIn();
  RecordingSink sink;
  WriteFile(local_ / "f", "moved bytes");
  ASSERT_EQ(Upload(*mgr, sink, {{L"/m/f", LocalW("f")}}).first, S_OK);
  // A rename takes a bare name and keeps the parent: /m becomes /n, and its file is then /n/f. A
  // move takes a full path and can change folder and name at once.
  ASSERT_EQ(mgr->RenameCloudItem(L"/m", L"n", nullptr), S_OK);
  ASSERT_EQ(mgr->MoveCloudItem(L"/n/f", L"/o/g", nullptr), S_OK);
  bool exists = false;
  mgr->QueryCloudFileExist(L"/o/g", &exists, nullptr, nullptr);
  EXPECT_TRUE(exists);
  mgr->QueryCloudFileExist(L"/m/f", &exists, nullptr, nullptr);
  EXPECT_FALSE(exists);
  // A name with a slash or a name of two dots would lead to another folder, so a rename refuses
  // both.
  EXPECT_EQ(mgr->RenameCloudItem(L"/o", L"a/b", nullptr), kInvalidPath);
  EXPECT_EQ(mgr->RenameCloudItem(L"/o", L"..", nullptr), kInvalidPath);
}

STORE_TEST_SUITE(FolderTest);

}  // namespace
}  // namespace storetest
