// A cloud library that stores nothing and reaches no store, for the
// benchmarks of the module's own work: the module's cost per entry or per
// event shows only when the library under it costs next to nothing. Lists
// count what they are given and keep no text (a real library copies what it
// keeps; keeping nothing is the least any library can do); every change page
// is the same page of 100 entries with 10 metadata pairs each, whose values
// are found by key through an index; transfer starts succeed at once with
// thread id 1 and start no thread, unless NullCloud_SetEvents(n) asked for
// events: then a start with a progress sink runs a thread of its own that
// sends n progress events and the completion (see the exports at the end).
// Every other call succeeds and writes nothing.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cloudlib/ICloudMgr.h"

namespace {

constexpr UINT kPageEntries = 100;
constexpr UINT kPagePairs = 10;

// Everything an instance creates; it frees what is left at its release.
struct Object {
  virtual ~Object() = default;
};

std::wstring Widen(const char *text) {
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

HRESULT CopyOut(const std::wstring &text, wchar_t *buffer, int length) {
  if (buffer == nullptr || length <= 0) return E_POINTER;
  const std::size_t n =
      std::min(text.size(), static_cast<std::size_t>(length - 1));
  text.copy(buffer, n);
  buffer[n] = L'\0';
  return S_OK;
}

int LengthOf(const std::wstring &text) {
  return static_cast<int>(text.size()) + 1;
}

// Counts its entries and keeps none of them.
class StringList final : public ICloudStringList, public Object {
 public:
  using Interface = ICloudStringList;
  HRESULT SetName(LPCWSTR) override { return S_OK; }
  LPCWSTR GetName() override { return nullptr; }
  UINT GetCount() override { return count_; }
  LPCWSTR GetAt(UINT) override { return nullptr; }
  HRESULT Add(LPCWSTR) override {
    ++count_;
    return S_OK;
  }

 private:
  UINT count_ = 0;
};

class StringListSet final : public ICloudStringListSet, public Object {
 public:
  using Interface = ICloudStringListSet;
  HRESULT Add(ICloudStringList *pList) override {
    if (pList == nullptr) return E_POINTER;
    lists_.push_back(pList);
    return S_OK;
  }
  UINT GetCount() override { return static_cast<UINT>(lists_.size()); }
  ICloudStringList *GetAt(UINT nIndex) override {
    return nIndex < lists_.size() ? lists_[nIndex] : nullptr;
  }
  const std::vector<ICloudStringList *> &Lists() const { return lists_; }

 private:
  std::vector<ICloudStringList *> lists_;
};

// Counts its items and keeps only the lists and sets handed over, which go
// with it.
class ItemList final : public ICloudItemList, public Object {
 public:
  using Interface = ICloudItemList;
  HRESULT AddSizedItem(LPCWSTR, LPCWSTR, __int64) override {
    ++count_;
    return S_OK;
  }
  HRESULT AddItem(LPCWSTR, LPCWSTR, LPCWSTR, ICloudStringList *pMetaKeys,
                  ICloudStringList *pMetaValues,
                  ICloudStringListSet *pNamedKeyLists,
                  ICloudStringListSet *pValueLists) override {
    ++count_;
    for (void *held :
         {static_cast<void *>(pMetaKeys), static_cast<void *>(pMetaValues),
          static_cast<void *>(pNamedKeyLists),
          static_cast<void *>(pValueLists)}) {
      if (held != nullptr) held_.push_back(held);
    }
    return S_OK;
  }
  UINT GetCount() override { return count_; }
  const std::vector<void *> &Held() const { return held_; }

 private:
  UINT count_ = 0;
  std::vector<void *> held_;
};

// The position of each of a few keys: open addressing over a hash of the
// key's text, at most half full, so a lookup hashes the text once and
// compares it with one key, rarely two.
class KeyIndex {
 public:
  void Build(const std::vector<std::pair<std::wstring, std::wstring>> &meta) {
    std::size_t size = 4;
    while (size < 2 * meta.size()) size *= 2;
    slots_.assign(size, Slot{});
    for (std::size_t i = 0; i < meta.size(); ++i) {
      const std::wstring &key = meta[i].first;
      const std::uint32_t hash = Hash(key.c_str(), key.size());
      std::size_t at = hash & (size - 1);
      while (slots_[at].key != nullptr) at = (at + 1) & (size - 1);
      slots_[at] = Slot{&key, hash, static_cast<int>(i)};
    }
  }

  int Find(LPCWSTR key) const {
    if (key == nullptr || slots_.empty()) return -1;
    const std::size_t length = std::wcslen(key);
    const std::uint32_t hash = Hash(key, length);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask; slots_[at].key != nullptr;
         at = (at + 1) & mask) {
      const Slot &slot = slots_[at];
      if (slot.hash == hash && slot.key->size() == length &&
          std::wmemcmp(slot.key->data(), key, length) == 0) {
        return slot.position;
      }
    }
    return -1;
  }

 private:
  struct Slot {
    const std::wstring *key = nullptr;
    std::uint32_t hash = 0;
    int position = -1;
  };
  static std::uint32_t Hash(const wchar_t *text, std::size_t length) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (std::size_t i = 0; i < length; ++i) {
      hash = (hash ^ static_cast<std::uint32_t>(text[i])) * 16777619u;
    }
    return hash;
  }
  std::vector<Slot> slots_;
};

