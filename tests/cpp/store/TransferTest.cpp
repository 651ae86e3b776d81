#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "StoreTestSupport.h"

namespace storetest {
namespace {

using TransferTest = StoreTest;

std::size_t CountFiles(const fs::path &dir) {
  std::size_t n = 0;
  for (const auto &entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) ++n;
  }
  return n;
}

TEST_P(TransferTest, UploadAndDownloadRoundTrip) {
  MgrPtr mgr = SignedIn();
  const std::string data = Pattern(2 * 1024 * 1024 + 12345);  // three chunks
  WriteFile(local_ / "in.bin", data);
  RecordingSink up;
  const auto [hr, tid] =
      Upload(*mgr, up, {{L"/presets/p/in.bin", LocalW("in.bin")}},
             {{L"name", L"Preset"}});
  ASSERT_EQ(hr, S_OK);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(up.completions(), 1u);

  const std::string local = (local_ / "in.bin").string();
  const auto events = up.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "begin");
  EXPECT_EQ(events[1], "file-begin " + local);
  EXPECT_EQ(events[2], "file-complete " + local + " 0");
  EXPECT_EQ(events[3], "end");

  // Reports coalesce to the latest state when the data moves faster than
  // they are made, so their number varies; the last one is the whole file.
  const auto progress = up.progress();
  ASSERT_GE(progress.size(), 1u);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].overallSent, progress[i - 1].overallSent);
  }
  EXPECT_EQ(progress.back().fileSent, static_cast<__int64>(data.size()));
  EXPECT_EQ(progress.back().fileTotal, static_cast<__int64>(data.size()));
  EXPECT_EQ(progress.back().overallSent, static_cast<__int64>(data.size()));
  EXPECT_EQ(progress.back().overallTotal, static_cast<__int64>(data.size()));
  for (UINT asked : up.cancelAsked()) EXPECT_EQ(asked, tid);
  EXPECT_FALSE(up.cancelAsked().empty());

  // The upload recorded the MD5 and the file's own pairs.
  const auto feed = ChangePage(*mgr, 1, 100, 0);
  ASSERT_FALSE(feed.empty());
  const FeedEntry &file = feed.back();
  EXPECT_EQ(file.text, L"/presets/p/in.bin");
  EXPECT_EQ(file.hash, utf8::DecodeReplace(Md5Of(data)));
  EXPECT_EQ(file.size, static_cast<__int64>(data.size()));
  EXPECT_EQ(file.meta, (Pairs{{L"name", L"Preset"}}));

  RecordingSink down;
  const auto [dhr, dtid] =
      Download(*mgr, down, {{L"presets//p/in.bin", LocalW("out.bin")}});
  ASSERT_EQ(dhr, S_OK);
  EXPECT_NE(dtid, 0u);
  EXPECT_EQ(ReadFile(local_ / "out.bin"), data);
  EXPECT_EQ(down.events().front(), "begin");
  EXPECT_EQ(down.events().back(), "end");
  EXPECT_EQ(down.progress().back().overallSent,
            static_cast<__int64>(data.size()));
  EXPECT_EQ(CountFiles(local_), 2u);  // no temporary file left behind
}

// A local name that is not UTF-8 arrives as Python spells it (each stray
// byte as U+DC80 + byte) and reaches its own file both ways; the progress
// reports name it as it was given.
TEST_P(TransferTest, LocalNamesThatAreNotUtf8ReachTheirFiles) {
  MgrPtr mgr = SignedIn();
  const std::string rawName = std::string("caf\xE9-") + "\xFF.bin";
  WriteFile(local_ / rawName, "latin-1 name");
  WriteFile(local_ / "caf?-?.bin", "another file");
  const std::wstring wide = LocalW(rawName);
  ASSERT_NE(wide.find(wchar_t(0xDCE9)), std::wstring::npos);
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/n/f", wide}}).first, S_OK);
  EXPECT_EQ(up.events()[1], "file-begin " + utf8::EncodeReplace(wide));
  RecordingSink down;
  const std::wstring back = LocalW(std::string("back-\xFE"));
  ASSERT_EQ(Download(*mgr, down, {{L"/n/f", back}}).first, S_OK);
  EXPECT_EQ(ReadFile(local_ / std::string("back-\xFE")), "latin-1 name");
  // A surrogate that no byte stands for names no file.
  RecordingSink bad;
  const std::wstring unnamable = LocalW("x") + wchar_t(0xD800);
  EXPECT_EQ(Upload(*mgr, bad, {{L"/n/g", unnamable}}).first, kReadLocal);
}

