/*
 * Checks the two feeds a signed-in client can page through: the storage change feed, where each
 * folder or file change gets the next revision, and the publications, which folders join through
 * an "hx" metadata group with a category. Each fixture's SetUp builds a fixed history through the
 * public interface, and the tests compare pages, filters, metadata and downloads with literal
 * results of that history. The expected revisions and paths therefore depend on the exact order of
 * the SetUp steps. Other tests reread pages in shuffled order, after more changes or after a
 * republication, and one lets two instances write at the same time.
 */
#include <map>
#include <thread>

#include "StoreTestSupport.h"

namespace storetest {
namespace {

using ChangeFeedTest = StoreTest;

// Reduces a page to its revision numbers, in page order, so that one comparison covers both which
// changes passed and how they are sorted.
std::vector<int> Revisions(const std::vector<FeedEntry> &page) {
  std::vector<int> revs;
  for (const auto &e : page) revs.push_back(e.revision);
  return revs;
}

// Builds the six-revision history that every StorageFeedTest expects. Adding, removing or
// reordering a step shifts the literal revisions in those tests; changes a test makes itself start
// at 7.
class StorageFeedTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mgr_ = SignedIn();
    WriteFile(local_ / "f", Pattern(777));
    // 1: folder created, 2: file created, 3: folder created, 4: folder
    // updated, 5: file deleted, 6: folder deleted.
    ASSERT_EQ(CreateFolder(*mgr_, L"/s1", {{L"AP", L"ap1"}, {L"name", L"n1"}}),
              S_OK);
    RecordingSink sink;
    ASSERT_EQ(
        Upload(*mgr_, sink, {{L"/s1/f.bin", LocalW("f")}}, {{L"AP", L"ap1"}})
            .first,
        S_OK);
    ASSERT_EQ(CreateFolder(*mgr_, L"/s2", {{L"AP", L"ap2"}}), S_OK);
    ICloudItemList *items = mgr_->CreateItemList();
    // Only uploadCompleted is sent here. The update merges into what /s1 already has, so revision
    // 4 still carries AP and name and passes the filters on them.
    AddWithPairs(*mgr_, items, L"/s1", nullptr, L"Setting",
                 {{L"uploadCompleted", L"true"}});
    ASSERT_EQ(mgr_->UpdateFolderMeta(1, items, nullptr), S_OK);
    mgr_->ReleaseItemList(items);
    // One call produces two revisions: the file below /s1 is recorded first (5), then the folder
    // itself (6).
    ASSERT_EQ(mgr_->DeleteCloudItem(L"/s1", nullptr), S_OK);
  }

  MgrPtr mgr_;
};

// The page count is the number of changes after the given revision divided by the page size,
// rounded up: six changes in fours make 2 pages, the two after revision 4 make 1, and none after 6
// makes 0. A page size of 0 is refused.
TEST_P(StorageFeedTest, CountsPagesAfterARevision) {
  int pages = -1, latest = -1, server = -1;
  ASSERT_EQ(mgr_->GetChangePageCount(&pages, &latest, 4, 0, -1, &server), S_OK);
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(latest, 6);
  EXPECT_EQ(server, 0);
  mgr_->GetChangePageCount(&pages, &latest, 4, 4, -1, nullptr);
  EXPECT_EQ(pages, 1);
  mgr_->GetChangePageCount(&pages, &latest, 4, 6, -1, nullptr);
  EXPECT_EQ(pages, 0);
  // The latest revision and the server code are optional outputs; null is accepted for both.
  EXPECT_EQ(mgr_->GetChangePageCount(&pages, nullptr, 100, 0, -1, nullptr),
            S_OK);
  EXPECT_EQ(mgr_->GetChangePageCount(&pages, &latest, 0, 0, -1, nullptr),
            kInvalidArg);
}

// A client that has seen revisions this store never reached is out of step
// with it (a restored or replaced store): it is told so, not shown an empty
// feed it would wait on for ever.
TEST_P(StorageFeedTest, ARevisionAfterTheLatestIsAnError) {
  int pages = -1, latest = -1, server = -1;
  EXPECT_EQ(mgr_->GetChangePageCount(&pages, &latest, 4, 7, -1, &server),
            kInvalidArg);
  EXPECT_EQ(server, 409);
  ICloudChangeList *list = mgr_->CreateChangeList();
  // The same refusal applies when a page is read directly, without asking for the count first.
  EXPECT_EQ(mgr_->GetChangePage(list, 1, 4, nullptr, 40, -1, &server),
            kInvalidArg);
  EXPECT_EQ(server, 409);
  mgr_->ReleaseChangeList(list);
  EXPECT_TRUE(ChangePage(*mgr_, 1, 4, 6).empty());  // the latest itself is fine
}

