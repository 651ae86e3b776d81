// The order the composed backend owns, seen from a catalog and a content
// store that record what they are asked: the bytes before the commit, and
// on any failure the bytes removed before the key is given up.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "NoHook.h"
#include "cloudmgr/backend/ComposedBackend.h"

namespace storetest {
namespace {

using cloudmgr::Fault;
using Log = std::vector<std::string>;

// Writes begin, commit and release to the log it shares with RecordingContent, so one list shows
// the order across both stores. The log is held by reference and must outlive the catalog and its
// uploads. The overrides that return empty values or do nothing are there only to make the class
// concrete.
class RecordingCatalog final : public cloudmgr::Catalog {
 public:
  explicit RecordingCatalog(Log &log) : log_(log) {}

  class Upload final : public cloudmgr::PendingUpload {
   public:
    Upload(Log &log, std::string key) : log_(log), key_(std::move(key)) {}
    // Logged from the destructor, so the entry's place in the log is the moment the backend lets
    // go of the upload.
    ~Upload() override { log_.push_back("release " + key_); }
    const std::string &Key() const override { return key_; }

   private:
    Log &log_;
    const std::string key_;
  };

  std::unique_ptr<cloudmgr::PendingUpload> BeginUpload(
      const cloudmgr::FileTarget &target, std::int64_t) override {
    // Keys run on for the life of the catalog and are not reused after a failure: k1, k2, then k3
    // for the third upload.
    const std::string key = "k" + std::to_string(++keys_);
    log_.push_back("begin " + target.path + " " + key);
    return std::make_unique<Upload>(log_, key);
  }
  void CommitUpload(const cloudmgr::UploadCommit &commit) override {
    // Logged before the failure is raised, so a refused commit still shows in the log; items is
    // left unchanged by it.
    log_.push_back("commit " + commit.upload->Key());
    if (failCommit) cloudmgr::Fail(Fault::kQuota, "past the quota");
    items[commit.target.path] = commit.upload->Key();
  }
  cloudmgr::ContentSource ReadSource(const cloudmgr::ItemInfo &f) override {
    return {f.contentKey, f.size, f.md5, {}};
  }
  std::optional<cloudmgr::ItemInfo> FindItem(const std::string &p) override {
    const auto it = items.find(p);
    if (it == items.end()) return std::nullopt;
    // Only the path and the key are filled in. A path stored with an empty key is still found,
    // which differs from a path that is not there.
    cloudmgr::ItemInfo info;
    info.path = p;
    info.contentKey = it->second;
    return info;
  }
  cloudmgr::ContentReach Reach() const override { return reach; }

  void SignIn(std::string_view) override {}
  void SignInContent(std::string_view) override {}
  void SetBusyTimeout(int) override {}
  cloudmgr::Account GetAccount() override { return {}; }
  std::optional<std::string> Link(int) override { return std::nullopt; }
  void CreateFolders(const std::vector<cloudmgr::FolderRequest> &) override {}
  void UpdateFolders(const std::vector<cloudmgr::FolderRequest> &,
                     bool) override {}
  void DeleteItem(const std::string &) override {}
  void CopyFolder(const std::string &, const std::string &) override {}
  void MoveItem(const std::string &, const std::string &) override {}
  std::int64_t FolderSize(const std::string &) override { return 0; }
  cloudmgr::FeedCount CountChanges(std::int64_t) override { return {}; }
  std::vector<cloudmgr::ChangeRecord> ChangePage(
      std::int64_t, std::int64_t, std::int64_t,
      const cloudmgr::ChangeFilter &) override {
    return {};
  }
  cloudmgr::FeedCount CountPublications(int, std::int64_t) override {
    return {};
  }
  std::vector<cloudmgr::Publication> PublicationPage(
      int, std::int64_t, std::int64_t, std::int64_t,
      const cloudmgr::ChangeFilter &) override {
    return {};
  }
  std::optional<cloudmgr::ItemInfo> FindPublishedFile(
      const std::string &) override {
    return std::nullopt;
  }
  void CheckUploadFits(
      const std::vector<std::pair<std::string, std::int64_t>> &) override {}
  bool HoldsContent(const std::string &) override { return false; }

  bool failCommit = false;
  cloudmgr::ContentReach reach = cloudmgr::ContentReach::kDirectory;
  std::map<std::string, std::string> items;  // path: content key

