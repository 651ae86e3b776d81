// File-system faults at every flush, rename, write, read and in-kernel copy
// of an upload, a download, a tree change and a settings change: an
// operation hit by EIO or ENOSPC reports a failure, one hit by EINTR or a
// short count succeeds, and either way the store verifies clean and keeps
// all that was committed before.
#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "FaultInjection.h"
#include "StoreTestSupport.h"
#include "cloudmgr/common/Config.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/local/LocalAdmin.h"
#include "cloudmgr/local/Settings.h"

namespace storetest {
namespace {

const FaultCase kCases[] = {
    {"flush EIO", FaultOp::kFlush, FaultKind::kEio},
    {"flush ENOSPC", FaultOp::kFlush, FaultKind::kEnospc},
    {"flush EINTR", FaultOp::kFlush, FaultKind::kEintr},
    {"rename EIO", FaultOp::kRename, FaultKind::kEio},
    {"rename ENOSPC", FaultOp::kRename, FaultKind::kEnospc},
    {"rename EINTR", FaultOp::kRename, FaultKind::kEintr},
    {"write EIO", FaultOp::kWrite, FaultKind::kEio},
    {"write ENOSPC", FaultOp::kWrite, FaultKind::kEnospc},
    {"write EINTR", FaultOp::kWrite, FaultKind::kEintr},
    {"write short", FaultOp::kWrite, FaultKind::kShort},
    {"read EIO", FaultOp::kRead, FaultKind::kEio},
    {"read EINTR", FaultOp::kRead, FaultKind::kEintr},
    {"read short", FaultOp::kRead, FaultKind::kShort},
    {"copy EIO", FaultOp::kCopy, FaultKind::kEio},
    {"copy ENOSPC", FaultOp::kCopy, FaultKind::kEnospc},
    {"copy EINTR", FaultOp::kCopy, FaultKind::kEintr},
    {"copy short", FaultOp::kCopy, FaultKind::kShort},
};

constexpr std::size_t kFileBytes = 3u << 20;  // three copy chunks
constexpr int kMaxCalls = 64;                 // a guard against a runaway

bool Fails(FaultKind kind) {
  return kind == FaultKind::kEio || kind == FaultKind::kEnospc;
}

// Reads and writes are only made when the in-kernel copy is not there.
bool NoCopyRange(const FaultCase &c) {
  return c.op == FaultOp::kWrite || c.op == FaultOp::kRead;
}

class FileFaultTest : public StoreTest {
 protected:
  fs::path root() const { return dir_ / "store"; }

  // Commits `data` at `cloud` (with the real calls) and records it.
  void Commit(ICloudMgr &mgr, const std::wstring &cloud,
              const std::string &data) {
    WriteFile(local_ / "commit", data);
    RecordingSink sink;
    ASSERT_EQ(Upload(mgr, sink, {{cloud, LocalW("commit")}}).first, S_OK);
    committed_[cloud] = data;
  }

  // The outcome an operation hit (or not) by the case's fault must have.
  static void ExpectOutcome(const FaultCase &c, bool hit, HRESULT hr) {
    if (hit && Fails(c.kind)) {
      EXPECT_TRUE(FAILED(hr)) << "a failed call was reported as success";
    } else {
      EXPECT_EQ(hr, S_OK);
    }
  }