struct PageEntry {
  std::vector<std::pair<std::wstring, std::wstring>> meta;
  KeyIndex index;  // of meta's keys
  std::wstring text;
  int a = 0;
  int b = 0;
  int c = 0;
  __int64 v64 = 0;

  int IndexOf(LPCWSTR key) const { return index.Find(key); }

  // Callers ask for the keys in order, and for each key more than once: the
  // key after the last one found (`hint`), and that one itself, are tried
  // first; `hint` becomes the position found.
  int IndexOf(LPCWSTR key, std::size_t &hint) const {
    if (key == nullptr) return -1;
    for (std::size_t at : {hint + 1, hint}) {
      if (at < meta.size() && Same(meta[at].first, key)) {
        hint = at;
        return static_cast<int>(at);
      }
    }
    const int found = index.Find(key);
    if (found >= 0) hint = static_cast<std::size_t>(found);
    return found;
  }

 private:
  static bool Same(const std::wstring &mine, LPCWSTR key) {
    std::size_t i = 0;
    for (; i < mine.size(); ++i) {
      if (key[i] != mine[i]) return false;
    }
    return key[i] == L'\0';
  }
};

class KeyList final : public ICloudKeyList {
 public:
  explicit KeyList(const PageEntry &entry) : entry_(entry) {}
  BOOL Contains(LPCWSTR pwszKey) override { return IndexOf(pwszKey) >= 0; }
  int IndexOf(LPCWSTR pwszKey) override { return entry_.IndexOf(pwszKey); }
  BOOL IsEmpty() override { return entry_.meta.empty(); }
  LPCWSTR GetKeyAt(UINT nIndex) override {
    return nIndex < entry_.meta.size() ? entry_.meta[nIndex].first.c_str()
                                       : nullptr;
  }
  int GetTotalLength() override {
    int total = 0;
    for (const auto &pair : entry_.meta) total += LengthOf(pair.first);
    return total;
  }
  UINT GetCount() override { return static_cast<UINT>(entry_.meta.size()); }
  int GetMaxKeyLength() override {
    int longest = 0;
    for (const auto &pair : entry_.meta) {
      longest = std::max(longest, LengthOf(pair.first));
    }
    return longest;
  }
  int GetKeyLength(UINT nIndex) override {
    return nIndex < entry_.meta.size() ? LengthOf(entry_.meta[nIndex].first)
                                       : 0;
  }
  int CompareKey(UINT nIndex, LPCWSTR pwszKey) override {
    if (nIndex >= entry_.meta.size() || pwszKey == nullptr) return -1;
    return entry_.meta[nIndex].first.compare(pwszKey);
  }
  HRESULT GetKey(UINT nIndex, wchar_t *pwszBuffer, int nLength) override {
    if (nIndex >= entry_.meta.size()) return E_FAIL;
    return CopyOut(entry_.meta[nIndex].first, pwszBuffer, nLength);
  }