// A download writes a short hidden file beside its destination: a name as
// long as a file name can be still works, and the file replaced keeps its
// permissions.
TEST_P(TransferTest, DownloadsToLongNamesKeepingTheReplacedFilesMode) {
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", "content");
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, S_OK);
  const std::string longName(255, 'n');
  RecordingSink down;
  ASSERT_EQ(Download(*mgr, down, {{L"/f", LocalW(longName)}}).first, S_OK);
  EXPECT_EQ(ReadFile(local_ / longName), "content");
  WriteFile(local_ / "private", "old");
  fs::permissions(local_ / "private",
                  fs::perms::owner_read | fs::perms::owner_write);
  RecordingSink again;
  ASSERT_EQ(Download(*mgr, again, {{L"/f", LocalW("private")}}).first, S_OK);
  EXPECT_EQ(ReadFile(local_ / "private"), "content");
  EXPECT_EQ(fs::status(local_ / "private").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// A replaced file keeps its mode without the set-user and set-group bits,
// and its owner where the process may give it (as root).
TEST_P(TransferTest, AReplacedFileLosesSetIdBitsAndKeepsItsOwnerUnderRoot) {
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", "content");
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, S_OK);
  const fs::path old = local_ / "tool";
  WriteFile(old, "old");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(old.c_str(), 4321, 4322), 0);
  }
  ASSERT_EQ(::chmod(old.c_str(), 06755), 0);
  RecordingSink down;
  ASSERT_EQ(Download(*mgr, down, {{L"/f", LocalW("tool")}}).first, S_OK);
  struct stat after;
  ASSERT_EQ(::stat(old.c_str(), &after), 0);
  EXPECT_EQ(ReadFile(old), "content");
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  if (root) {
    EXPECT_EQ(after.st_uid, 4321u);
    EXPECT_EQ(after.st_gid, 4322u);
  } else {
    EXPECT_EQ(after.st_uid, ::geteuid());
  }
}

// Partial downloads whose download is gone are removed when a download next
// goes to their folder; a live one (its lock held) and other files stay.
TEST_P(TransferTest, ADownloadCollectsGonePartialDownloadsInItsFolder) {
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", "content");
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, S_OK);
  const fs::path folder = local_ / "dst";
  fs::create_directories(folder);
  for (const char *name :
       {".cloudmgr-0123456789ab.part", ".photo.jpg.cloudmgr-ba9876543210.part",
        ".cloudmgr-live00000000.part", ".cloudmgr-notes.part", "keep.part"}) {
    WriteFile(folder / name, "leftover");
  }
  const int live = ::open((folder / ".cloudmgr-live00000000.part").c_str(),
                          O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
  RecordingSink down;
  ASSERT_EQ(
      Download(*mgr, down,
               {{L"/f", utf8::DecodeSurrogateEscape((folder / "f").string())}})
          .first,
      S_OK);
  ::close(live);
  std::set<std::string> left;
  for (const auto &entry : fs::directory_iterator(folder)) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left,
            (std::set<std::string>{".cloudmgr-live00000000.part",
                                   ".cloudmgr-notes.part", "keep.part", "f"}));
}

// With every descriptor of the process in use a transfer ends at once with
// a code of its own, which a retry question could not help.
TEST_P(TransferTest, RunningOutOfDescriptorsGivesItsOwnCode) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors";
#endif
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", "x");
  RecordingSink sink;
  HCLOUDPROGRESSPROXY proxy = mgr->CreateProgressProxy(&sink);
  ICloudItemList *items = mgr->CreateItemList();
  items->AddItem(L"/f", LocalW("f").c_str(), nullptr, nullptr, nullptr, nullptr,
                 nullptr);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    held.push_back(fd);
  }
  UINT tid = 0;
  const HRESULT started = mgr->UploadFolderFile(items, proxy, &tid);
  const auto done = sink.WaitDone();
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(started, S_OK);
  EXPECT_EQ(done, (std::pair<HRESULT, UINT>{kTooManyOpenFiles, tid}));
  EXPECT_EQ(sink.retryQuestions(), 0);
  mgr->ReleaseItemList(items);
  mgr->ReleaseProgressProxy(proxy);
}

std::size_t ThreadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto &task :
       fs::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Many transfers at once: at most CLOUDMGR_MAX_TRANSFERS run, the others