// Pages are numbered from 1 and count from the given revision, not from the start of the feed:
// page 2 of size 2 after revision 2 skips 3 and 4 and holds 5 and 6. A page past the end is empty.
TEST_P(StorageFeedTest, PagesHoldTheChangesOldestFirst) {
  const auto first = ChangePage(*mgr_, 1, 4, 0);
  EXPECT_EQ(Revisions(first), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(Revisions(ChangePage(*mgr_, 2, 4, 0)), (std::vector<int>{5, 6}));
  EXPECT_TRUE(ChangePage(*mgr_, 3, 4, 0).empty());
  EXPECT_EQ(Revisions(ChangePage(*mgr_, 1, 2, 2)), (std::vector<int>{3, 4}));
  EXPECT_EQ(Revisions(ChangePage(*mgr_, 2, 2, 2)), (std::vector<int>{5, 6}));

  const auto all = ChangePage(*mgr_, 1, 100, 0);
  ASSERT_EQ(all.size(), 6u);
  const std::vector<std::wstring> texts{L"/s1", L"/s1/f.bin", L"/s2",
                                        L"/s1", L"/s1/f.bin", L"/s1"};
  // Kinds are 1 for created, 2 for updated and 3 for deleted.
  const std::vector<int> kinds{1, 1, 1, 2, 3, 3};
  const std::vector<int> folders{1, 0, 1, 1, 0, 1};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].text, texts[i]) << i;
    EXPECT_EQ(all[i].kind, kinds[i]) << i;
    EXPECT_EQ(all[i].folder, folders[i]) << i;
    // Folders report size 0. The file's deletion entry still reports the 777 bytes it had.
    EXPECT_EQ(all[i].size, folders[i] ? 0 : 777) << i;
  }
  // An update entry holds the complete metadata after the change, not just the pair that was sent.
  EXPECT_EQ(all[3].meta, (Pairs{{L"AP", L"ap1"},
                                {L"name", L"n1"},
                                {L"uploadCompleted", L"true"}}));
  EXPECT_EQ(all[1].meta, (Pairs{{L"AP", L"ap1"}}));
  EXPECT_EQ(all[1].hash, utf8::DecodeReplace(Md5Of(Pattern(777))));
}