 private:
  const PageEntry &entry_;
};

class ChangeEntry final : public ICloudChangeEntry {
 public:
  explicit ChangeEntry(const PageEntry &entry) : entry_(entry) {}
  __int64 GetModifiedTime() override { return 0; }
  __int64 GetCreatedTime() override { return 0; }
  int GetHashLength() override { return 1; }
  HRESULT GetHash(wchar_t *pwszBuffer, int nLength) override {
    return CopyOut(L"", pwszBuffer, nLength);
  }
  DWORD GetFlags() override { return 0; }
  UINT GetMetaCount() override { return static_cast<UINT>(entry_.meta.size()); }
  int GetMetaKeyLength(UINT nIndex) override {
    return nIndex < entry_.meta.size() ? LengthOf(entry_.meta[nIndex].first)
                                       : 0;
  }
  HRESULT GetMetaKey(UINT nIndex, wchar_t *pwszBuffer, int nLength) override {
    if (nIndex >= entry_.meta.size()) return E_FAIL;
    return CopyOut(entry_.meta[nIndex].first, pwszBuffer, nLength);
  }
  int GetMetaValueLengthAt(UINT nIndex) override {
    return nIndex < entry_.meta.size() ? LengthOf(entry_.meta[nIndex].second)
                                       : 0;
  }
  HRESULT GetMetaValueAt(UINT nIndex, wchar_t *pwszBuffer,
                         int nLength) override {
    if (nIndex >= entry_.meta.size()) return E_FAIL;
    return CopyOut(entry_.meta[nIndex].second, pwszBuffer, nLength);
  }
  int GetTextLength() override { return LengthOf(entry_.text); }
  HRESULT GetText(wchar_t *pwszBuffer, int nLength) override {
    return CopyOut(entry_.text, pwszBuffer, nLength);
  }
  int GetValueA() override { return entry_.a; }
  int GetValueB() override { return entry_.b; }
  __int64 GetValue64() override { return entry_.v64; }
  int GetValueC() override { return entry_.c; }

 private:
  const PageEntry &entry_;
};

// The one page every fetch returns; the same content as the scripted page
// of the fake-library benchmark (bench/bench_module.py, page_entries()).
class Page {
 public:
  Page() {
    char text[64];
    entries_.resize(kPageEntries);
    for (UINT i = 0; i < kPageEntries; ++i) {
      PageEntry &e = entries_[i];
      std::snprintf(text, sizeof(text), "/c/feed/item%03u.preset", i);
      e.text = Widen(text);
      for (UINT j = 0; j < kPagePairs; ++j) {
        std::snprintf(text, sizeof(text), "key%u", j);
        std::wstring key = Widen(text);
        std::snprintf(text, sizeof(text), "value %03u/%u", i, j);
        e.meta.emplace_back(std::move(key), Widen(text));
      }
      e.index.Build(e.meta);
      e.a = 1;
      e.b = static_cast<int>(i % 2);
      e.c = 1000 + static_cast<int>(i);
      e.v64 = 4096LL * i;
    }
    keys_.reserve(entries_.size());
    changes_.reserve(entries_.size());
    for (const PageEntry &e : entries_) {
      keys_.emplace_back(e);
      changes_.emplace_back(e);
    }
  }
  UINT Count() const { return static_cast<UINT>(entries_.size()); }
  const PageEntry &Entry(UINT i) const { return entries_[i]; }
  ICloudKeyList *Keys(UINT i) { return &keys_[i]; }
  ICloudChangeEntry *Change(UINT i) { return &changes_[i]; }

 private:
  std::vector<PageEntry> entries_;
  std::vector<KeyList> keys_;
  std::vector<ChangeEntry> changes_;
};

Page &ThePage() {
  static Page page;
  return page;
}