// wait in order with their ids, holding no thread; a waiting one that is
// cancelled ends cancelled, and a release ends the waiting ones at once.
TEST_P(TransferTest, AtMostTheConfiguredNumberOfTransfersRun) {
  ::setenv("CLOUDMGR_MAX_TRANSFERS", "2", 1);
  SlowTransfers();
  MgrPtr mgr = SignedIn();
  ::unsetenv("CLOUDMGR_MAX_TRANSFERS");
  WriteFile(local_ / "f", Pattern(2 << 20));
  const std::size_t idle = ThreadsOfThisProcess();
  constexpr int kTransfers = 12;
  std::vector<std::unique_ptr<RecordingSink>> sinks;
  std::vector<HCLOUDPROGRESSPROXY> proxies;
  std::vector<UINT> tids;
  for (int i = 0; i < kTransfers; ++i) {
    sinks.push_back(std::make_unique<RecordingSink>());
    proxies.push_back(mgr->CreateProgressProxy(sinks.back().get()));
    ICloudItemList *items = mgr->CreateItemList();
    const std::wstring cloud = L"/many/f" + std::to_wstring(i);
    items->AddItem(cloud.c_str(), LocalW("f").c_str(), nullptr, nullptr,
                   nullptr, nullptr, nullptr);
    UINT tid = 0;
    ASSERT_EQ(mgr->UploadFolderFile(items, proxies.back(), &tid), S_OK);
    EXPECT_NE(tid, 0u);
    tids.push_back(tid);
    mgr->ReleaseItemList(items);
  }
  // Two running, each with its own thread and a worker (and a hasher);
  // ten waiting with none.
  EXPECT_LE(ThreadsOfThisProcess(), idle + 2 * 3);
  sinks[5]->cancelAfterProgress = 0;  // waiting: cancelled when it starts
  // The first ones complete one after the other.
  EXPECT_EQ(sinks[0]->WaitDone(), (std::pair<HRESULT, UINT>{S_OK, tids[0]}));
  EXPECT_EQ(sinks[5]->WaitDone(),
            (std::pair<HRESULT, UINT>{kCancelled, tids[5]}));
  // Releasing the instance ends the rest, waiting or running, each once.
  EXPECT_EQ(cloudmgr::DeleteCloudMgr(mgr.release()), S_OK);
  for (int i = 0; i < kTransfers; ++i) {
    EXPECT_EQ(sinks[i]->completions(), 1u) << i;
    EXPECT_EQ(sinks[i]->WaitDone().second, tids[i]);
  }
  // The ones still waiting never began (without the limit, all twelve
  // would have run at once).
  int neverBegan = 0;
  for (int i = 0; i < kTransfers; ++i) {
    if (sinks[i]->events() != std::vector<std::string>{"end"}) continue;
    ++neverBegan;
    EXPECT_EQ(sinks[i]->WaitDone().first, kCancelled) << i;
  }
  EXPECT_GE(neverBegan, 3);
}

// A waiting transfer, cancelled from the start, that releases its own proxy
// from inside its completion.
class ReleasingSink final : public QuietSink {
 public:
  using QuietSink::CheckCancel;
  using QuietSink::OnBackgroundUploadComplete;
  ICloudMgr *mgr = nullptr;
  HCLOUDPROGRESSPROXY proxy = nullptr;
  std::atomic<HRESULT> released{E_FAIL};
  std::atomic<int> calls{0};
  std::atomic<int> completions{0};

  void OnFileBegin(LPCTSTR) override { ++calls; }
  void OnFileComplete(LPCTSTR, HRESULT) override { ++calls; }
  void OnBackgroundUploadBegin() override { ++calls; }
  bool CheckCancel(UINT) override { return true; }
  void OnBackgroundUploadComplete(HRESULT, UINT) override {
    ++calls;
    ++completions;
    released = mgr->ReleaseProgressProxy(proxy);
  }
};

// With one place, a waiting transfer that is cancelled ends at once, its
// completion its only call, instead of when the one ahead has finished (also
// when it releases its proxy from inside that completion); a transfer that
// leaves the queue says so with a report of 0 of its total.
TEST_P(TransferTest, ACancelledWaitingTransferEndsAtOnce) {
  ::setenv("CLOUDMGR_MAX_TRANSFERS", "1", 1);
  SlowTransfers();
  MgrPtr mgr = SignedIn();
  ::unsetenv("CLOUDMGR_MAX_TRANSFERS");
  const std::int64_t size = 16 << 20;  // two seconds at 8 MiB/s
  WriteFile(local_ / "f", Pattern(size));
  RecordingSink ahead, waiting;
  waiting.cancelAfterProgress = 0;  // cancelled from the start
  const auto start = [&](BackgroundUploadProgress &sink, const wchar_t *cloud,
                         HCLOUDPROGRESSPROXY *made = nullptr) {
    HCLOUDPROGRESSPROXY proxy = mgr->CreateProgressProxy(&sink);
    if (made != nullptr) *made = proxy;
    ICloudItemList *items = mgr->CreateItemList();
    items->AddItem(cloud, LocalW("f").c_str(), nullptr, nullptr, nullptr,
                   nullptr, nullptr);
    UINT tid = 0;
    EXPECT_EQ(mgr->UploadFolderFile(items, proxy, &tid), S_OK);
    mgr->ReleaseItemList(items);
    return tid;
  };
  const UINT first = start(ahead, L"/ahead");
  const UINT second = start(waiting, L"/waiting");
  EXPECT_EQ(waiting.WaitDone(), (std::pair<HRESULT, UINT>{kCancelled, second}));
  EXPECT_EQ(ahead.completions(), 0u);
  EXPECT_EQ(waiting.events(), std::vector<std::string>{"end"});
  ReleasingSink releasing;
  releasing.mgr = mgr.get();
  start(releasing, L"/releasing", &releasing.proxy);
  for (int i = 0; i < 10000 && releasing.released == E_FAIL; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(releasing.released, S_OK);
  EXPECT_EQ(releasing.calls, 1);
  EXPECT_EQ(releasing.completions, 1);
  EXPECT_EQ(ahead.WaitDone(), (std::pair<HRESULT, UINT>{S_OK, first}));
  const auto progress = ahead.progress();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().overallSent, 0);
  EXPECT_EQ(progress.front().overallTotal, size);
  EXPECT_EQ(progress.front().fileSent, 0);
  EXPECT_EQ(progress.front().fileTotal, size);
  bool exists = true;
  mgr->QueryCloudFileExist(L"/waiting", &exists, nullptr, nullptr);
  EXPECT_FALSE(exists);
}

