// One store used by several processes at once. The helper processes are
// forked before this process opens the catalog (a forked child must not
// inherit SQLite's per-process lock bookkeeping of an open database), and
// each runs one step when told to.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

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

// Eight processes commit small changes as fast as they can, half of them
// folder updates and half small uploads, each with a timeout of 2 s: none
// fails for waiting on the others, so none waited past 2 s for its turn.
// PCM_WRITERS_SECONDS sets how long they run (5 s by default).
TEST_P(CatalogSharingTest, BusyWritersAllGetTheirTurn) {
  const char *env = std::getenv("PCM_WRITERS_SECONDS");
  const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 5;
  constexpr int kWriters = 8;
  const auto report = [&](int i) {
    return dir_ / ("writer-" + std::to_string(i));
  };
  std::vector<std::unique_ptr<Helper>> helpers;
  for (int i = 0; i < kWriters; ++i) {
    helpers.push_back(std::make_unique<Helper>([this, i, seconds, report] {
      MgrPtr mgr = NewMgr();
      Init(*mgr);
      int code = -1;
      if (mgr->Authorize(kAccessTokenW, &code) != S_OK) return 90;
      mgr->SetTimeout(2000);
      const std::wstring name = std::to_wstring(i);
      const std::string local = "f" + std::to_string(i);
      using Clock = std::chrono::steady_clock;
      const auto end = Clock::now() + std::chrono::seconds(seconds);
      long ops = 0;
      long failures = 0;
      HRESULT firstFailure = S_OK;
      Clock::duration worst{};
      while (Clock::now() < end) {
        const auto start = Clock::now();
        HRESULT hr;
        if (i % 2 == 0) {
          hr = CreateFolder(*mgr, (L"/w/" + name).c_str(),
                            {{L"n", std::to_wstring(ops)}});
        } else {
          WriteFile(local_ / local, Pattern(4096, static_cast<unsigned>(ops)));
          RecordingSink sink;
          hr = Upload(*mgr, sink, {{L"/u/" + name, LocalW(local)}}).first;
        }
        worst = std::max(worst, Clock::now() - start);
        ++ops;
        if (FAILED(hr)) {
          if (failures++ == 0) firstFailure = hr;
        }
      }
      std::ofstream(report(i))
          << ops << " " << failures << " " << std::hex << firstFailure
          << std::dec << " "
          << std::chrono::duration_cast<std::chrono::milliseconds>(worst)
                 .count();
      return failures == 0 ? 0 : 1;
    }));
    ASSERT_TRUE(helpers.back()->started());
  }
  std::vector<std::thread> runs;
  std::vector<int> results(kWriters, -1);
  for (int i = 0; i < kWriters; ++i) {
    runs.emplace_back([&, i] { results[i] = helpers[i]->Run(); });
  }
  for (auto &run : runs) run.join();
  for (int i = 0; i < kWriters; ++i) {
    long ops = 0, failures = 0, worstMs = 0;
    std::string first;
    std::ifstream(report(i)) >> ops >> failures >> first >> worstMs;
    SCOPED_TRACE("writer " + std::to_string(i));
    EXPECT_EQ(results[i], 0)
        << failures << " of " << ops << " failed, the first with 0x" << first;
    EXPECT_GT(ops, 0);
    std::cout << "writer " << i << ": " << ops << " operations, worst "
              << worstMs << " ms\n";
  }
}

// A writer that waits past the timeout gives up with 6 and leaves the queue
// (the next write goes through at once when the holder is done); the
// commit of an upload whose content is in waits as long as it takes.
TEST_P(CatalogSharingTest, OnlyATransferCommitWaitsPastTheTimeout) {
  MgrPtr mgr = SignedIn();
  ASSERT_EQ(mgr->SetTimeout(300), S_OK);
  auto holder =
      cloudmgr::Store::Open(cloudmgr::StoreLayout(root().string()), 10000);
  std::promise<void> held;
  std::thread hold([&] {
    holder->WithWriteLock([&] {
      held.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
  });
  held.get_future().wait();
  EXPECT_EQ(CreateFolder(*mgr, L"/late", {}), kServerFailed);
  WriteFile(local_ / "f", "committed after the wait");
  RecordingSink up;
  EXPECT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, S_OK);
  hold.join();
  EXPECT_EQ(CreateFolder(*mgr, L"/after", {}), S_OK);
  bool exists = true;
  EXPECT_EQ(mgr->QueryCloudFolderExist(L"/late", &exists, nullptr), S_OK);
  EXPECT_FALSE(exists);
}

INSTANTIATE_TEST_SUITE_P(Local, CatalogSharingTest, ::testing::Values("local"),
                         [](const auto &info) { return info.param; });

}  // namespace
}  // namespace storetest
