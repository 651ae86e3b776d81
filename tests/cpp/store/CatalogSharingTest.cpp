// One store used by several processes at once. The helper processes are
// forked before this process opens the catalog (a forked child must not
// inherit SQLite's per-process lock bookkeeping of an open database), and
// each runs one step when told to.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "StoreTestSupport.h"
#include "cloudmgr/local/Store.h"

namespace storetest {
namespace {

// A fresh local store: this suite looks below the backend interface.
class CatalogSharingTest : public StoreTest {
 protected:
  fs::path root() const { return dir_ / "store"; }
};

// A forked process that runs `step` once Go() is called and exits with its
// result (0 for success, 100 when it threw).
class Helper {
 public:
  explicit Helper(std::function<int()> step) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      char go = 0;
      int code = 101;
      if (::read(fds[0], &go, 1) == 1) {
        try {
          code = step();
        } catch (...) {
          code = 100;
        }
      }
      ::_exit(code);
    }
    ::close(fds[0]);
    go_ = fds[1];
  }

  ~Helper() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0 && !waited_) ::waitpid(pid_, nullptr, 0);
  }

  Helper(const Helper &) = delete;
  Helper &operator=(const Helper &) = delete;

  bool started() const { return pid_ > 0 && go_ >= 0; }

  // Runs the step and returns the helper's exit status (-1 if it died).
  int Run() {
    const char go = 1;
    if (::write(go_, &go, 1) != 1) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool waited_ = false;
};

cloudmgr::FolderRequest Folder(const std::string &path) {
  cloudmgr::FolderRequest request;
  request.path = path;
  return request;
}

// A process holding two connections (as with a transfer running next to
// its instance) keeps the catalog locked against the others: another
// process's last connection must not take the catalog over when it closes,
// so what this process writes afterwards still reaches every process.
TEST_P(CatalogSharingTest, WritesOfAProcessWithTwoConnectionsStayShared) {
  const cloudmgr::StoreLayout layout(root().string());
  Helper writer([&] {
    auto store = cloudmgr::Store::Open(layout, 10000);
    store->CreateFolders({Folder("/from-helper")});
    return 0;
  });
  Helper reader([&] {
    auto store = cloudmgr::Store::Open(layout, 10000);
    if (!store->FindItem("/from-helper")) return 1;
    if (!store->FindItem("/after-helper")) return 2;
    return 0;
  });
  ASSERT_TRUE(writer.started());
  ASSERT_TRUE(reader.started());

  auto first = cloudmgr::Store::Open(layout, 10000);
  first->CreateFolders({Folder("/before-helper")});
  auto second = cloudmgr::Store::Open(layout, 10000);
  ASSERT_TRUE(second->FindItem("/before-helper"));

  ASSERT_EQ(writer.Run(), 0);
  EXPECT_TRUE(second->FindItem("/from-helper"));
  EXPECT_NO_THROW(first->CreateFolders({Folder("/after-helper")}));
  EXPECT_EQ(reader.Run(), 0);
  EXPECT_TRUE(second->FindItem("/after-helper"));
}

INSTANTIATE_TEST_SUITE_P(Local, CatalogSharingTest, ::testing::Values("local"),
                         [](const auto &info) { return info.param; });

}  // namespace
}  // namespace storetest