// The rate is that of the last few seconds, from the first report of moved
// bytes on: a transfer held to 8 MiB/s reports about that, never 0 with an
// hour left. The report of its start comes before any rate.
TEST_P(TransferTest, ProgressReportsARecentRateAndTheTimeLeftAtIt) {
  SlowTransfers();
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", Pattern(3 << 20));
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, S_OK);
  auto progress = up.progress();
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front().overallSent, 0);
  EXPECT_EQ(progress.front().bytesPerSecond, 0u);
  progress.erase(progress.begin());
  for (const auto &p : progress) {
    SCOPED_TRACE(p.overallSent);
    EXPECT_GE(p.bytesPerSecond, 2u << 20);
    EXPECT_LE(p.bytesPerSecond, 64u << 20);
    EXPECT_LE(p.overallSecondsLeft, 2u);
  }
  EXPECT_EQ(progress.back().overallSecondsLeft, 0u);
}

TEST_P(TransferTest, EmptyTransferStillCompletesOnce) {
  MgrPtr mgr = SignedIn();
  RecordingSink sink;
  const auto [hr, tid] = Upload(*mgr, sink, {});
  EXPECT_EQ(hr, S_OK);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(sink.events(), (std::vector<std::string>{"begin", "end"}));
}

TEST_P(TransferTest, CancelledUploadStoresNothing) {
  SlowTransfers();
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "big", Pattern(4 * 1024 * 1024));
  RecordingSink sink;
  sink.cancelAfterProgress = 1;
  EXPECT_EQ(Upload(*mgr, sink, {{L"/big", LocalW("big")}}).first, kCancelled);
  bool exists = true;
  mgr->QueryCloudFileExist(L"/big", &exists, nullptr, nullptr);
  EXPECT_FALSE(exists);
  EXPECT_EQ(BlobCount(), 0u);
  EXPECT_EQ(backend_->PendingUploads(), 0u);
  EXPECT_EQ(sink.completions(), 1u);
}

// A request list of small files is committed in groups; each file is still
// reported on its own, in order, and a file that cannot be committed (a
// folder stands at its path) fails alone: the ones before it are kept, the
// ones after it never start.
TEST_P(TransferTest, SmallFilesOfAListAreEachReportedAndFailAlone) {
  MgrPtr mgr = SignedIn();
  ASSERT_EQ(CreateFolder(*mgr, L"/g/f3", {}), S_OK);
  std::vector<std::pair<std::wstring, std::wstring>> files;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "f" + std::to_string(i);
    WriteFile(local_ / name, Pattern(1000 + i));
    files.emplace_back(L"/g/" + utf8::DecodeReplace(name),
                       LocalW(name.c_str()));
  }
  RecordingSink sink;
  EXPECT_EQ(Upload(*mgr, sink, files).first, kServerFailed);
  std::vector<std::string> expected{"begin"};
  for (int i = 0; i < 4; ++i) {
    const std::string local = (local_ / ("f" + std::to_string(i))).string();
    expected.push_back("file-begin " + local);
    expected.push_back("file-complete " + local + " " +
                       std::to_string(i < 3 ? 0u : 0x80040305u));
  }
  expected.push_back("end");
  EXPECT_EQ(sink.events(), expected);
  // One progress report a file, the last of each at its whole size.
  const auto progress = sink.progress();
  ASSERT_EQ(progress.size(), 4u);  // with the one at the start
  __int64 sent = 0;
  for (int i = 0; i < 3; ++i) {
    sent += 1000 + i;
    EXPECT_EQ(progress[i + 1].fileSent, 1000 + i);
    EXPECT_EQ(progress[i + 1].overallSent, sent);
  }
  for (int i : {0, 1, 2, 4, 5}) {
    bool exists = false;
    const std::wstring path = L"/g/f" + std::to_wstring(i);
    mgr->QueryCloudFileExist(path.c_str(), &exists, nullptr, nullptr);
    EXPECT_EQ(exists, i < 3) << i;
  }
  EXPECT_EQ(BlobCount(), 3u);
  EXPECT_EQ(backend_->PendingUploads(), 0u);

  // Files fit for a group and a large one between them all arrive.
  files = {{L"/h/a", LocalW("f0")},
           {L"/h/big", LocalW("big")},
           {L"/h/b", LocalW("f1")}};
  WriteFile(local_ / "big", Pattern(3 << 20));
  RecordingSink mixed;
  EXPECT_EQ(Upload(*mgr, mixed, files).first, S_OK);
  const auto feed = ChangePage(*mgr, 1, 100, 0);
  ASSERT_GE(feed.size(), 3u);
  EXPECT_EQ(feed[feed.size() - 3].text, L"/h/a");
  EXPECT_EQ(feed[feed.size() - 2].text, L"/h/big");
  EXPECT_EQ(feed.back().text, L"/h/b");
  EXPECT_EQ(feed.back().hash, utf8::DecodeReplace(Md5Of(Pattern(1001))));
}

