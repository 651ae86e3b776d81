// Shared fixtures of the store tests: a temporary store with known tokens,
// signed-in instances, request-list builders and a recording progress sink.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BackendHarness.h"
#include "cloudlib/CloudResults.h"
#include "cloudlib/ICloudMgr.h"
#include "cloudmgr/adapter/CloudMgr.h"
#include "cloudmgr/common/Digest.h"
#include "tests/sinks/QuietSink.h"
#include "utf8/Utf8.h"

namespace storetest {

namespace fs = std::filesystem;

using namespace cloudresult;  // NOLINT(google-build-using-namespace)

// The narrow and wide spellings of each token must stay alike: SetUp gives the narrow ones to the
// store, SignedIn presents the wide ones.
inline const char kAccessToken[] = "access-token-for-tests";
inline const char kContentToken[] = "content-token-for-tests";
inline const wchar_t kAccessTokenW[] = L"access-token-for-tests";
inline const wchar_t kContentTokenW[] = L"content-token-for-tests";

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing. Binary mode keeps the bytes as they are.
inline std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The stream closes on return, so a transfer started next finds the
// whole content. The parent folder must already exist.
inline void WriteFile(const fs::path &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The bytes depend on size and seed alone, so a test can build the same data again to check a hash
// instead of keeping it. A shorter pattern is the start of a longer one with the same seed.
inline std::string Pattern(std::size_t size, unsigned seed = 7) {
  std::string data(size, '\0');
  unsigned x = seed;
  for (auto &c : data) {
    // Unsigned arithmetic wraps, which the generator relies on. With seed 7 and a 32-bit unsigned,
    // x becomes 3429651764 (0xCC6C5534) and the first byte is 0x6C. The shift skips the low bits,
    // which repeat after short periods in a generator of this kind.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return data;
}

inline std::string Md5Of(const std::string &data) {
  cloudmgr::Md5 md5;
  md5.Update(data.data(), data.size());
  return md5.FinalHex();
}

// Ends an instance through the library's own function and drops its result. A test that wants to
// check that result calls mgr.release() and passes the pointer to DeleteCloudMgr itself.
struct MgrDeleter {
  void operator()(ICloudMgr *mgr) const { cloudmgr::DeleteCloudMgr(mgr); }
};
using MgrPtr = std::unique_ptr<ICloudMgr, MgrDeleter>;

using sinks::QuietSink;

// Records what the library reports and answers its questions.
class RecordingSink final : public QuietSink {
 public:
  // One report of the 64-bit form, without its path and its unnamed DWORD. The first four are byte
  // counts.
  struct Progress {
    __int64 fileSent, fileTotal, overallSent, overallTotal;
    DWORD overallSecondsLeft, bytesPerSecond;
  };

  // Cancel once this many 64-bit progress reports arrived (-1: never).
  std::atomic<int> cancelAfterProgress{-1};
  // Cancel from this cancel question on (counting from 1; 0: never).
  std::atomic<int> cancelAtAsk{0};
  // Answers CheckRetry; false when unset.
  std::function<bool(const std::wstring &)> onRetry;

  void OnFileBegin(LPCTSTR path) override {
    Record("file-begin " + utf8::EncodeReplace(path));
  }
  // Forms the library must not use: recorded, so that the event lists show
  // them.
  void OnFileProgress(LPCTSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                      DWORD) override {
    // Goes to the events only: progress() and cancelAfterProgress do not see this form.
    Record("dword-progress");
  }
  // Adds no completion, so WaitDone does not wake for it; a transfer that ended this way alone
  // would run into the time limit.
  void OnBackgroundUploadComplete(HRESULT) override { Record("end-no-id"); }
  // The code is written as an unsigned decimal: S_OK gives "0" and 0x80040305 gives "2147746565".
  // Expected strings must be built with the same cast.
  void OnFileComplete(LPCTSTR path, HRESULT hr) override {
    Record("file-complete " + utf8::EncodeReplace(path) + " " +
           std::to_string(static_cast<unsigned>(hr)));
  }
  void OnBackgroundUploadBegin() override { Record("begin"); }
  // Stores the event and the completion under one lock, so whoever WaitDone wakes also finds "end"
  // in the events. It cannot call Record for that, since Record takes the same non-recursive
  // mutex.
  void OnBackgroundUploadComplete(HRESULT hr, UINT threadId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("end");
    ++calls_;
    completions_.emplace_back(hr, threadId);
    // Notifying with the mutex held keeps the waiter from returning, and perhaps destroying a sink
    // on its stack, before this call has finished with the condition variable.
    cv_.notify_all();
  }
  // The question is counted before it is answered: with cancelAtAsk at 8 the eighth question is
  // the first to get true, and so do the later ones. With cancelAfterProgress at 0 the very first
  // question gets true, as 0 reports are already enough; at 1 it takes one report.
  bool CheckCancel(UINT threadId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    cancelAsked_.push_back(threadId);
    return (cancelAfterProgress >= 0 &&
            static_cast<int>(progress_.size()) >= cancelAfterProgress) ||
           (cancelAtAsk > 0 &&
            static_cast<int>(cancelAsked_.size()) >= cancelAtAsk);
  }
  // The lock covers only the counters. onRetry runs without it, so the callback may take its time
  // or call this sink's accessors without a deadlock. As onRetry itself is not guarded, set it
  // before the transfer starts.
  bool CheckRetry(UINT, LPCTSTR path) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      ++retryQuestions_;
    }
    return onRetry ? onRetry(path) : false;
  }
  void OnFileProgress(LPCTSTR, __int64 fileSent, __int64 fileTotal, DWORD,
                      __int64 overallSent, __int64 overallTotal,
                      DWORD overallLeft, DWORD bytesPerSecond) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    progress_.push_back({fileSent, fileTotal, overallSent, overallTotal,
                         overallLeft, bytesPerSecond});
  }