 private:
  Log &log_;
  int keys_ = 0;
};

// Holds no bytes: it logs what it is asked and answers with a fixed size and digest. The one key
// it can read is the one in present.
class RecordingContent final : public cloudmgr::ContentStore {
 public:
  explicit RecordingContent(Log &log) : log_(log) {}

  class Staged final : public cloudmgr::StagedContent {
   public:
    Staged(Log &log, std::string key)
        : StagedContent({3, "md5"}), log_(log), key_(std::move(key)) {}
    // Content dropped without Keep counts as removed. This is how the tests see whether a failed
    // commit had its bytes taken away, and when.
    ~Staged() override {
      if (!kept_) log_.push_back("remove " + key_);
    }
    void Keep() noexcept override { kept_ = true; }

   private:
    Log &log_;
    const std::string key_;
    bool kept_ = false;
  };

  cloudmgr::ContentReach Reach() const override {
    return cloudmgr::ContentReach::kDirectory;
  }
  std::unique_ptr<cloudmgr::StagedContent> Put(cloudmgr::PendingUpload &upload,
                                               int, cloudmgr::ContentHook &,
                                               bool deferFlush) override {
    // The entry tells a deferred write ("stage") from one to be flushed at once ("put"). It comes
    // before the failure, so a failed put is logged, but no Staged is made and no "remove" can
    // follow.
    log_.push_back(std::string(deferFlush ? "stage " : "put ") + upload.Key());
    if (failPut) cloudmgr::Fail(Fault::kStoreWrite, "no room");
    return std::make_unique<Staged>(log_, upload.Key());
  }
  void Flush(const std::vector<cloudmgr::StagedContent *> &s) override {
    log_.push_back("flush " + std::to_string(s.size()));
  }
  std::size_t GroupRoom() const override { return room; }
  cloudmgr::ContentStat Get(const cloudmgr::ContentSource &source, int,
                            std::int64_t, cloudmgr::ContentHook &) override {
    log_.push_back("get " + source.key);
    // The comparison is exact, so a read under a replaced key fails as missing, even when the
    // newer content is there.
    if (source.key != present) {
      cloudmgr::Fail(Fault::kContentMissing, "nothing under " + source.key);
    }
    return {3, "md5"};
  }
  void Delete(const std::string &) override {}
  void List(const std::function<void(const std::string &)> &) override {}

  bool failPut = false;
  std::size_t room = 1;
  std::string present;