// A cancel in the middle of a list of small files keeps exactly the files
// reported complete.
TEST_P(TransferTest, CancelledListOfSmallFilesKeepsWhatWasReported) {
  MgrPtr mgr = SignedIn();
  std::vector<std::pair<std::wstring, std::wstring>> files;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "s" + std::to_string(i);
    WriteFile(local_ / name, Pattern(4096));
    files.emplace_back(L"/c/" + utf8::DecodeReplace(name),
                       LocalW(name.c_str()));
  }
  RecordingSink sink;
  sink.cancelAtAsk = 8;
  EXPECT_EQ(Upload(*mgr, sink, files).first, kCancelled);
  std::set<std::wstring> reported;
  for (const auto &event : sink.events()) {
    const std::string prefix = "file-complete " + (local_ / "s").string();
    if (event.rfind(prefix, 0) == 0 && event.size() > 2 &&
        event.compare(event.size() - 2, 2, " 0") == 0) {
      reported.insert(L"/c/s" +
                      utf8::DecodeReplace(event.substr(
                          prefix.size(), event.size() - 2 - prefix.size())));
    }
  }
  EXPECT_LT(reported.size(), files.size());
  for (const auto &[cloud, local] : files) {
    bool exists = false;
    mgr->QueryCloudFileExist(cloud.c_str(), &exists, nullptr, nullptr);
    EXPECT_EQ(exists, reported.count(cloud) == 1) << utf8::EncodeReplace(cloud);
  }
  EXPECT_EQ(BlobCount(), reported.size());
  EXPECT_EQ(backend_->PendingUploads(), 0u);
}

TEST_P(TransferTest, CancelledDownloadLeavesNoFile) {
  SlowTransfers();
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "big", Pattern(4 * 1024 * 1024));
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/big", LocalW("big")}}).first, S_OK);
  RecordingSink sink;
  sink.cancelAfterProgress = 1;
  EXPECT_EQ(Download(*mgr, sink, {{L"/big", LocalW("copy")}}).first,
            kCancelled);
  EXPECT_FALSE(fs::exists(local_ / "copy"));
  EXPECT_EQ(CountFiles(local_), 1u);
}