  // Waits (at most a minute, a guard against hangs) for a completion.
  std::pair<HRESULT, UINT> WaitDone() {
    // The predicate also covers a completion that came before the wait began. The completion is
    // read and not removed, so further calls return the same first one at once.
    std::unique_lock<std::mutex> lock(mutex_);
    const bool done = cv_.wait_for(lock, std::chrono::seconds(60),
                                   [&] { return !completions_.empty(); });
    if (!done) {
      ADD_FAILURE() << "the transfer did not complete";
      // The failure is already recorded here; the id 0 also differs from the nonzero id of a
      // started transfer.
      return {S_OK, 0};
    }
    return completions_.front();
  }

  // This and the accessors below copy under the lock, so a test can look while a transfer is still
  // reporting.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Progress> progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }
  // A count and not a flag, so that a second completion of the same transfer shows.
  std::size_t completions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_.size();
  }
  int retryQuestions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return retryQuestions_;
  }
  std::vector<UINT> cancelAsked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelAsked_;
  }
  long calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  // Takes the mutex itself: a caller must not hold it.
  void Record(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    events_.push_back(std::move(event));
  }

  // Guards the containers and counters below. The cancel settings are atomics instead, so a test
  // can change them while the transfer runs.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<Progress> progress_;
  std::vector<std::pair<HRESULT, UINT>> completions_;
  std::vector<UINT> cancelAsked_;
  int retryQuestions_ = 0;
  long calls_ = 0;
};

// One change entry as a caller reads it.
struct FeedEntry {
  std::wstring text;
  // In the order of the entry's key list; comparing with an expected Pairs is therefore sensitive
  // to order.
  Pairs meta;
  int kind = 0;      // A
  int folder = 0;    // B
  int revision = 0;  // C
  __int64 size = 0;  // 64
  std::wstring hash;
};

// Asks for the text with a buffer of exactly the reported length, then cuts at the first null
// character. If a length of 5 counts the terminator of "name", the result still has 4 characters.
// A length of zero or less gives an empty string without calling get.
inline std::wstring TextOf(int length,
                           const std::function<HRESULT(wchar_t *, int)> &get) {
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  EXPECT_EQ(get(text.data(), length), S_OK);
  text.resize(std::wcslen(text.c_str()));
  return text;
}

