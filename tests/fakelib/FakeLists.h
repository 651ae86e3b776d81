// The fake's list and result objects. Each is created by one instance and
// registered by its interface address in S().objects, so that arguments can
// be recognised and recorded by content. Request lists record their
// mutating calls; change lists are filled from the script.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "cloudlib/CloudLists.h"
#include "tests/fakelib/FakeState.h"

namespace fakecloud {

enum class Kind { kStringList, kStringListSet, kItemList, kChangeList };

// "StringList", "StringListSet", "ItemList" or "ChangeList".
const char *KindName(Kind kind);

class ObjectBase {
 public:
  ObjectBase(Kind kind, std::uint64_t id, int inst)
      : kind(kind), id(id), inst(inst) {}
  ObjectBase(const ObjectBase &) = delete;
  ObjectBase &operator=(const ObjectBase &) = delete;
  virtual ~ObjectBase() = default;
  virtual const void *Address() const = 0;

  const Kind kind;
  const std::uint64_t id;
  const int inst;  // number of the creating instance
  const FakeCloudMgr *owner = nullptr;
  // The item list or set that took this object over, if any.
  ObjectBase *holder = nullptr;
  // Objects this one took over; freed with it.
  std::vector<ObjectBase *> held;
};

class StringList final : public ICloudStringList, public ObjectBase {
 public:
  StringList(std::uint64_t id, int inst)
      : ObjectBase(Kind::kStringList, id, inst) {}
  const void *Address() const override {
    return static_cast<const ICloudStringList *>(this);
  }

  HRESULT SetName(LPCWSTR pwszName) override;
  LPCWSTR GetName() override;
  UINT GetCount() override;
  LPCWSTR GetAt(UINT nIndex) override;
  HRESULT Add(LPCWSTR pwszText) override;

  OptText name;
  std::vector<OptText> entries;
};

class StringListSet final : public ICloudStringListSet, public ObjectBase {
 public:
  StringListSet(std::uint64_t id, int inst)
      : ObjectBase(Kind::kStringListSet, id, inst) {}
  const void *Address() const override {
    return static_cast<const ICloudStringListSet *>(this);
  }

  HRESULT Add(ICloudStringList *pList) override;
  UINT GetCount() override;
  ICloudStringList *GetAt(UINT nIndex) override;

  std::vector<ICloudStringList *> lists;
};

struct Item {
  bool sized = false;
  OptText cloud, local, media;  // AddItem; src = cloud, dst = local
  __int64 size = 0;             // AddSizedItem
  ICloudStringList *keys = nullptr;
  ICloudStringList *values = nullptr;
  ICloudStringListSet *named_keys = nullptr;
  ICloudStringListSet *value_lists = nullptr;
};

class ItemList final : public ICloudItemList, public ObjectBase {
 public:
  ItemList(std::uint64_t id, int inst)
      : ObjectBase(Kind::kItemList, id, inst) {}
  const void *Address() const override {
    return static_cast<const ICloudItemList *>(this);
  }

  HRESULT AddSizedItem(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                       __int64 i64Size) override;
  HRESULT AddItem(LPCWSTR pwszCloudPath, LPCWSTR pwszLocalPath,
                  LPCWSTR pwszMediaType, ICloudStringList *pMetaKeys,
                  ICloudStringList *pMetaValues,
                  ICloudStringListSet *pNamedKeyLists,
                  ICloudStringListSet *pValueLists) override;
  UINT GetCount() override;