class ChangeList final : public ICloudChangeList, public Object {
 public:
  using Interface = ICloudChangeList;
  void Fill() { filled_ = true; }
  UINT GetCount() override { return filled_ ? page_.Count() : 0; }
  BOOL IsEmpty() override { return GetCount() == 0; }
  ICloudKeyList *GetMetaKeys(UINT nIndex) override {
    return nIndex < GetCount() ? page_.Keys(nIndex) : nullptr;
  }
  ICloudChangeEntry *GetChange(UINT nIndex) override {
    return nIndex < GetCount() ? page_.Change(nIndex) : nullptr;
  }
  void Clear() override { filled_ = false; }
  UINT GetMetaCount(UINT nIndex) override {
    return nIndex < GetCount()
               ? static_cast<UINT>(page_.Entry(nIndex).meta.size())
               : 0;
  }
  int GetMetaValueLength(UINT nIndex, LPCWSTR pwszKey) override {
    const std::wstring *value = Find(nIndex, pwszKey);
    return value != nullptr ? LengthOf(*value) : 0;
  }
  BOOL HasMetaValue(UINT nIndex, LPCWSTR pwszKey) override {
    return Find(nIndex, pwszKey) != nullptr;
  }
  HRESULT GetMetaValue(UINT nIndex, LPCWSTR pwszKey, wchar_t *pwszBuffer,
                       int nLength) override {
    const std::wstring *value = Find(nIndex, pwszKey);
    if (value == nullptr) return E_FAIL;
    return CopyOut(*value, pwszBuffer, nLength);
  }

 private:
  const std::wstring *Find(UINT nIndex, LPCWSTR pwszKey) {
    if (nIndex >= GetCount()) return nullptr;
    const PageEntry &entry = page_.Entry(nIndex);
    const int at = entry.IndexOf(pwszKey, hint_);
    return at >= 0 ? &entry.meta[static_cast<std::size_t>(at)].second : nullptr;
  }
  Page &page_ = ThePage();
  std::size_t hint_ = static_cast<std::size_t>(-1);  // of the last key found
  bool filled_ = false;
};

// The events a transfer start sends (NullCloud_SetEvents) and the threads
// that send them: each sends that many progress events for one path, the
// same values every time, then the completion, and ends.
class EventThreads {
 public:
  EventThreads() = default;
  // Threads still running at exit send to sinks that refuse events by then.
  ~EventThreads() { Join(); }
  EventThreads(const EventThreads &) = delete;
  EventThreads &operator=(const EventThreads &) = delete;

  void SetEvents(long long events) { events_.store(events); }
  long long Events() const { return events_.load(); }

  // Starts a thread that sends the events to `sink` as transfer `tid`.
  bool Start(BackgroundUploadProgress *sink, UINT tid, long long events) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      threads_.emplace_back(&EventThreads::Send, sink, tid, events);
    } catch (const std::system_error &) {
      return false;
    }
    return true;
  }

  // Joins every thread started so far but the caller's own.
  void Join() {
    std::vector<std::thread> joining;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto &thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
          thread.detach();
        } else {
          joining.push_back(std::move(thread));
        }
      }
      threads_.clear();
    }
    for (auto &thread : joining) thread.join();
  }

 private:
  static void Send(BackgroundUploadProgress *sink, UINT tid, long long events) {
    const __int64 fileSent = 1, fileTotal = 2, sent = 4, total = 5;
    const DWORD fileSeconds = 3, seconds = 6, rate = 7;
    for (long long i = 0; i < events; ++i) {
      sink->OnFileProgress(kEventPath, fileSent, fileTotal, fileSeconds, sent,
                           total, seconds, rate);
    }
    sink->OnBackgroundUploadComplete(S_OK, tid);
  }

  static constexpr const wchar_t *kEventPath = L"/c/p/a.preset";
  std::atomic<long long> events_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

EventThreads &TheEventThreads() {
  static EventThreads threads;
  return threads;
}