// Copies every text out of the list, so the result stays usable after the caller releases it.
inline std::vector<FeedEntry> ReadChanges(ICloudChangeList &list) {
  std::vector<FeedEntry> out;
  for (UINT i = 0; i < list.GetCount(); ++i) {
    ICloudChangeEntry *change = list.GetChange(i);
    ICloudKeyList *keys = list.GetMetaKeys(i);
    EXPECT_NE(change, nullptr);
    EXPECT_NE(keys, nullptr);
    // EXPECT_NE does not stop the test, so a missing entry is skipped here before it is
    // dereferenced. The result is then shorter than GetCount.
    if (!change || !keys) continue;
    EXPECT_EQ(keys->GetCount(), change->GetMetaCount());
    FeedEntry e;
    for (UINT j = 0; j < keys->GetCount(); ++j) {
      std::wstring key = TextOf(keys->GetKeyLength(j), [&](wchar_t *b, int n) {
        return keys->GetKey(j, b, n);
      });
      // Values are looked up by key, not by position j.
      std::wstring value = TextOf(
          list.GetMetaValueLength(i, key.c_str()), [&](wchar_t *b, int n) {
            return list.GetMetaValue(i, key.c_str(), b, n);
          });
      e.meta.emplace_back(key, value);
    }
    e.text = TextOf(change->GetTextLength(),
                    [&](wchar_t *b, int n) { return change->GetText(b, n); });
    e.hash = TextOf(change->GetHashLength(),
                    [&](wchar_t *b, int n) { return change->GetHash(b, n); });
    e.kind = change->GetValueA();
    e.folder = change->GetValueB();
    e.revision = change->GetValueC();
    e.size = change->GetValue64();
    out.push_back(std::move(e));
  }
  return out;
}