// The AP filter compares the value, while the name filter only asks whether the key is there.
// Deletions are matched by the metadata the item had, so 5 and 6 pass for ap1. The file and /s2
// have no name, which leaves 1, 4 and 6.
TEST_P(StorageFeedTest, FiltersSelectByApValueAndNameKey) {
  EXPECT_EQ(Revisions(ChangePage(*mgr_, 1, 100, 0, L"ap1")),
            (std::vector<int>{1, 2, 4, 5, 6}));
  // Paging counts the changes that pass the filter: ap1 gives 1, 2 | 4, 5 | 6, so revision 3 takes
  // no place on a page.
  EXPECT_EQ(Revisions(ChangePage(*mgr_, 2, 2, 0, L"ap1")),
            (std::vector<int>{4, 5}));
  EXPECT_EQ(Revisions(ChangePage(*mgr_, 1, 100, 3, L"ap1")),
            (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(Revisions(ChangePage(*mgr_, 1, 100, 0, L"ap2")),
            (std::vector<int>{3}));
  EXPECT_TRUE(ChangePage(*mgr_, 1, 100, 0, L"other").empty());
  EXPECT_EQ(Revisions(ChangePage(*mgr_, 1, 100, 0, nullptr, true)),
            (std::vector<int>{1, 4, 6}));
  EXPECT_EQ(Revisions(ChangePage(*mgr_, 1, 100, 0, L"ap2", true)),
            (std::vector<int>{}));
}

// A filtered page must depend only on its number, size and filter, not on which pages were read
// earlier. Each case is read backward, forward and in a jumping order, then again once the feed
// has grown.
TEST_P(StorageFeedTest, FilteredPagesAreTheSameInAnyOrderAndAsTheFeedGrows) {
  struct Case {
    const wchar_t *ap;
    bool name;
    LONG after;
    std::vector<int> passing;  // then 7 and 8 pass as well
  };
  const Case cases[] = {{L"ap1", false, 0, {1, 2, 4, 5, 6}},
                        {nullptr, true, 0, {1, 4, 6}},
                        {L"ap1", true, 1, {4, 6}}};
  // Reads the pages in the given order and compares each with the matching slice of the passing
  // revisions. For page 2 of size 2 over {1, 2, 4, 5, 6} the slice is places 2 and 3, which is {4,
  // 5}; a page past the end expects nothing.
  auto read = [&](const Case &c, const std::vector<int> &passing, int size,
                  const std::vector<int> &order) {
    for (const int idx : order) {
      SCOPED_TRACE(testing::Message() << "page " << idx << " of " << size);
      std::vector<int> want;
      for (std::size_t i = static_cast<std::size_t>((idx - 1) * size);
           i < passing.size() && i < static_cast<std::size_t>(idx * size);
           ++i) {
        want.push_back(passing[i]);
      }
      EXPECT_EQ(Revisions(ChangePage(*mgr_, idx, size, c.after, c.ap, c.name)),
                want);
    }
  };
  // Goes far enough to include a page past the end: five changes in twos give 5 / 2 + 2 = 4 pages,
  // the third partial and the fourth empty. The backward order comes first, so that late pages are
  // asked for before the early ones.
  auto orders = [](std::size_t count, int size) {
    std::vector<int> forward;
    for (int idx = 1; idx <= static_cast<int>(count) / size + 2; ++idx) {
      forward.push_back(idx);
    }
    std::vector<int> backward(forward.rbegin(), forward.rend());
    return std::vector<std::vector<int>>{backward, forward, {3, 1, 4, 2}};
  };
  for (const auto &c : cases) {
    for (const int size : {1, 2, 3}) {
      for (const auto &order : orders(c.passing.size(), size)) {
        read(c, c.passing, size, order);
      }
    }
  }
  // Pages read before, the last ones partial, come out whole now.
  ASSERT_EQ(CreateFolder(*mgr_, L"/s3", {{L"AP", L"ap1"}, {L"name", L"n3"}}),
            S_OK);
  ASSERT_EQ(CreateFolder(*mgr_, L"/s4", {{L"AP", L"ap1"}, {L"name", L"n4"}}),
            S_OK);
  for (const auto &c : cases) {
    std::vector<int> passing = c.passing;
    passing.insert(passing.end(), {7, 8});
    for (const int size : {1, 2, 3}) {
      // Index 1 picks the forward order.
      read(c, passing, size, orders(passing.size(), size)[1]);
    }
  }
}

// Applying the entries in order is enough to mirror the store: a deletion erases the path,
// anything else replaces its metadata. Replacing works because update entries carry the full
// metadata. /s1 and its file come and go, so only /s2 remains.
TEST_P(StorageFeedTest, ReplayingTheFeedRebuildsTheStore) {
  // A caller's local view: path -> metadata.
  std::map<std::wstring, Pairs> view;
  int pages = 0;
  ASSERT_EQ(mgr_->GetChangePageCount(&pages, nullptr, 2, 0, -1, nullptr), S_OK);
  for (int idx = 1; idx <= pages; ++idx) {
    for (const auto &e : ChangePage(*mgr_, idx, 2, 0)) {
      if (e.kind == 3) {
        view.erase(e.text);
      } else {
        view[e.text] = e.meta;
      }
    }
  }
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view.begin()->first, L"/s2");
  EXPECT_EQ(view.begin()->second, (Pairs{{L"AP", L"ap2"}}));
}

// Reading into a list replaces what it held, and indexes or keys that don't exist give null, 0 or
// false.
TEST_P(StorageFeedTest, ChangeListsAreClearedAndSafeOutOfRange) {
  ICloudChangeList *list = mgr_->CreateChangeList();
  ASSERT_EQ(mgr_->GetChangePage(list, 1, 100, nullptr, 0, -1, nullptr), S_OK);
  EXPECT_EQ(list->GetCount(), 6u);
  ASSERT_EQ(mgr_->GetChangePage(list, 1, 2, nullptr, 0, -1, nullptr), S_OK);
  EXPECT_EQ(list->GetCount(), 2u);
  EXPECT_EQ(list->GetChange(2), nullptr);
  EXPECT_EQ(list->GetMetaKeys(2), nullptr);
  EXPECT_EQ(list->GetMetaValueLength(0, L"absent"), 0);
  EXPECT_FALSE(list->HasMetaValue(0, L"absent"));
  EXPECT_TRUE(list->HasMetaValue(0, L"AP"));
  // The length counts the terminating null: "ap1" is three characters, so 4.
  EXPECT_EQ(list->GetMetaValueLength(0, L"AP"), 4);
  ICloudKeyList *keys = list->GetMetaKeys(0);
  EXPECT_EQ(keys->IndexOf(L"name"), 1);
  EXPECT_EQ(keys->GetKeyLength(9), 0);
  // Page numbers start at 1, so 0 fails with E_INVALIDARG. The two entries of the previous read
  // are gone afterwards, so a failed read leaves no stale page behind.
  EXPECT_EQ(mgr_->GetChangePage(list, 0, 2, nullptr, 0, -1, nullptr),
            static_cast<HRESULT>(0x80070057u));
  EXPECT_TRUE(list->IsEmpty());
  mgr_->ReleaseChangeList(list);
}

// Two writers on separate instances must neither lose a change nor share or skip a revision
// number.
TEST_P(ChangeFeedTest, ConcurrentInstancesShareTheStoreWithoutGaps) {
  // Each instance has its own catalog connection, as separate processes do.
  constexpr int kPerWriter = 40;
  MgrPtr a = SignedIn();
  MgrPtr b = SignedIn();
  auto writer = [&](ICloudMgr *mgr, const std::wstring &prefix) {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::wstring path = prefix + std::to_wstring(i);
      EXPECT_EQ(CreateFolder(*mgr, path.c_str(), {{L"i", std::to_wstring(i)}}),
                S_OK);
    }
  };
  std::thread ta(writer, a.get(), L"/a/");
  std::thread tb(writer, b.get(), L"/b/");
  ta.join();
  tb.join();
  int pages = 0, latest = 0;
  ASSERT_EQ(a->GetChangePageCount(&pages, &latest, 1000, 0, -1, nullptr), S_OK);
  // Each writer's first folder also creates its missing parent, /a or /b, which takes a revision
  // of its own: 2 * 40 + 2 = 82.
  EXPECT_EQ(latest, 2 * kPerWriter + 2);  // plus the two parents
  // Read through the other instance than the count, so both must see the same feed.
  const auto all = ChangePage(*b, 1, 1000, 0);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(latest));
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].revision, static_cast<int>(i) + 1);
  }
}