// A download writes into the folder it opened first, wherever that folder
// goes: a retry after the folder was swapped for a link writes nothing
// through the link, and a download that fails removes its partial file
// from the moved folder.
TEST_P(TransferTest, ADownloadStaysInTheFolderItOpened) {
  SlowTransfers();  // for the second part: the rate is read at sign-in
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", "the content");
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, S_OK);
  const fs::path dst = local_ / "dst";
  const fs::path moved = local_ / "moved";
  const fs::path victim = dir_ / "victim";
  fs::create_directories(dst / "f");  // a folder in the way: the rename fails
  fs::create_directories(victim);
  RecordingSink down;
  down.onRetry = [&](const std::wstring &) {
    fs::rename(dst, moved);
    fs::create_directory_symlink(victim, dst);
    fs::remove(moved / "f");
    return true;
  };
  EXPECT_EQ(Download(*mgr, down, {{L"/f", LocalW("dst/f")}}).first, S_OK);
  EXPECT_EQ(down.retryQuestions(), 1);
  EXPECT_EQ(ReadFile(moved / "f"), "the content");
  EXPECT_TRUE(fs::is_empty(victim));
  fs::remove(dst);
  fs::remove_all(moved);

  // Moved away while the bytes flow, then cancelled.
  WriteFile(local_ / "big", Pattern(8 << 20));
  RecordingSink bigUp;
  ASSERT_EQ(Upload(*mgr, bigUp, {{L"/big", LocalW("big")}}).first, S_OK);
  fs::create_directories(dst);
  RecordingSink slow;
  HCLOUDPROGRESSPROXY proxy = mgr->CreateProgressProxy(&slow);
  ICloudItemList *items = mgr->CreateItemList();
  items->AddItem(L"/big", LocalW("dst/big").c_str(), nullptr, nullptr, nullptr,
                 nullptr, nullptr);
  UINT tid = 0;
  ASSERT_EQ(mgr->DownloadFiles(items, proxy, &tid), S_OK);
  mgr->ReleaseItemList(items);
  auto partials = [](const fs::path &folder) {
    std::size_t n = 0;
    for (const auto &entry : fs::directory_iterator(folder)) {
      n += entry.path().filename().string().rfind(".cloudmgr-", 0) == 0;
    }
    return n;
  };
  for (int i = 0; i < 2000 && partials(dst) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(partials(dst), 1u);
  fs::rename(dst, moved);
  fs::create_directory_symlink(victim, dst);
  EXPECT_EQ(mgr->CancelAllTransfers(), S_OK);
  EXPECT_EQ(slow.WaitDone().first, kCancelled);
  mgr->ReleaseProgressProxy(proxy);
  EXPECT_TRUE(fs::is_empty(moved));
  EXPECT_TRUE(fs::is_empty(victim));
}

TEST_P(TransferTest, RetryAfterTheMissingFileAppears) {
  MgrPtr mgr = SignedIn();
  RecordingSink sink;
  sink.onRetry = [&](const std::wstring &path) {
    EXPECT_EQ(path, LocalW("late"));
    WriteFile(local_ / "late", "arrived");
    return true;
  };
  EXPECT_EQ(Upload(*mgr, sink, {{L"/late", LocalW("late")}}).first, S_OK);
  EXPECT_EQ(sink.retryQuestions(), 1);
  RecordingSink down;
  ASSERT_EQ(Download(*mgr, down, {{L"/late", LocalW("back")}}).first, S_OK);
  EXPECT_EQ(ReadFile(local_ / "back"), "arrived");
}

TEST_P(TransferTest, RefusedOrExhaustedRetriesEndTheUpload) {
  MgrPtr mgr = SignedIn();
  RecordingSink refused;
  EXPECT_EQ(Upload(*mgr, refused, {{L"/none", LocalW("none")}}).first,
            kReadLocal);
  EXPECT_EQ(refused.retryQuestions(), 1);

  RecordingSink stubborn;
  stubborn.onRetry = [](const std::wstring &) { return true; };
  EXPECT_EQ(Upload(*mgr, stubborn, {{L"/none", LocalW("none")}}).first,
            kReadLocal);
  EXPECT_EQ(stubborn.retryQuestions(), 3);
  EXPECT_EQ(BlobCount(), 0u);
}

TEST_P(TransferTest, UnwritableDestinationAsksForARetry) {
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", "payload");
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, S_OK);

  RecordingSink refused;
  EXPECT_EQ(Download(*mgr, refused, {{L"/f", LocalW("missing-dir/f")}}).first,
            kWriteLocal);
  EXPECT_EQ(refused.retryQuestions(), 1);

  RecordingSink fixed;
  fixed.onRetry = [&](const std::wstring &) {
    fs::create_directory(local_ / "missing-dir");
    return true;
  };
  EXPECT_EQ(Download(*mgr, fixed, {{L"/f", LocalW("missing-dir/f")}}).first,
            S_OK);
  EXPECT_EQ(ReadFile(local_ / "missing-dir" / "f"), "payload");
}

TEST_P(TransferTest, UploadPastTheQuotaStoresNothing) {
  backend_->SetQuota(1500);
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "k", Pattern(1000));
  RecordingSink first;
  ASSERT_EQ(Upload(*mgr, first, {{L"/one", LocalW("k")}}).first, S_OK);

  RecordingSink over;
  EXPECT_EQ(Upload(*mgr, over, {{L"/two", LocalW("k")}}).first, kWriteServer);
  bool exists = true;
  mgr->QueryCloudFileExist(L"/two", &exists, nullptr, nullptr);
  EXPECT_FALSE(exists);
  EXPECT_EQ(BlobCount(), 1u);
  double available = 0, total = 0;
  mgr->GetStorageInfo(&available, &total, nullptr);
  EXPECT_EQ(available, 500.0);

  // Replacing a file counts only the difference.
  RecordingSink replace;
  EXPECT_EQ(Upload(*mgr, replace, {{L"/one", LocalW("k")}}).first, S_OK);
  EXPECT_EQ(BlobCount(), 1u);
}

