// The directory content store on a directory a group shares (a file
// server's mount): what it writes is its group's to read and nobody else's,
// and a directory that would give the content away, or not to the group, is
// refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "NoHook.h"
#include "cloudmgr/backend/Catalog.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/local/DirectoryContent.h"
#include "cloudmgr/local/StoreDir.h"
#include "cloudmgr/registry/Registry.h"

namespace storetest {
namespace {

namespace fs = std::filesystem;
using cloudmgr::CloudError;
using cloudmgr::DirSharing;

class FixedKey final : public cloudmgr::PendingUpload {
 public:
  explicit FixedKey(std::string key) : key_(std::move(key)) {}
  const std::string &Key() const override { return key_; }

 private:
  const std::string key_;
};

class SharedContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cloudmgr-shared-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    mount_ = dir_ / "mount";
    fs::create_directory(mount_);
    ::chmod(mount_.c_str(), 02770);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  mode_t ModeOf(const fs::path &path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // A local file holding `text`, open for reading.
  cloudmgr::UniqueFd Local(const std::string &text) const {
    const fs::path path = dir_ / "local";
    cloudmgr::UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(::write(fd.get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
  }

  fs::path dir_;
  fs::path mount_;
};

// Whatever this process's umask, the group reads the content and the
// folders it lies in, writes the folders, and others get nothing.
TEST_F(SharedContentTest, ContentIsTheGroupsToReadAndNobodyElses) {
  const mode_t old = ::umask(077);
  auto dir = std::make_shared<const cloudmgr::StoreDir>(mount_.string(),
                                                        DirSharing::kGroup);
  auto store = cloudmgr::DirectoryContentStore(dir);
  const std::string key(32, 'a');
  FixedKey upload(key);
  NoHook hook;
  auto staged = store->Put(upload, Local("hello").get(), hook, false);
  staged->Keep();
  ::umask(old);
  EXPECT_EQ(staged->stat().size, 5);
  EXPECT_EQ(ModeOf(mount_ / "content" / "aa" / key), 0640u);
  EXPECT_EQ(ModeOf(mount_ / "content" / "aa"), 03770u);
  EXPECT_EQ(ModeOf(mount_ / "content"), 03770u);
  EXPECT_EQ(ModeOf(mount_ / "tmp"), 03770u);
}

// The local store's own directory stays this user's alone.
TEST_F(SharedContentTest, APrivateStoreKeepsItsFilesToItsUser) {
  ::chmod(mount_.c_str(), 0700);
  auto dir = std::make_shared<const cloudmgr::StoreDir>(mount_.string());
  auto store = cloudmgr::DirectoryContentStore(dir);
  const std::string key(32, 'b');
  FixedKey upload(key);
  NoHook hook;
  store->Put(upload, Local("x").get(), hook, false)->Keep();
  EXPECT_EQ(ModeOf(mount_ / "content" / "bb" / key), 0600u);
  EXPECT_EQ(ModeOf(mount_ / "content" / "bb"), 0700u);
}

TEST_F(SharedContentTest,
       ADirectoryThatWouldNotKeepTheContentToItsGroupIsRefused) {
  struct Case {
    mode_t mode;
    HRESULT hr;
    const char *says;
  };
  const Case cases[] = {
      {02777, static_cast<HRESULT>(0x80070005), "may be changed by anyone"},
      {0770, static_cast<HRESULT>(0x80040307), "is not setgid"},
  };
  for (const Case &c : cases) {
    ::chmod(mount_.c_str(), c.mode);
    try {
      cloudmgr::StoreDir dir(mount_.string(), DirSharing::kGroup);
      ADD_FAILURE() << "opened with mode " << std::oct << c.mode;
    } catch (const CloudError &e) {
      EXPECT_EQ(e.hr(), c.hr) << std::oct << c.mode;
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
          << e.what();
    }
  }
}

// A directory belongs to the first store whose desktop signs in with it;
// another store is refused, and a record that is no store id is an error.
TEST_F(SharedContentTest, ADirectoryBelongsToOneStore) {
  const cloudmgr::StoreDir dir(mount_.string(), DirSharing::kGroup);
  EXPECT_EQ(cloudmgr::ContentDirStore(dir), std::nullopt);
  cloudmgr::ClaimContentDir(dir, 7);
  cloudmgr::ClaimContentDir(dir, 7);  // its own again
  EXPECT_EQ(cloudmgr::ContentDirStore(dir), 7);
  EXPECT_EQ(ModeOf(mount_ / "store-id"), 0640u);
  try {
    cloudmgr::ClaimContentDir(dir, 8);
    ADD_FAILURE() << "another store claimed the directory";
  } catch (const CloudError &e) {
    EXPECT_EQ(e.hr(), static_cast<HRESULT>(0x80040307));
    EXPECT_NE(std::string(e.what()).find("belongs to store 7, not to store 8"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(cloudmgr::ContentDirStore(dir), 7);
  for (const char *record : {"", "7", "x\n", "-1\n"}) {
    ::unlink((mount_ / "store-id").c_str());
    {
      cloudmgr::UniqueFd fd(::open((mount_ / "store-id").c_str(),
                                   O_WRONLY | O_CREAT | O_CLOEXEC, 0640));
      ASSERT_TRUE(fd.valid());
      ASSERT_TRUE(cloudmgr::WriteAll(fd.get(), record, std::strlen(record)));
    }
    EXPECT_THROW(cloudmgr::ClaimContentDir(dir, 7), CloudError) << record;
  }
}

// Names come from content ids only: a key that is none never becomes a path.
TEST_F(SharedContentTest, AKeyThatIsNoContentIdIsRefused) {
  auto dir = std::make_shared<const cloudmgr::StoreDir>(mount_.string(),
                                                        DirSharing::kGroup);
  auto store = cloudmgr::DirectoryContentStore(dir);
  NoHook hook;
  for (const char *key :
       {"../../etc/passwd", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
        "aa/bbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}) {
    FixedKey upload(key);
    EXPECT_THROW(store->Put(upload, Local("x").get(), hook, false), CloudError)
        << key;
    EXPECT_THROW(store->Get({key, 1, std::string(32, '0'), {}}, Local("").get(),
                            0, hook),
                 CloudError)
        << key;
  }
  EXPECT_FALSE(fs::exists(mount_ / "content" / ".." / ".." / "etc"));
}

// The shared backend refuses a content directory it cannot use before it
// asks the catalog anything.
TEST_F(SharedContentTest, TheSharedBackendNeedsAUsableContentDirectory) {
  cloudmgr::RemoteSettings settings;
  settings.catalog = "host=127.0.0.1 port=1 dbname=cloud user=nobody";
  const fs::path plain = dir_ / "plain";
  fs::create_directory(plain);
  ::chmod(plain.c_str(), 0770);
  struct Case {
    std::string dir;
    const char *says;
  };
  const Case cases[] = {
      {"", "CLOUDMGR_CONTENT_DIR is not set"},
      {(dir_ / "missing").string(), "CLOUDMGR_CONTENT_DIR names no directory"},
      {plain.string(), "is not setgid"},
  };
  for (const Case &c : cases) {
    try {
      cloudmgr::SharedBackendProvider(settings, c.dir)->Open();
      ADD_FAILURE() << "opened " << c.dir;
    } catch (const CloudError &e) {
      EXPECT_EQ(e.hr(), static_cast<HRESULT>(0x80040307)) << c.dir;
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace storetest