// Sets up four presets: p1 and p2 published in category 3, p3 in category 5, and p4 with an empty
// hx group, which doesn't publish it. The thumbnailList group gives p1's before.jpg the name
// p1-before, under which it can be downloaded, and does so before the file is uploaded.
class ContentServiceTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mgr_ = SignedIn();
    preset_ = Pattern(4000, 1);
    thumb_ = Pattern(300, 2);
    WriteFile(local_ / "p.xmp", preset_);
    WriteFile(local_ / "t.jpg", thumb_);
    ASSERT_EQ(
        CreateFolder(
            *mgr_, L"/presets/p1", {{L"name", L"folder"}},
            {{L"hx", {{L"category", L"3"}, {L"title", L"One"}, {L"AP", L"x"}}},
             {L"thumbnailList", {{L"/presets/p1/before.jpg", L"p1-before"}}}}),
        S_OK);
    RecordingSink sink;
    ASSERT_EQ(Upload(*mgr_, sink,
                     {{L"/presets/p1/p1.xmp", LocalW("p.xmp")},
                      {L"/presets/p1/before.jpg", LocalW("t.jpg")}})
                  .first,
              S_OK);
    ASSERT_EQ(CreateFolder(*mgr_, L"/presets/p2", {},
                           {{L"hx", {{L"category", L"3"}, {L"name", L"Two"}}}}),
              S_OK);
    ASSERT_EQ(CreateFolder(*mgr_, L"/presets/p3", {},
                           {{L"hx", {{L"category", L"5"}}}}),
              S_OK);
    ASSERT_EQ(CreateFolder(*mgr_, L"/presets/p4", {}, {{L"hx", {}}}), S_OK);
    RecordingSink unpublished;
    ASSERT_EQ(
        Upload(*mgr_, unpublished, {{L"/presets/p4/p.xmp", LocalW("p.xmp")}})
            .first,
        S_OK);
  }

  MgrPtr mgr_;
  std::string preset_, thumb_;
};