// A filter list: ("AP", value) and/or ("name", "").
inline ICloudItemList *Filter(ICloudMgr &mgr, const wchar_t *ap, bool name) {
  // The caller releases the list. A null `ap` leaves that filter out, while an empty string would
  // add it with an empty value; with neither filter the list is empty.
  ICloudItemList *filter = mgr.CreateItemList();
  if (ap)
    filter->AddItem(L"AP", ap, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (name) {
    filter->AddItem(L"name", L"", nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return filter;
}

// Page `idx` of the storage feed after `after`.
inline std::vector<FeedEntry> ChangePage(ICloudMgr &mgr, int idx, int size,
                                         LONG after,
                                         const wchar_t *ap = nullptr,
                                         bool name = false) {
  ICloudChangeList *list = mgr.CreateChangeList();
  ICloudItemList *filter = Filter(mgr, ap, name);
  int server = -1;
  EXPECT_EQ(mgr.GetChangePage(list, idx, size, filter, after, -1, &server),
            S_OK);
  std::vector<FeedEntry> page = ReadChanges(*list);
  // The list's own idea of being empty must agree with the entries read from it.
  EXPECT_EQ(list->IsEmpty() != 0, page.empty());
  mgr.ReleaseItemList(filter);
  mgr.ReleaseChangeList(list);
  return page;
}

inline std::vector<FeedEntry> PublicationPage(ICloudMgr &mgr, int category,
                                              int idx, int size, LONG after,
                                              const wchar_t *ap = nullptr,
                                              bool name = false) {
  // Works as ChangePage does, but through the publication call and its category, and without the
  // check of IsEmpty.
  ICloudChangeList *list = mgr.CreateChangeList();
  ICloudItemList *filter = Filter(mgr, ap, name);
  int server = -1;
  EXPECT_EQ(
      mgr.GetChangePageHX(list, category, idx, size, filter, after, &server),
      S_OK);
  std::vector<FeedEntry> page = ReadChanges(*list);
  mgr.ReleaseItemList(filter);
  mgr.ReleaseChangeList(list);
  return page;
}

// A fresh store of the backend under test (the test's parameter) for each
// test, with known tokens, e-mail, expiry and one link.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char pattern[] = "/tmp/cloudmgr-store-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // A folder of its own for the test's files, so that a test can count them without meeting what
    // the harness keeps under dir_.
    local_ = dir_ / "local";
    fs::create_directories(local_);
    backend_ = MakeHarness(GetParam(), dir_);
    ASSERT_TRUE(backend_) << "no harness for " << GetParam();
    NewStore wanted;
    // quota_ is read once, here. A test body that needs another limit comes too late to change the
    // member and calls backend_->SetQuota.
    wanted.quotaBytes = quota_;
    wanted.email = "user@example.org";
    wanted.expirationTime = 2000000000u;
    wanted.accessToken = kAccessToken;
    wanted.contentToken = kContentToken;
    wanted.links = {{2, "https://example.org/howto"}};
    backend_->MakeStore(wanted);
  }

  void TearDown() override {
    ::unsetenv("CLOUDMGR_RATE_LIMIT");
    // The harness goes before the directory it was given is removed.
    backend_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Transfers that start from now on move at most 8 MiB/s, so that a test
  // can act on a transfer that is surely still running.
  static void SlowTransfers() { ::setenv("CLOUDMGR_RATE_LIMIT", "8M", 1); }

  MgrPtr NewMgr() {
    return MgrPtr(cloudmgr::NewCloudMgr(backend_->Provider()));
  }

  static void Init(ICloudMgr &mgr) {
    mgr.SetInitInfo(L"Product", L"1.0", L"Retail", L"100", L"SR1", nullptr,
                    L"en_US");
  }

  // Signs in with both tokens, one for the storage calls and one for the content service. Limits
  // set through the environment, such as SlowTransfers, must be in place before this call to count
  // for the instance.
  MgrPtr SignedIn() {
    MgrPtr mgr = NewMgr();
    Init(*mgr);
    int code = -1;
    EXPECT_EQ(mgr->Authorize(kAccessTokenW, &code), S_OK);
    int server = -1;
    EXPECT_EQ(mgr->AuthorizeHX(L"rev-api", kContentTokenW, &server), S_OK);
    return mgr;
  }

  // A string list holding the texts.
  static ICloudStringList *List(ICloudMgr &mgr,
                                const std::vector<std::wstring> &texts) {
    ICloudStringList *list = mgr.CreateStringList();
    for (const auto &text : texts) list->Add(text.c_str());
    return list;
  }

  // Splits the pairs into two parallel lists in which key i belongs to value i: {name, Preset},
  // {AP, x} becomes keys [name, AP] and values [Preset, x].
  static void AddWithPairs(
      ICloudMgr &mgr, ICloudItemList *items, const wchar_t *cloud,
      const wchar_t *local, const wchar_t *type, const Pairs &pairs,
      const std::vector<std::pair<std::wstring, Pairs>> &named = {}) {
    std::vector<std::wstring> keys, values;
    for (const auto &[k, v] : pairs) {
      keys.push_back(k);
      values.push_back(v);
    }
    // Both stay null when there are no named groups, so the item is added without sets rather than
    // with empty ones.
    ICloudStringListSet *namedKeys = nullptr;
    ICloudStringListSet *namedValues = nullptr;
    if (!named.empty()) {
      namedKeys = mgr.CreateStringListSet();
      namedValues = mgr.CreateStringListSet();
      for (const auto &[name, entries] : named) {
        std::vector<std::wstring> nk, nv;
        for (const auto &[k, v] : entries) {
          nk.push_back(k);
          nv.push_back(v);
        }
        ICloudStringList *k = List(mgr, nk);
        // Only the key list carries the group's name. Its values are found by position, so each
        // round must add one list to each set.
        k->SetName(name.c_str());
        namedKeys->Add(k);
        namedValues->Add(List(mgr, nv));
      }
    }
    items->AddItem(cloud, local, type, List(mgr, keys), List(mgr, values),
                   namedKeys, namedValues);
  }

  HRESULT CreateFolder(
      ICloudMgr &mgr, const wchar_t *path, const Pairs &pairs,
      const std::vector<std::pair<std::wstring, Pairs>> &named = {}) {
    ICloudItemList *items = mgr.CreateItemList();
    AddWithPairs(mgr, items, path, nullptr, L"Template", pairs, named);
    int server = -1;
    const HRESULT hr = mgr.CreateFolder(items, &server);
    mgr.ReleaseItemList(items);
    return hr;
  }

  // Uploads local files (cloud path, local path) and waits for the end.
  std::pair<HRESULT, UINT> Upload(
      ICloudMgr &mgr, RecordingSink &sink,
      const std::vector<std::pair<std::wstring, std::wstring>> &files,
      const Pairs &meta = {}) {
    // The proxy has to outlive the transfer: releasing it earlier would cancel the upload. The
    // item list may go as soon as the call returns, since the transfer keeps its own copy.
    HCLOUDPROGRESSPROXY proxy = mgr.CreateProgressProxy(&sink);
    ICloudItemList *items = mgr.CreateItemList();
    for (const auto &[cloud, local] : files) {
      AddWithPairs(mgr, items, cloud.c_str(), local.c_str(), L"Template", meta);
    }
    UINT tid = 0;
    const HRESULT hr = mgr.UploadFolderFile(items, proxy, &tid);
    mgr.ReleaseItemList(items);
    std::pair<HRESULT, UINT> result{hr, tid};
    // A refused start makes no completion to wait for; its code is returned directly.
    if (SUCCEEDED(hr)) {
      result = sink.WaitDone();
      EXPECT_EQ(result.second, tid);
    }
    mgr.ReleaseProgressProxy(proxy);
    return result;
  }

  std::pair<HRESULT, UINT> Download(
      ICloudMgr &mgr, RecordingSink &sink,
      const std::vector<std::pair<std::wstring, std::wstring>> &files,
      bool contentService = false, __int64 size = -1) {
    HCLOUDPROGRESSPROXY proxy = mgr.CreateProgressProxy(&sink);
    ICloudItemList *items = mgr.CreateItemList();
    for (const auto &[cloud, local] : files) {
      // A size of 0 or more is sent as the expected size of every file in the list, and -1 sends
      // none. For a stored file of 10 bytes, 11 ends in kReadServer and 10 succeeds.
      if (size >= 0) {
        items->AddSizedItem(cloud.c_str(), local.c_str(), size);
      } else {
        items->AddItem(cloud.c_str(), local.c_str(), nullptr, nullptr, nullptr,
                       nullptr, nullptr);
      }
    }
    UINT tid = 0;
    // From here on the order is that of Upload: release the items, wait for the completion, and
    // only then release the proxy.
    const HRESULT hr = contentService ? mgr.DownloadFilesHX(items, proxy, &tid)
                                      : mgr.DownloadFiles(items, proxy, &tid);
    mgr.ReleaseItemList(items);
    std::pair<HRESULT, UINT> result{hr, tid};
    if (SUCCEEDED(hr)) {
      result = sink.WaitDone();
      EXPECT_EQ(result.second, tid);
    }
    mgr.ReleaseProgressProxy(proxy);
    return result;
  }

  // Keeps names that are not UTF-8 reachable: a stray byte 0xE9 becomes U+DCE9, which the library
  // can turn back into the same byte.
  std::wstring LocalW(const std::string &name) const {
    return utf8::DecodeSurrogateEscape((local_ / name).string());
  }

  // The content objects the backend keeps.
  std::size_t BlobCount() const { return backend_->ContentCount(); }

  // 64 MiB, or 67108864 bytes.
  std::uint64_t quota_ = 64ull << 20;
  fs::path dir_;
  fs::path local_;
  // Instances from NewMgr use its provider. Held in locals of the test body, they are gone before
  // TearDown resets this.
  std::unique_ptr<BackendHarness> backend_;
};

// Runs a suite of StoreTest cases against every backend that is built.
#define STORE_TEST_SUITE(suite)                                 \
  INSTANTIATE_TEST_SUITE_P(Backends, suite,                     \
                           ::testing::ValuesIn(HarnessNames()), \
                           [](const auto &info) { return info.param; })

}  // namespace storetest
