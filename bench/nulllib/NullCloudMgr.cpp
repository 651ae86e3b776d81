// A cloud library that records nothing and reaches no store, for the
// request-building benchmarks: the module's own cost per entry shows only
// when the library under it costs next to nothing. Lists copy their texts as
// a real library does; every change page is the same page of 100 entries
// with 10 metadata pairs each; transfer starts succeed at once with thread id
// 1 and start no thread; every other call succeeds and writes nothing.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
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

std::wstring Copy(LPCWSTR text) { return text != nullptr ? text : L""; }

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

class StringList final : public ICloudStringList, public Object {
 public:
  using Interface = ICloudStringList;
  HRESULT SetName(LPCWSTR pwszName) override {
    named_ = pwszName != nullptr;
    name_ = Copy(pwszName);
    return S_OK;
  }
  LPCWSTR GetName() override { return named_ ? name_.c_str() : nullptr; }
  UINT GetCount() override { return static_cast<UINT>(texts_.size()); }
  LPCWSTR GetAt(UINT nIndex) override {
    return nIndex < texts_.size() ? texts_[nIndex].c_str() : nullptr;
  }
  HRESULT Add(LPCWSTR pwszText) override {
    texts_.push_back(Copy(pwszText));
    return S_OK;
  }

 private:
  bool named_ = false;
  std::wstring name_;
  std::vector<std::wstring> texts_;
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

struct Item {
  std::wstring cloud;
  std::wstring local;
  std::wstring media;
  __int64 size = 0;
};

class ItemList final : public ICloudItemList, public Object {
 public:
  using Interface = ICloudItemList;
  HRESULT AddSizedItem(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                       __int64 i64Size) override {
    items_.push_back({Copy(pwszSrcPath), Copy(pwszDstPath), L"", i64Size});
    return S_OK;
  }
  HRESULT AddItem(LPCWSTR pwszCloudPath, LPCWSTR pwszLocalPath,
                  LPCWSTR pwszMediaType, ICloudStringList *pMetaKeys,
                  ICloudStringList *pMetaValues,
                  ICloudStringListSet *pNamedKeyLists,
                  ICloudStringListSet *pValueLists) override {
    items_.push_back(
        {Copy(pwszCloudPath), Copy(pwszLocalPath), Copy(pwszMediaType), 0});
    for (void *held :
         {static_cast<void *>(pMetaKeys), static_cast<void *>(pMetaValues),
          static_cast<void *>(pNamedKeyLists),
          static_cast<void *>(pValueLists)}) {
      if (held != nullptr) held_.push_back(held);
    }
    return S_OK;
  }
  UINT GetCount() override { return static_cast<UINT>(items_.size()); }
  // The lists and sets handed over, which go with this list.
  const std::vector<void *> &Held() const { return held_; }

 private:
  std::vector<Item> items_;
  std::vector<void *> held_;
};

struct PageEntry {
  std::vector<std::pair<std::wstring, std::wstring>> meta;
  std::wstring text;
  int a = 0;
  int b = 0;
  int c = 0;
  __int64 v64 = 0;
};

class KeyList final : public ICloudKeyList {
 public:
  explicit KeyList(const PageEntry &entry) : entry_(entry) {}
  BOOL Contains(LPCWSTR pwszKey) override { return IndexOf(pwszKey) >= 0; }
  int IndexOf(LPCWSTR pwszKey) override {
    if (pwszKey == nullptr) return -1;
    for (std::size_t i = 0; i < entry_.meta.size(); ++i) {
      if (entry_.meta[i].first == pwszKey) return static_cast<int>(i);
    }
    return -1;
  }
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
// of the fake-library benchmark (bench/bench_fake.py, page_entries()).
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
  UINT GetCount() override { return filled_ ? ThePage().Count() : 0; }
  BOOL IsEmpty() override { return GetCount() == 0; }
  ICloudKeyList *GetMetaKeys(UINT nIndex) override {
    return nIndex < GetCount() ? ThePage().Keys(nIndex) : nullptr;
  }
  ICloudChangeEntry *GetChange(UINT nIndex) override {
    return nIndex < GetCount() ? ThePage().Change(nIndex) : nullptr;
  }
  void Clear() override { filled_ = false; }
  UINT GetMetaCount(UINT nIndex) override {
    return nIndex < GetCount()
               ? static_cast<UINT>(ThePage().Entry(nIndex).meta.size())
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
    if (nIndex >= GetCount() || pwszKey == nullptr) return nullptr;
    for (const auto &pair : ThePage().Entry(nIndex).meta) {
      if (pair.first == pwszKey) return &pair.second;
    }
    return nullptr;
  }
  bool filled_ = false;
};

class NullCloudMgr final : public ICloudMgr {
 public:
  NullCloudMgr() { ThePage(); }
  ~NullCloudMgr() = default;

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
  HRESULT ReleaseProgressProxy(HCLOUDPROGRESSPROXY) override { return S_OK; }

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

  HRESULT UploadMediaFiles(ICloudItemList *, HCLOUDPROGRESSPROXY,
                           UINT *puThreadId) override {
    return Started(puThreadId);
  }
  HRESULT CreateFolder(ICloudItemList *, int *) override { return S_OK; }
  HRESULT UploadFolderFile(ICloudItemList *, HCLOUDPROGRESSPROXY,
                           UINT *puThreadId) override {
    return Started(puThreadId);
  }
  HRESULT UpdateFolderMeta(int, ICloudItemList *, int *) override {
    return S_OK;
  }
  HRESULT DeleteCloudItem(LPCWSTR, int *) override { return S_OK; }
  HRESULT DownloadFiles(ICloudItemList *, HCLOUDPROGRESSPROXY,
                        UINT *puThreadId) override {
    return Started(puThreadId);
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
  HRESULT DownloadFilesHX(ICloudItemList *, HCLOUDPROGRESSPROXY,
                          UINT *puThreadId) override {
    return Started(puThreadId);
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
  static HRESULT Started(UINT *puThreadId) {
    if (puThreadId != nullptr) *puThreadId = 1;
    return S_OK;
  }
  static HRESULT Fill(ICloudChangeList *pChanges) {
    if (pChanges == nullptr) return E_POINTER;
    static_cast<ChangeList *>(pChanges)->Fill();
    return S_OK;
  }

  std::mutex mutex_;
  std::unordered_map<void *, std::unique_ptr<Object>> objects_;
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