// A publication's metadata is its hx group, and its size is the sum of the files below the folder:
// 4000 + 300 = 4300 for p1.
TEST_P(ContentServiceTest, PublishedPresetsArePagedByCategory) {
  int pages = -1;
  LONG latest = -1;
  int server = -1;
  ASSERT_EQ(mgr_->GetChangePageCountHX(&pages, 3, &latest, 1, 0, &server),
            S_OK);
  EXPECT_EQ(pages, 2);
  const auto first = PublicationPage(*mgr_, 3, 1, 1, 0);
  const auto second = PublicationPage(*mgr_, 3, 2, 1, 0);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].text, L"/presets/p1");
  EXPECT_EQ(first[0].meta,
            (Pairs{{L"category", L"3"}, {L"title", L"One"}, {L"AP", L"x"}}));
  EXPECT_EQ(first[0].kind, 1);
  EXPECT_EQ(first[0].folder, 1);
  EXPECT_EQ(first[0].size, 4300);
  EXPECT_EQ(second[0].text, L"/presets/p2");
  EXPECT_GT(second[0].revision, first[0].revision);
  // The latest value belongs to the category: p3 was published after p2 but in category 5, and
  // doesn't move it.
  EXPECT_EQ(latest, second[0].revision);

  // After a timestamp, by category, with the filters.
  const auto later = PublicationPage(*mgr_, 3, 1, 10, first[0].revision);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].text, L"/presets/p2");
  mgr_->GetChangePageCountHX(&pages, 3, &latest, 10, first[0].revision,
                             nullptr);
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(PublicationPage(*mgr_, 3, 1, 10, 0, L"x").size(), 1u);
  // The name filter looks at the hx pairs. p1 has a name only in its ordinary metadata, so p2
  // comes first.
  EXPECT_EQ(PublicationPage(*mgr_, 3, 1, 10, 0, nullptr, true)[0].text,
            L"/presets/p2");
  EXPECT_EQ(PublicationPage(*mgr_, 5, 1, 10, 0).size(), 1u);
  EXPECT_TRUE(PublicationPage(*mgr_, 0, 1, 10, 0).empty());
}

// Publishing a folder again gives it a newer revision and kind 2, so a reader that is already up
// to date sees it.
TEST_P(ContentServiceTest, RepublishingAndDeletingUpdateThePublication) {
  LONG latest = 0;
  int pages = 0;
  mgr_->GetChangePageCountHX(&pages, 3, &latest, 10, 0, nullptr);
  ASSERT_EQ(CreateFolder(*mgr_, L"/presets/p1", {},
                         {{L"hx", {{L"category", L"3"}, {L"title", L"New"}}}}),
            S_OK);
  const auto again = PublicationPage(*mgr_, 3, 1, 10, latest);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].kind, 2);
  // The new hx group replaces the old one as a whole: AP is gone, unlike in a metadata update,
  // which merges.
  EXPECT_EQ(again[0].meta, (Pairs{{L"category", L"3"}, {L"title", L"New"}}));

  ASSERT_EQ(mgr_->DeleteCloudItem(L"/presets/p1", nullptr), S_OK);
  // p2 is still published in category 3, which makes the one page.
  mgr_->GetChangePageCountHX(&pages, 3, &latest, 10, 0, nullptr);
  EXPECT_EQ(pages, 1);
}

std::vector<std::wstring> Paths(const std::vector<FeedEntry> &page) {
  std::vector<std::wstring> paths;
  for (const auto &e : page) paths.push_back(e.text);
  return paths;
}

// The counterpart of the storage feed's any-order test, in a category SetUp doesn't use. Items 1,
// 3 and 5 carry AP "y", so the filtered run pages over three of the five.
TEST_P(ContentServiceTest, PublicationPagesAreTheSameInAnyOrder) {
  const std::vector<std::wstring> all = {L"/q/1", L"/q/2", L"/q/3", L"/q/4",
                                         L"/q/5"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    Pairs hx = {{L"category", L"9"}};
    if (i % 2 == 0) hx.push_back({L"AP", L"y"});
    ASSERT_EQ(CreateFolder(*mgr_, all[i].c_str(), {}, {{L"hx", hx}}), S_OK);
  }
  const std::vector<std::wstring> withAp = {all[0], all[2], all[4]};
  // The cast gives both list elements the same type; a bare nullptr would keep the loop's type
  // from being deduced.
  for (const auto *ap : {static_cast<const wchar_t *>(nullptr), L"y"}) {
    const auto &passing = ap ? withAp : all;
    for (const int size : {1, 2, 3}) {
      const int last = static_cast<int>(passing.size()) / size + 2;
      std::vector<int> forward;
      for (int idx = 1; idx <= last; ++idx) forward.push_back(idx);
      const std::vector<int> backward(forward.rbegin(), forward.rend());
      for (const auto &order :
           {backward, forward, std::vector<int>{3, 1, 4, 2}}) {
        for (const int idx : order) {
          SCOPED_TRACE(testing::Message() << "page " << idx << " of " << size
                                          << (ap ? " with AP" : ""));
          std::vector<std::wstring> want;
          for (std::size_t i = static_cast<std::size_t>((idx - 1) * size);
               i < passing.size() && i < static_cast<std::size_t>(idx * size);
               ++i) {
            want.push_back(passing[i]);
          }
          EXPECT_EQ(Paths(PublicationPage(*mgr_, 9, idx, size, 0, ap)), want);
        }
      }
    }
  }
}

