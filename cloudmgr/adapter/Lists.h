// The library's list objects: request lists handed in by callers (string
// lists, list sets, item lists) and the change lists that page fetches fill.
// Every object is a heap object owned through a unique_ptr: by the object
// pool while it is free, by its container once adopted (an item list owns
// the string lists and sets given to AddItem, a set owns its lists).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cloudlib/CloudLists.h"

namespace cloudmgr {

using OptText = std::optional<std::wstring>;

OptText CopyText(LPCWSTR text);
// Length in wide characters with the terminating null.
int TextLength(const std::wstring &text);
// Copies into a caller's buffer: E_POINTER for a null buffer, 0x80070057 for
// a length below 1, 0x8007007A when the text had to be cut (it is still
// terminated).
HRESULT CopyTextOut(const std::wstring &text, wchar_t *buffer, int length);

class StringList final : public ICloudStringList {
 public:
  HRESULT SetName(LPCWSTR pwszName) override;
  LPCWSTR GetName() override;
  UINT GetCount() override;
  LPCWSTR GetAt(UINT nIndex) override;
  HRESULT Add(LPCWSTR pwszText) override;

  // A copy of any list, read through its interface.
  static std::unique_ptr<StringList> CopyOf(ICloudStringList *list);

  const OptText &name() const { return name_; }
  const std::vector<OptText> &items() const { return items_; }

 private:
  OptText name_;
  std::vector<OptText> items_;
};

class StringListSet final : public ICloudStringListSet {
 public:
  HRESULT Add(ICloudStringList *pList) override;
  UINT GetCount() override;
  ICloudStringList *GetAt(UINT nIndex) override;

  static std::unique_ptr<StringListSet> CopyOf(ICloudStringListSet *set);
  const std::vector<std::unique_ptr<StringList>> &lists() const {
    return lists_;
  }

 private:
  std::vector<std::unique_ptr<StringList>> lists_;
};

// One request item. For a sized item `path` is the source and `localPath`
// the destination.
struct RequestItem {
  bool sized = false;
  OptText path;
  OptText localPath;
  OptText mediaType;
  __int64 size = -1;
  std::unique_ptr<StringList> metaKeys;
  std::unique_ptr<StringList> metaValues;
  std::unique_ptr<StringListSet> namedKeyLists;
  std::unique_ptr<StringListSet> valueLists;
};

class ItemList final : public ICloudItemList {
 public:
  HRESULT AddSizedItem(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                       __int64 i64Size) override;
  HRESULT AddItem(LPCWSTR pwszCloudPath, LPCWSTR pwszLocalPath,
                  LPCWSTR pwszMediaType, ICloudStringList *pMetaKeys,
                  ICloudStringList *pMetaValues,
                  ICloudStringListSet *pNamedKeyLists,
                  ICloudStringListSet *pValueLists) override;
  UINT GetCount() override;

  const std::vector<RequestItem> &items() const { return items_; }

 private:
  std::vector<RequestItem> items_;
};

// What a change list holds for one entry.
struct ChangeData {
  __int64 modified = 0;
  __int64 created = 0;
  std::wstring hash;
  DWORD flags = 0;
  std::vector<std::pair<std::wstring, std::wstring>> meta;
  std::wstring text;
  int valueA = 0;
  int valueB = 0;
  int valueC = 0;
  __int64 value64 = 0;
};

class KeyList final : public ICloudKeyList {
 public:
  explicit KeyList(std::vector<std::wstring> keys) : keys_(std::move(keys)) {}
  BOOL Contains(LPCWSTR pwszKey) override;
  int IndexOf(LPCWSTR pwszKey) override;  // -1 when absent
  BOOL IsEmpty() override;
  LPCWSTR GetKeyAt(UINT nIndex) override;
  int GetTotalLength() override;
  UINT GetCount() override;
  int GetMaxKeyLength() override;
  int GetKeyLength(UINT nIndex) override;  // 0 out of range
  // wcscmp's sign (-1, 0, 1); 1 for an index out of range or a null key.
  int CompareKey(UINT nIndex, LPCWSTR pwszKey) override;
  HRESULT GetKey(UINT nIndex, wchar_t *pwszBuffer, int nLength) override;

 private:
  std::vector<std::wstring> keys_;
};

class ChangeEntry final : public ICloudChangeEntry {
 public:
  explicit ChangeEntry(ChangeData data);
  ChangeEntry(const ChangeEntry &) = delete;  // the index points into d_
  ChangeEntry &operator=(const ChangeEntry &) = delete;
  __int64 GetModifiedTime() override { return d_.modified; }
  __int64 GetCreatedTime() override { return d_.created; }
  int GetHashLength() override;  // 0 without a digest
  HRESULT GetHash(wchar_t *pwszBuffer, int nLength) override;
  DWORD GetFlags() override { return d_.flags; }
  UINT GetMetaCount() override;
  int GetMetaKeyLength(UINT nIndex) override;
  HRESULT GetMetaKey(UINT nIndex, wchar_t *pwszBuffer, int nLength) override;
  int GetMetaValueLengthAt(UINT nIndex) override;
  HRESULT GetMetaValueAt(UINT nIndex, wchar_t *pwszBuffer,
                         int nLength) override;
  int GetTextLength() override;
  HRESULT GetText(wchar_t *pwszBuffer, int nLength) override;
  int GetValueA() override { return d_.valueA; }
  int GetValueB() override { return d_.valueB; }
  __int64 GetValue64() override { return d_.value64; }
  int GetValueC() override { return d_.valueC; }

  const ChangeData &data() const { return d_; }
  // The first value stored under `key`, or null.
  const std::wstring *FindValue(LPCWSTR key) const;

 private:
  ChangeData d_;
  // Key to the position of its first value, for entries with many pairs
  // (a lookup by key is then O(1); a short list is searched).
  std::unordered_map<std::wstring_view, std::size_t> index_;
};

class ChangeList final : public ICloudChangeList {
 public:
  UINT GetCount() override;
  BOOL IsEmpty() override;
  ICloudKeyList *GetMetaKeys(UINT nIndex) override;
  ICloudChangeEntry *GetChange(UINT nIndex) override;
  void Clear() override;
  UINT GetMetaCount(UINT nIndex) override;
  int GetMetaValueLength(UINT nIndex, LPCWSTR pwszKey) override;  // 0: none
  BOOL HasMetaValue(UINT nIndex, LPCWSTR pwszKey) override;
  HRESULT GetMetaValue(UINT nIndex, LPCWSTR pwszKey, wchar_t *pwszBuffer,
                       int nLength) override;

  void Append(ChangeData data);

 private:
  struct Slot {
    explicit Slot(ChangeData data);
    ChangeEntry entry;
    KeyList keys;
  };
  Slot *At(UINT index);
  std::vector<std::unique_ptr<Slot>> slots_;
};

}  // namespace cloudmgr