  std::int64_t CatalogContentCount() const {
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((root() / "catalog.db").c_str(), &db,
                              SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM blobs", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
  }

  // With the real calls: the store verifies clean, holds no upload in
  // progress and no content the catalog does not count, the local folder
  // no partial download, and every committed file reads back whole.
  void ExpectConsistent(ICloudMgr &mgr) {
    const cloudmgr::VerifyResult verified =
        cloudmgr::VerifyStore(cloudmgr::StoreLayout(root().string()));
    for (const auto &problem : verified.problems) {
      ADD_FAILURE() << cloudmgr::StoreProblemName(problem.kind) << " "
                    << problem.path << ": " << problem.detail;
    }
    EXPECT_EQ(PendingUploads(), 0u);
    EXPECT_EQ(static_cast<std::int64_t>(BlobCount()), CatalogContentCount());
    for (const auto &entry : fs::directory_iterator(local_)) {
      EXPECT_EQ(entry.path().filename().string().rfind(".cloudmgr-", 0),
                std::string::npos)
          << "a partial download was left: " << entry.path();
    }
    for (const auto &[cloud, data] : committed_) {
      RecordingSink sink;
      ASSERT_EQ(Download(mgr, sink, {{cloud, LocalW("check")}}).first, S_OK);
      EXPECT_EQ(ReadFile(local_ / "check"), data)
          << utf8::EncodeReplace(cloud.c_str());
    }
    fs::remove(local_ / "check");
  }

  std::size_t PendingUploads() const { return backend_->PendingUploads(); }

  // Runs `operation` with the case's fault at each call in turn until it
  // makes fewer calls than that; `check` sees each result. Returns whether
  // the fault was ever injected.
  bool Sweep(ICloudMgr &mgr, const FaultCase &c,
             const std::function<HRESULT(int)> &operation,
             const std::function<void(HRESULT, bool)> &check) {
    bool any = false;
    for (int nth = 1; nth <= kMaxCalls; ++nth) {
      SCOPED_TRACE("at call " + std::to_string(nth));
      HRESULT hr;
      bool hit;
      {
        InjectedFaults faults(c.op, c.kind, nth, NoCopyRange(c));
        hr = operation(nth);
        hit = faults.fired();
      }
      ExpectOutcome(c, hit, hr);
      check(hr, hit);
      ExpectConsistent(mgr);
      any = any || hit;
      if (!hit || HasFailure()) break;
    }
    return any;
  }

  std::map<std::wstring, std::string> committed_;
};

TEST_P(FileFaultTest, AnUploadFailsOrCommitsWholeAndKeepsTheOldVersion) {
  MgrPtr mgr = SignedIn();
  Commit(*mgr, L"/keep/k.bin", Pattern(300000, 1));
  Commit(*mgr, L"/up/a.bin", Pattern(kFileBytes, 2));
  unsigned seed = 10;
  for (const FaultCase &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string data;
    const bool hit = Sweep(
        *mgr, c,
        [&](int) {
          data = Pattern(kFileBytes, ++seed);
          WriteFile(local_ / "up", data);
          RecordingSink sink;
          return Upload(*mgr, sink, {{L"/up/a.bin", LocalW("up")}}).first;
        },
        [&](HRESULT hr, bool) {
          if (SUCCEEDED(hr)) committed_[L"/up/a.bin"] = data;
        });
    EXPECT_TRUE(hit) << "an upload makes no such call";
  }
}

// Small files of one request list are committed as a group (one flush of
// the file system, one transaction): a fault fails the list from the file
// it hit on, and what it reported done is all there.
TEST_P(FileFaultTest, AGroupOfSmallUploadsFailsOrCommitsWhole) {
  MgrPtr mgr = SignedIn();
  Commit(*mgr, L"/keep/k.bin", Pattern(300000, 1));
  unsigned seed = 30;
  for (const FaultCase &c : kCases) {
    if (c.op == FaultOp::kCopy) continue;  // small files are copied by hand
    SCOPED_TRACE(c.name);
    struct File {
      std::wstring cloud;
      std::string local, data;
    };
    std::vector<File> files;
    std::vector<std::pair<std::wstring, std::wstring>> list;
    for (int i = 0; i < 4; ++i) {
      const std::string name = "small" + std::to_string(i);
      files.push_back({L"/group/f" + std::to_wstring(i) + L".bin",
                       (local_ / name).string(), Pattern(20000, ++seed)});
      WriteFile(local_ / name, files.back().data);
      list.emplace_back(files.back().cloud, LocalW(name));
    }
    std::unique_ptr<RecordingSink> sink;
    const bool hit = Sweep(
        *mgr, c,
        [&](int) {
          sink = std::make_unique<RecordingSink>();
          return Upload(*mgr, *sink, list).first;
        },
        [&](HRESULT, bool) {
          // Each file reported complete must be there whole.
          const std::vector<std::string> events = sink->events();
          for (const File &f : files) {
            if (std::find(events.begin(), events.end(),
                          "file-complete " + f.local + " 0") != events.end()) {
              committed_[f.cloud] = f.data;
            }
          }
        });
    EXPECT_TRUE(hit) << "a list of small files makes no such call";
  }
}

TEST_P(FileFaultTest, ADownloadFailsOrReplacesItsDestinationWhole) {
  MgrPtr mgr = SignedIn();
  Commit(*mgr, L"/keep/k.bin", Pattern(300000, 1));
  Commit(*mgr, L"/up/a.bin", Pattern(kFileBytes, 2));
  const std::string before = "the local file before the download";
  for (const FaultCase &c : kCases) {
    SCOPED_TRACE(c.name);
    const bool hit = Sweep(
        *mgr, c,
        [&](int) {
          WriteFile(local_ / "dst", before);
          RecordingSink sink;
          return Download(*mgr, sink, {{L"/up/a.bin", LocalW("dst")}}).first;
        },
        [&](HRESULT hr, bool) {
          // A failure after the rename (the folder's flush) leaves the new
          // version, reported as not flushed; never a part of either.
          const std::string now = ReadFile(local_ / "dst");
          if (SUCCEEDED(hr)) {
            EXPECT_EQ(now, committed_[L"/up/a.bin"]);
          } else {
            EXPECT_TRUE(now == before || now == committed_[L"/up/a.bin"]);
          }
        });
    EXPECT_TRUE(hit) << "a download makes no such call";
  }
}

TEST_P(FileFaultTest, ATreeChangeFailsOrHappensWhole) {
  MgrPtr mgr = SignedIn();
  Commit(*mgr, L"/keep/k.bin", Pattern(300000, 1));
  Commit(*mgr, L"/up/a.bin", Pattern(kFileBytes, 2));
  for (const FaultCase &c : kCases) {
    SCOPED_TRACE(c.name);
    Sweep(
        *mgr, c,
        [&](int) {
          HRESULT hr = mgr->CopyCloudFolder(L"/up", L"/copy", 0, nullptr);
          if (SUCCEEDED(hr)) {
            hr = mgr->MoveCloudItem(L"/copy/a.bin", L"/moved/a.bin", nullptr);
          }
          if (SUCCEEDED(hr)) hr = mgr->DeleteCloudItem(L"/moved", nullptr);
          if (SUCCEEDED(hr)) hr = mgr->DeleteCloudItem(L"/copy", nullptr);
          return hr;
        },
        [&](HRESULT, bool) {
          mgr->DeleteCloudItem(L"/copy", nullptr);
          mgr->DeleteCloudItem(L"/moved", nullptr);
        });
  }
}

TEST_P(FileFaultTest, ASettingsChangeFailsOrIsInPlaceAndFlushed) {
  MgrPtr mgr = SignedIn();
  Commit(*mgr, L"/keep/k.bin", Pattern(300000, 1));
  const cloudmgr::StoreLayout layout(root().string());
  nlohmann::json settings = cloudmgr::ReadSettingsJson(layout);
  for (const FaultCase &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t quota = settings["quota_bytes"].get<std::uint64_t>();
    const bool hit = Sweep(
        *mgr, c,
        [&](int) {
          nlohmann::json changed = settings;
          changed["quota_bytes"] = quota + 1;
          try {
            cloudmgr::WriteSettingsJson(layout, changed);
            return S_OK;
          } catch (const cloudmgr::CloudError &error) {
            return error.hr();
          }
        },
        [&](HRESULT hr, bool) {
          settings = cloudmgr::ReadSettingsJson(layout);
          const auto now = settings["quota_bytes"].get<std::uint64_t>();
          if (SUCCEEDED(hr)) {
            EXPECT_EQ(now, quota + 1);
          }
          EXPECT_TRUE(now == quota || now == quota + 1) << now;
          settings["quota_bytes"] = quota;
          for (const auto &entry : fs::directory_iterator(root())) {
            EXPECT_NE(entry.path().extension(), ".tmp")
                << "a temporary file was left: " << entry.path();
          }
          MgrPtr again = SignedIn();  // the store still signs in
        });
    EXPECT_TRUE(hit || c.op == FaultOp::kCopy || c.op == FaultOp::kRead)
        << "a settings change makes no such call";
  }
}

INSTANTIATE_TEST_SUITE_P(Local, FileFaultTest, ::testing::Values("local"),
                         [](const auto &info) { return info.param; });

// A configuration file read in short pieces is read whole.
TEST(ConfigFaultTest, AShortReadOfAConfigurationFileReadsItWhole) {
  char pattern[] = "/tmp/cloudmgr-config-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "# filler line " + std::to_string(i) + "\n";
  text += "CLOUDMGR_FAULT_TEST_VALUE=at the end\n";
  WriteFile(dir / "cloudmgr.conf", text);
  cloudmgr::ConfigFiles files;
  files.user = (dir / "cloudmgr.conf").string();
  files.machine = (dir / "none.conf").string();
  for (FaultKind kind : {FaultKind::kShort, FaultKind::kEintr}) {
    InjectedFaults faults(FaultOp::kRead, kind, 1, false);
    EXPECT_EQ(cloudmgr::ConfigValue("CLOUDMGR_FAULT_TEST_VALUE", files),
              std::optional<std::string>("at the end"));
    EXPECT_TRUE(faults.fired());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace storetest