// Page 1 has to be read before the republication, as it marks where page 2 goes on. Afterwards the
// order is /r/2, /r/3, /r/4, /r/5, /r/1, where places 3 and 4 would be /r/4 and /r/5.
TEST_P(ContentServiceTest, AReaderGoingOnPageByPageMissesNoPublication) {
  for (const auto *path : {L"/r/1", L"/r/2", L"/r/3", L"/r/4", L"/r/5"}) {
    ASSERT_EQ(CreateFolder(*mgr_, path, {}, {{L"hx", {{L"category", L"8"}}}}),
              S_OK);
  }
  EXPECT_EQ(Paths(PublicationPage(*mgr_, 8, 1, 2, 0)),
            (std::vector<std::wstring>{L"/r/1", L"/r/2"}));
  // Republished, /r/1 goes to the end: the next pages go on after /r/2
  // (counting places again would skip /r/3).
  ASSERT_EQ(
      CreateFolder(*mgr_, L"/r/1", {},
                   {{L"hx", {{L"category", L"8"}, {L"title", L"again"}}}}),
      S_OK);
  EXPECT_EQ(Paths(PublicationPage(*mgr_, 8, 2, 2, 0)),
            (std::vector<std::wstring>{L"/r/3", L"/r/4"}));
  const auto third = PublicationPage(*mgr_, 8, 3, 2, 0);
  EXPECT_EQ(Paths(third), (std::vector<std::wstring>{L"/r/5", L"/r/1"}));
  ASSERT_EQ(third.size(), 2u);
  // /r/1 shows up a second time to this reader, now marked as an update.
  EXPECT_EQ(third[1].kind, 2);
}

// Published files can be fetched by path or by their thumbnailList name, and the size the caller
// states must match the stored one. A wrong size or an unpublished folder fails and leaves no
// local file.
TEST_P(ContentServiceTest, PublishedFilesDownloadWithTheirSize) {
  RecordingSink byPath;
  ASSERT_EQ(Download(*mgr_, byPath, {{L"/presets/p1/p1.xmp", LocalW("a")}},
                     true, 4000)
                .first,
            S_OK);
  EXPECT_EQ(ReadFile(local_ / "a"), preset_);

  RecordingSink byName;
  ASSERT_EQ(
      Download(*mgr_, byName, {{L"p1-before", LocalW("b")}}, true, 300).first,
      S_OK);
  EXPECT_EQ(ReadFile(local_ / "b"), thumb_);

  RecordingSink wrongSize;
  EXPECT_EQ(Download(*mgr_, wrongSize, {{L"/presets/p1/p1.xmp", LocalW("c")}},
                     true, 3999)
                .first,
            kReadServer);
  RecordingSink notPublished;
  EXPECT_EQ(Download(*mgr_, notPublished, {{L"/presets/p4/p.xmp", LocalW("d")}},
                     true, 4000)
                .first,
            kNotFound);
  EXPECT_FALSE(fs::exists(local_ / "c"));
  EXPECT_FALSE(fs::exists(local_ / "d"));

  // The content service needs its own sign-in.
  MgrPtr storageOnly = NewMgr();
  // Authorize alone signs in to storage only, so the published download is refused before the sink
  // gets a single call.
  Init(*storageOnly);
  int code = -1;
  ASSERT_EQ(storageOnly->Authorize(kAccessTokenW, &code), S_OK);
  RecordingSink refused;
  EXPECT_EQ(
      Download(*storageOnly, refused, {{L"p1-before", LocalW("e")}}, true, 300)
          .first,
      kNotSignedIn);
  EXPECT_EQ(refused.calls(), 0);
}

STORE_TEST_SUITE(StorageFeedTest);
STORE_TEST_SUITE(ChangeFeedTest);
STORE_TEST_SUITE(ContentServiceTest);

}  // namespace
}  // namespace storetest