class NullCloudMgr final : public ICloudMgr {
 public:
  NullCloudMgr() { ThePage(); }
  ~NullCloudMgr() { TheEventThreads().Join(); }

  ICloudStringList *CreateStringList() override { return Make<StringList>(); }
  HRESULT ReleaseStringList(ICloudStringList *pList) override {
    return Free(pList);
  }
  ICloudStringListSet *CreateStringListSet() override {
    return Make<StringListSet>();
  }
  HRESULT ReleaseStringListSet(ICloudStringListSet *pSet) override {
    return Free(pSet);
  }
  ICloudItemList *CreateItemList() override { return Make<ItemList>(); }
  HRESULT ReleaseItemList(ICloudItemList *pList) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = objects_.find(pList);
    if (found == objects_.end()) return E_POINTER;
    auto *list = static_cast<ItemList *>(pList);
    for (void *held : list->Held()) {
      auto set = objects_.find(held);
      if (set == objects_.end()) continue;
      if (auto *lists = dynamic_cast<StringListSet *>(set->second.get())) {
        for (ICloudStringList *l : lists->Lists()) objects_.erase(l);
      }
      objects_.erase(set);
    }
    objects_.erase(found);
    return S_OK;
  }
  ICloudChangeList *CreateChangeList() override { return Make<ChangeList>(); }
  HRESULT ReleaseChangeList(ICloudChangeList *pList) override {
    return Free(pList);
  }

  HCLOUDPROGRESSPROXY CreateProgressProxy(UploadProgress *pSink) override {
    return pSink != nullptr ? static_cast<HCLOUDPROGRESSPROXY>(pSink)
                            : static_cast<HCLOUDPROGRESSPROXY>(this);
  }
  // After it no event thread calls a sink any more.
  HRESULT ReleaseProgressProxy(HCLOUDPROGRESSPROXY) override {
    TheEventThreads().Join();
    return S_OK;
  }

  HRESULT SetInitInfo(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR,
                      LPCWSTR) override {
    return S_OK;
  }
  HRESULT GetInitStatus() override { return S_OK; }
  HRESULT SignOut() override { return S_OK; }
  HRESULT IsAuthorized(bool *) override { return S_OK; }
  HRESULT SetTimeout(DWORD) override { return S_OK; }
  HRESULT Authorize(LPCWSTR, int *) override { return S_OK; }

  HRESULT GetAccountInfo(CloudAccountInfo *, int *) override { return S_OK; }
  HRESULT GetStorageInfo(double *, double *, int *) override { return S_OK; }
  int GetInfoURLLength(E_INFO_URL_TYPE) override { return 0; }
  HRESULT GetInfoURL(E_INFO_URL_TYPE, wchar_t *, int) override { return S_OK; }

  HRESULT UploadMediaFiles(ICloudItemList *, HCLOUDPROGRESSPROXY hProxy,
                           UINT *puThreadId) override {
    return Started(hProxy, puThreadId);
  }
  HRESULT CreateFolder(ICloudItemList *, int *) override { return S_OK; }
  HRESULT UploadFolderFile(ICloudItemList *, HCLOUDPROGRESSPROXY hProxy,
                           UINT *puThreadId) override {
    return Started(hProxy, puThreadId);
  }
  HRESULT UpdateFolderMeta(int, ICloudItemList *, int *) override {
    return S_OK;
  }
  HRESULT DeleteCloudItem(LPCWSTR, int *) override { return S_OK; }
  HRESULT DownloadFiles(ICloudItemList *, HCLOUDPROGRESSPROXY hProxy,
                        UINT *puThreadId) override {
    return Started(hProxy, puThreadId);
  }

  HRESULT GetChangePageCountHX(int *, int, LONG *, int, LONG, int *) override {
    return S_OK;
  }
  HRESULT GetChangePageCount(int *, int *, int, int, int, int *) override {
    return S_OK;
  }
  HRESULT GetChangePageHX(ICloudChangeList *pChanges, int, int, int,
                          ICloudItemList *, LONG, int *) override {
    return Fill(pChanges);
  }
  HRESULT GetChangePage(ICloudChangeList *pChanges, int, int, ICloudItemList *,
                        LONG, int, int *) override {
    return Fill(pChanges);
  }

  HRESULT QueryCloudFileExist(LPCWSTR, bool *, __int64 *, int *) override {
    return S_OK;
  }
  HRESULT QueryCloudFolderExist(LPCWSTR, bool *, int *) override {
    return S_OK;
  }
  HRESULT RenameCloudItem(LPCWSTR, LPCWSTR, int *) override { return S_OK; }
  HRESULT CopyCloudFolder(LPCWSTR, LPCWSTR, int, int *) override {
    return S_OK;
  }
  HRESULT MoveCloudItem(LPCWSTR, LPCWSTR, int *) override { return S_OK; }
  HRESULT GetCloudFolderSize(LPCWSTR, __int64 *, int *) override {
    return S_OK;
  }
  HRESULT CancelAllTransfers() override { return S_OK; }
  HRESULT GetLastServerCode(int *) override { return S_OK; }
  int GetErrorTextLength(HRESULT) override { return 0; }
  HRESULT GetErrorText(HRESULT, wchar_t *, int) override { return S_OK; }

  HRESULT AuthorizeHX(LPCWSTR, LPCWSTR, int *) override { return S_OK; }
  HRESULT DownloadFilesHX(ICloudItemList *, HCLOUDPROGRESSPROXY hProxy,
                          UINT *puThreadId) override {
    return Started(hProxy, puThreadId);
  }

 private:
  template <typename T>
  T *Make() {
    auto object = std::make_unique<T>();
    T *raw = object.get();
    std::lock_guard<std::mutex> lock(mutex_);
    objects_.emplace(
        static_cast<void *>(static_cast<typename T::Interface *>(raw)),
        std::move(object));
    return raw;
  }
  HRESULT Free(void *p) {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_.erase(p) == 1 ? S_OK : E_POINTER;
  }
  // Thread id 1 and no thread; with events asked for and a sink, a thread
  // of its own with a fresh id.
  HRESULT Started(HCLOUDPROGRESSPROXY proxy, UINT *puThreadId) {
    UINT tid = 1;
    const long long events = TheEventThreads().Events();
    if (events > 0 && proxy != nullptr && proxy != this) {
      tid = nextThreadId_.fetch_add(1);
      auto *sink = static_cast<BackgroundUploadProgress *>(
          static_cast<UploadProgress *>(proxy));
      if (!TheEventThreads().Start(sink, tid, events)) return E_FAIL;
    }
    if (puThreadId != nullptr) *puThreadId = tid;
    return S_OK;
  }
  static HRESULT Fill(ICloudChangeList *pChanges) {
    if (pChanges == nullptr) return E_POINTER;
    static_cast<ChangeList *>(pChanges)->Fill();
    return S_OK;
  }

  std::mutex mutex_;
  std::unordered_map<void *, std::unique_ptr<Object>> objects_;
  std::atomic<UINT> nextThreadId_{2};
};

}  // namespace

CLOUDMGR_EXPORT ICloudMgr *CreateOVCloudMgr() {
  auto mgr = std::make_unique<NullCloudMgr>();
  return mgr.release();
}

CLOUDMGR_EXPORT HRESULT ReleaseOVCloudMgr(ICloudMgr *pMgr) {
  if (pMgr == nullptr) return E_POINTER;
  std::unique_ptr<NullCloudMgr> owned(static_cast<NullCloudMgr *>(pMgr));
  return S_OK;
}

// The benchmarks' control (ctypes lets the interpreter lock go around each
// call). Every transfer start with a progress sink from now on sends
// `events` progress events from a thread of its own (0: none, no thread).
CLOUDMGR_EXPORT void NullCloud_SetEvents(long long events) {
  TheEventThreads().SetEvents(events);
}

// Waits until every event thread started so far has ended.
CLOUDMGR_EXPORT void NullCloud_WaitIdle() { TheEventThreads().Join(); }