 private:
  Log &log_;
};

// The log is declared first because both stores are built with a reference to it; members are
// destroyed in reverse order, so it also goes last.
struct Composed {
  Log log;
  std::shared_ptr<RecordingCatalog> catalog =
      std::make_shared<RecordingCatalog>(log);
  std::shared_ptr<RecordingContent> content =
      std::make_shared<RecordingContent>(log);
  // Each call composes a new backend over the same two stores, so flags set on them before or
  // after the call take effect.
  std::shared_ptr<cloudmgr::Backend> backend() {
    return cloudmgr::ComposeBackend(catalog, content);
  }
};

// Each block starts with a fresh Composed, so its log is empty and its first key is k1. The
// recording content ignores the descriptor argument, which is why -1 will do.
TEST(ComposedBackendTest,
     AnUploadPutsTheBytesBeforeTheCommitAndTidiesUpAFailure) {
  NoHook hook;
  {
    Composed c;
    c.backend()->Put(-1, {"/a", std::nullopt, {}}, hook);
    EXPECT_EQ(c.log, (Log{"begin /a k1", "put k1", "commit k1", "release k1"}));
  }
  {
    Composed c;
    c.catalog->failCommit = true;
    try {
      c.backend()->Put(-1, {"/a", std::nullopt, {}}, hook);
      ADD_FAILURE() << "a refused commit succeeded";
    } catch (const cloudmgr::CloudError &e) {
      // The quota fault raised by the catalog must reach the caller as a server write error that
      // carries the insufficient storage code.
      EXPECT_EQ(e.hr(), cloudmgr::kWriteServer);
      EXPECT_EQ(e.server(), cloudmgr::kServerInsufficientStorage);
    }
    // The staged content must be destroyed before the upload that owns its key: "remove k1" comes
    // first, then "release k1".
    EXPECT_EQ(c.log, (Log{"begin /a k1", "put k1", "commit k1", "remove k1",
                          "release k1"}));
  }
  {
    Composed c;
    c.content->failPut = true;
    EXPECT_THROW(c.backend()->Put(-1, {"/a", std::nullopt, {}}, hook),
                 cloudmgr::CloudError);
    // The put failed before it returned any staged content, so there is nothing to remove and the
    // commit is never asked for; only the key is released.
    EXPECT_EQ(c.log, (Log{"begin /a k1", "put k1", "release k1"}));
  }
}

TEST(ComposedBackendTest, AGroupFlushesOnceThenCommitsAndDropsWhatFailed) {
  NoHook hook;
  Composed c;
  c.content->room = 8;
  const auto backend = c.backend();
  auto group = backend->BeginUploads();
  EXPECT_EQ(group->Room(), 8u);
  group->Add(-1, {"/a", std::nullopt, {}}, hook);
  group->Add(-1, {"/b", std::nullopt, {}}, hook);
  c.catalog->failCommit = false;
  std::optional<cloudmgr::CloudError> failure;
  EXPECT_EQ(group->Commit(failure), 2u);
  EXPECT_FALSE(failure);
  // Both files are staged before the single flush, and no commit comes ahead of it. The releases
  // run from the last upload to the first, and the exact comparison holds the backend to that
  // order too.
  EXPECT_EQ(c.log, (Log{"begin /a k1", "stage k1", "begin /b k2", "stage k2",
                        "flush 2", "commit k1", "commit k2", "release k2",
                        "release k1"}));
  c.log.clear();
  // The same group is used again after its commit, so it must have let go of /a and /b: the flush
  // below counts 1, not 3.
  group->Add(-1, {"/c", std::nullopt, {}}, hook);
  c.catalog->failCommit = true;
  // A group hands its failure back through the argument and returns how many files were committed,
  // here none, where a single Put throws.
  EXPECT_EQ(group->Commit(failure), 0u);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->server(), cloudmgr::kServerInsufficientStorage);
  EXPECT_EQ(c.log, (Log{"begin /c k3", "stage k3", "flush 1", "commit k3",
                        "remove k3", "release k3"}));
}

TEST(ComposedBackendTest, ADownloadOfContentReplacedMeanwhileReadsTheNewerOne) {
  NoHook hook;
  // The item as the caller saw it earlier, still naming the key "old". In the first case the read
  // under "old" misses, the lookup of /f gives "new", and the read is made again under that key.
  cloudmgr::ItemInfo looked;
  looked.path = "/f";
  looked.contentKey = "old";
  struct Case {
    std::optional<std::string> now;  // the file's key when looked up again
    std::string present;             // the key the content store has
    HRESULT hr;                      // S_OK: the newer version read
  };
  const Case cases[] = {
      {std::string("new"), "new", S_OK},
      {std::nullopt, "new", cloudmgr::kNotFound},          // deleted meanwhile
      {std::string("old"), "new", cloudmgr::kReadServer},  // not replaced
      // A catalog that names no key for the file found again cannot tell
      // it was replaced: the missing content stands, nothing else is read.
      {std::string(""), "", cloudmgr::kReadServer},
  };
  for (const Case &k : cases) {
    Composed c;
    c.content->present = k.present;
    // Without an entry FindItem returns nothing, which stands for a file deleted since it was
    // looked up.
    if (k.now) c.catalog->items["/f"] = *k.now;
    try {
      const cloudmgr::ContentStat stat = c.backend()->Get(looked, -1, hook);
      // Reached only when Get did not throw, so a case that expects an error fails here.
      EXPECT_EQ(k.hr, S_OK);
      ASSERT_TRUE(stat.replacedBy);
      // RecordingContent never sets replacedBy, so the composed backend must have added it to tell
      // the caller which version was read.
      EXPECT_EQ(stat.replacedBy->contentKey, "new");
    } catch (const cloudmgr::CloudError &e) {
      EXPECT_EQ(e.hr(), k.hr) << e.what();
    }
  }
}

TEST(ComposedBackendTest, ACatalogThatSignsUrlsIsNotPairedWithADirectory) {
  Composed c;
  // Set before backend() is called, since the pairing is checked while composing; RecordingContent
  // reports kDirectory.
  c.catalog->reach = cloudmgr::ContentReach::kSignedUrls;
  try {
    c.backend();
    ADD_FAILURE() << "the pairing was accepted";
  } catch (const cloudmgr::CloudError &e) {
    EXPECT_EQ(e.hr(), cloudmgr::kFormatChanged);
  }
}

}  // namespace
}  // namespace storetest