TEST_P(TransferTest, CorruptedContentIsDetectedAndTheDestinationKept) {
  MgrPtr mgr = SignedIn();
  const std::string data = Pattern(3000);
  WriteFile(local_ / "f", data);
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, S_OK);
  ASSERT_EQ(BlobCount(), 1u);
  backend_->CorruptAllContent();
  WriteFile(local_ / "dest", "old content");
  RecordingSink down;
  EXPECT_EQ(Download(*mgr, down, {{L"/f", LocalW("dest")}}).first,
            kMd5Mismatch);
  EXPECT_EQ(ReadFile(local_ / "dest"), "old content");
  EXPECT_EQ(CountFiles(local_), 2u);
}

TEST_P(TransferTest, DownloadFailuresForMissingOrMismatchedFiles) {
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", Pattern(10));
  RecordingSink up;
  ASSERT_EQ(Upload(*mgr, up, {{L"/f", LocalW("f")}}).first, S_OK);
  RecordingSink missing;
  EXPECT_EQ(Download(*mgr, missing, {{L"/nothing", LocalW("x")}}).first,
            kNotFound);
  RecordingSink sized;
  EXPECT_EQ(Download(*mgr, sized, {{L"/f", LocalW("x")}}, false, 11).first,
            kReadServer);
  RecordingSink exact;
  EXPECT_EQ(Download(*mgr, exact, {{L"/f", LocalW("x")}}, false, 10).first,
            S_OK);
  EXPECT_FALSE(fs::exists(local_ / "nothing"));
}

TEST_P(TransferTest, ConcurrentTransfersGetDistinctThreadIds) {
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "f", Pattern(100000));
  RecordingSink a, b;
  HCLOUDPROGRESSPROXY pa = mgr->CreateProgressProxy(&a);
  HCLOUDPROGRESSPROXY pb = mgr->CreateProgressProxy(&b);
  UINT ta = 0, tb = 0;
  for (auto [proxy, tid, path] :
       {std::tuple{pa, &ta, L"/a"}, {pb, &tb, L"/b"}}) {
    ICloudItemList *items = mgr->CreateItemList();
    items->AddItem(path, LocalW("f").c_str(), nullptr, nullptr, nullptr,
                   nullptr, nullptr);
    ASSERT_EQ(mgr->UploadFolderFile(items, proxy, tid), S_OK);
    mgr->ReleaseItemList(items);  // the transfer keeps its own copy
  }
  EXPECT_NE(ta, 0u);
  EXPECT_NE(tb, 0u);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(a.WaitDone(), (std::pair<HRESULT, UINT>{S_OK, ta}));
  EXPECT_EQ(b.WaitDone(), (std::pair<HRESULT, UINT>{S_OK, tb}));
  mgr->ReleaseProgressProxy(pa);
  mgr->ReleaseProgressProxy(pb);
}