  std::vector<Item> items;
};

// One scripted change entry with its key list.
struct EntryData {
  OptText text, hash;
  std::vector<std::pair<std::wstring, OptText>> meta;
  int a = 0, b = 0, c = 0;
  __int64 v64 = 0, modified = 0, created = 0;
  DWORD flags = 0;
  bool no_keys = false, no_entry = false;
  std::optional<UINT> meta_count;
  std::optional<int> text_len;
  std::map<std::wstring, int> key_len, value_len;
};

class KeyList final : public ICloudKeyList {
 public:
  explicit KeyList(const EntryData *data) : data_(data) {}
  BOOL Contains(LPCWSTR pwszKey) override;
  int IndexOf(LPCWSTR pwszKey) override;
  BOOL IsEmpty() override;
  LPCWSTR GetKeyAt(UINT nIndex) override;
  int GetTotalLength() override;
  UINT GetCount() override;
  int GetMaxKeyLength() override;
  int GetKeyLength(UINT nIndex) override;
  int CompareKey(UINT nIndex, LPCWSTR pwszKey) override;
  HRESULT GetKey(UINT nIndex, wchar_t *pwszBuffer, int nLength) override;

 private:
  int LengthAt(UINT nIndex) const;
  const EntryData *data_;
};

class ChangeEntry final : public ICloudChangeEntry {
 public:
  explicit ChangeEntry(const EntryData *data) : data_(data) {}
  __int64 GetModifiedTime() override;
  __int64 GetCreatedTime() override;
  int GetHashLength() override;
  HRESULT GetHash(wchar_t *pwszBuffer, int nLength) override;
  DWORD GetFlags() override;
  UINT GetMetaCount() override;
  int GetMetaKeyLength(UINT nIndex) override;
  HRESULT GetMetaKey(UINT nIndex, wchar_t *pwszBuffer, int nLength) override;
  int GetMetaValueLengthAt(UINT nIndex) override;
  HRESULT GetMetaValueAt(UINT nIndex, wchar_t *pwszBuffer,
                         int nLength) override;
  int GetTextLength() override;
  HRESULT GetText(wchar_t *pwszBuffer, int nLength) override;
  int GetValueA() override;
  int GetValueB() override;
  __int64 GetValue64() override;
  int GetValueC() override;

 private:
  const EntryData *data_;
};

class ChangeList final : public ICloudChangeList, public ObjectBase {
 public:
  ChangeList(std::uint64_t id, int inst)
      : ObjectBase(Kind::kChangeList, id, inst) {}
  const void *Address() const override {
    return static_cast<const ICloudChangeList *>(this);
  }

  UINT GetCount() override;
  BOOL IsEmpty() override;
  ICloudKeyList *GetMetaKeys(UINT nIndex) override;
  ICloudChangeEntry *GetChange(UINT nIndex) override;
  void Clear() override;
  UINT GetMetaCount(UINT nIndex) override;
  int GetMetaValueLength(UINT nIndex, LPCWSTR pwszKey) override;
  BOOL HasMetaValue(UINT nIndex, LPCWSTR pwszKey) override;
  HRESULT GetMetaValue(UINT nIndex, LPCWSTR pwszKey, wchar_t *pwszBuffer,
                       int nLength) override;

  // Replaces the content with a scripted page (lock held).
  void FillLocked(const json &page);
  void ClearLocked();

 private:
  struct Slot {
    std::unique_ptr<EntryData> data;
    std::unique_ptr<KeyList> keys;
    std::unique_ptr<ChangeEntry> entry;
  };
  const Slot *SlotAt(UINT nIndex) const;
  const OptText *ValueOf(UINT nIndex, LPCWSTR pwszKey) const;

  std::vector<Slot> slots_;
  bool empty_ = true;
};

// Recording by content (lock held). Null pointers give null; pointers the
// fake does not know give {"unknown": true}. `inst` is the instance the
// object is handed to: an object of another instance gets "foreign_inst".
json StringListJsonLocked(const ICloudStringList *p);
json SetListsJsonLocked(const ICloudStringListSet *p);
json ItemJsonLocked(const Item &item);
json ItemListJsonLocked(const ICloudItemList *p, int inst);
json ObjectIdJsonLocked(const void *p, int inst);

// The registered object at an interface address, or null (lock held).
ObjectBase *FindObjectLocked(const void *p);

}  // namespace fakecloud