// A sink that slows every progress report (the transfer itself is slowed
// by SlowTransfers, so that it is surely still running when the test acts
// on it).
class SlowSink final : public QuietSink {
 public:
  void OnFileBegin(LPCTSTR) override { ++calls; }
  void OnFileComplete(LPCTSTR, HRESULT) override { ++calls; }
  void OnBackgroundUploadBegin() override { ++calls; }
  void OnBackgroundUploadComplete(HRESULT hr, UINT tid) override {
    result = hr;
    completedTid = tid;
    ++completions;
    ++calls;
  }
  bool CheckCancel(UINT) override {
    ++calls;
    return false;
  }
  void OnFileProgress(LPCTSTR, __int64, __int64, DWORD, __int64, __int64, DWORD,
                      DWORD) override {
    ++calls;
    started = true;
    if (onProgress) onProgress();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::function<void()> onProgress;
  std::atomic<long> calls{0};
  std::atomic<int> completions{0};
  std::atomic<bool> started{false};
  std::atomic<HRESULT> result{S_OK};
  std::atomic<UINT> completedTid{0};
};

// Starts one transfer of `local` (an upload to /slow, or a download of
// /slow to `local`) and waits for its first progress report.
UINT StartSlow(ICloudMgr &mgr, HCLOUDPROGRESSPROXY proxy,
               const std::wstring &local, SlowSink &sink,
               bool download = false) {
  ICloudItemList *items = mgr.CreateItemList();
  items->AddItem(L"/slow", local.c_str(), nullptr, nullptr, nullptr, nullptr,
                 nullptr);
  UINT tid = 0;
  EXPECT_EQ(download ? mgr.DownloadFiles(items, proxy, &tid)
                     : mgr.UploadFolderFile(items, proxy, &tid),
            S_OK);
  mgr.ReleaseItemList(items);
  for (int i = 0; i < 6000 && !sink.started; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(sink.started);
  return tid;
}

UINT StartSlowUpload(ICloudMgr &mgr, HCLOUDPROGRESSPROXY proxy,
                     const std::wstring &local, SlowSink &sink) {
  return StartSlow(mgr, proxy, local, sink);
}

// Releasing the proxy stops its running transfer; the transfer still makes
// its one completion, after removing its partial file, before the release
// returns, and nothing after it.
TEST_P(TransferTest, ReleasingTheProxyCompletesItsTransferFirst) {
  SlowTransfers();
  MgrPtr mgr = SignedIn();
  const std::string data = Pattern(16 * 1024 * 1024);
  WriteFile(local_ / "big", data);
  for (const bool download : {false, true}) {
    SCOPED_TRACE(download ? "download" : "upload");
    if (download) {
      RecordingSink up;
      ASSERT_EQ(Upload(*mgr, up, {{L"/slow", LocalW("big")}}).first, S_OK);
    }
    SlowSink sink;
    HCLOUDPROGRESSPROXY proxy = mgr->CreateProgressProxy(&sink);
    const UINT tid = StartSlow(*mgr, proxy, LocalW(download ? "copy" : "big"),
                               sink, download);
    EXPECT_EQ(mgr->ReleaseProgressProxy(proxy), S_OK);
    // Read at once: the completion came before the release returned.
    EXPECT_EQ(sink.completions, 1);
    EXPECT_EQ(sink.result, kCancelled);
    EXPECT_EQ(sink.completedTid, tid);
    const long calls = sink.calls;
    EXPECT_EQ(mgr->ReleaseProgressProxy(proxy), E_POINTER);
    // Nothing partial anywhere: no stored upload, no download beside its
    // destination, no temporary file.
    EXPECT_EQ(backend_->PendingUploads(), 0u);
    if (download) {
      EXPECT_FALSE(fs::exists(local_ / "copy"));
      EXPECT_EQ(CountFiles(local_), 1u);
      EXPECT_EQ(BlobCount(), 1u);
    } else {
      bool exists = true;
      mgr->QueryCloudFileExist(L"/slow", &exists, nullptr, nullptr);
      EXPECT_FALSE(exists);
      EXPECT_EQ(BlobCount(), 0u);
    }
    // The transfer thread is joined: nothing more can arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.calls, calls);
  }
}

// A release from inside one of the transfer's own sink calls cannot wait
// for that transfer: it returns, and the transfer makes no further call.
TEST_P(TransferTest, ReleasingFromTheTransfersOwnSinkCallSilencesIt) {
  SlowTransfers();
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "big", Pattern(16 * 1024 * 1024));
  SlowSink sink;
  HCLOUDPROGRESSPROXY proxy = mgr->CreateProgressProxy(&sink);
  std::atomic<HRESULT> released{E_FAIL};
  std::atomic<long> callsAtRelease{0};
  sink.onProgress = [&] {
    if (released != E_FAIL) return;
    released = mgr->ReleaseProgressProxy(proxy);
    callsAtRelease = sink.calls.load();
  };
  StartSlowUpload(*mgr, proxy, LocalW("big"), sink);
  // The transfer stops at its next chunk and removes its temporary file.
  for (int i = 0; i < 6000 && backend_->PendingUploads() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(released, S_OK);
  EXPECT_EQ(backend_->PendingUploads(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink.calls, callsAtRelease);
  EXPECT_EQ(sink.completions, 0);
  bool exists = true;
  mgr->QueryCloudFileExist(L"/slow", &exists, nullptr, nullptr);
  EXPECT_FALSE(exists);
}

TEST_P(TransferTest, ReleasingTheInstanceCancelsAndJoinsItsTransfers) {
  SlowTransfers();
  MgrPtr mgr = SignedIn();
  WriteFile(local_ / "big", Pattern(16 * 1024 * 1024));
  SlowSink sink;
  // The proxy of one instance carries a transfer of another.
  MgrPtr other = SignedIn();
  HCLOUDPROGRESSPROXY proxy = other->CreateProgressProxy(&sink);
  StartSlowUpload(*mgr, proxy, LocalW("big"), sink);
  EXPECT_EQ(cloudmgr::DeleteCloudMgr(mgr.release()), S_OK);
  EXPECT_EQ(sink.completions, 1);
  EXPECT_EQ(sink.result, kCancelled);
  EXPECT_EQ(other->ReleaseProgressProxy(proxy), S_OK);
}

STORE_TEST_SUITE(TransferTest);

}  // namespace
}  // namespace storetest
