/*
 * Stores texts, request items and change entries, and gives callers either borrowed pointers into
 * the stored strings or copies in their own buffers. Request lists grow through their Add calls,
 * and nested lists are taken over from the object pool, so the container owns them afterwards.
 * Change data enters through ChangeList::Append, whose slot builds an entry and a matching key
 * list from it. A nonzero text length includes the terminating null, so it can be passed on as the
 * buffer length. The lists have no locks of their own.
 */
#include "cloudmgr/adapter/Lists.h"

#include <algorithm>
#include <climits>
#include <cwchar>
#include <new>

#include "cloudmgr/adapter/ObjectPool.h"
#include "cloudmgr/common/Errors.h"

namespace cloudmgr {
namespace {

// Runs the body of an Add or Set call and turns exceptions into result values, so that none leaves
// through the interface.
template <class F>
HRESULT Guarded(F &&f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return kOutOfMemory;
  } catch (...) {
    return E_FAIL;
  }
}

// Sizes above UINT_MAX are clamped; a plain cast would wrap to a small count.
UINT CountOf(std::size_t n) {
  return n > UINT_MAX ? UINT_MAX : static_cast<UINT>(n);
}

}  // namespace

// Null stays distinct from an empty text: null gives nullopt, L"" gives an empty string.
OptText CopyText(LPCWSTR text) {
  if (text == nullptr) return std::nullopt;
  return std::wstring(text);
}

// L"abc" gives 4 and an empty text 1. The comparison comes before the cast, so adding 1 cannot
// overflow.
int TextLength(const std::wstring &text) {
  return text.size() >= static_cast<std::size_t>(INT_MAX)
             ? INT_MAX
             : static_cast<int>(text.size()) + 1;
}

HRESULT CopyTextOut(const std::wstring &text, wchar_t *buffer, int length) {
  if (buffer == nullptr) return E_POINTER;
  // Must come before the subtraction below: a length of 0 would wrap to the largest size_t, and
  // the whole text would be copied.
  if (length < 1) return kInvalidArg;
  // One place is kept for the null. L"hello" with length 4 copies min(5, 3) = 3 characters, leaves
  // L"hel" and reports kBufferTooSmall; length 6 fits it whole.
  const std::size_t n =
      std::min(text.size(), static_cast<std::size_t>(length) - 1);
  std::wmemcpy(buffer, text.data(), n);
  buffer[n] = L'\0';
  return n == text.size() ? S_OK : kBufferTooSmall;
}

// ---- StringList

HRESULT StringList::SetName(LPCWSTR pwszName) {
  return Guarded([&] {
    name_ = CopyText(pwszName);
    return S_OK;
  });
}

LPCWSTR StringList::GetName() { return name_ ? name_->c_str() : nullptr; }

UINT StringList::GetCount() { return CountOf(items_.size()); }

// Null means either an index out of range or a stored null text. The pointer refers to the list's
// own string, and a later Add may invalidate it when the vector grows.
LPCWSTR StringList::GetAt(UINT nIndex) {
  if (nIndex >= items_.size() || !items_[nIndex]) return nullptr;
  return items_[nIndex]->c_str();
}

HRESULT StringList::Add(LPCWSTR pwszText) {
  return Guarded([&] {
    // A null text still takes a position and is counted.
    items_.push_back(CopyText(pwszText));
    return S_OK;
  });
}

// Reads `list` without a null check, so callers rule null out first.
std::unique_ptr<StringList> StringList::CopyOf(ICloudStringList *list) {
  auto copy = std::make_unique<StringList>();
  copy->name_ = CopyText(list->GetName());
  const UINT count = list->GetCount();
  for (UINT i = 0; i < count; ++i)
    copy->items_.push_back(CopyText(list->GetAt(i)));
  return copy;
}

// ---- StringListSet

HRESULT StringListSet::Add(ICloudStringList *pList) {
  if (pList == nullptr) return E_POINTER;
  return Guarded([&] {
    lists_.reserve(lists_.size() + 1);  // no throw after the adoption
    // On success the set owns the list itself, or a copy if the pool did not hold it.
    lists_.push_back(ObjectPool::Instance().AdoptStringList(pList));
    return S_OK;
  });
}

UINT StringListSet::GetCount() { return CountOf(lists_.size()); }

ICloudStringList *StringListSet::GetAt(UINT nIndex) {
  return nIndex < lists_.size() ? lists_[nIndex].get() : nullptr;
}

std::unique_ptr<StringListSet> StringListSet::CopyOf(ICloudStringListSet *set) {
  auto copy = std::make_unique<StringListSet>();
  const UINT count = set->GetCount();
  for (UINT i = 0; i < count; ++i) {
    // Null entries are skipped, so the copy can be shorter than its source and later lists move
    // up.
    if (ICloudStringList *list = set->GetAt(i)) {
      copy->lists_.push_back(StringList::CopyOf(list));
    }
  }
  return copy;
}

// ---- ItemList

HRESULT ItemList::AddSizedItem(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                               __int64 i64Size) {
  return Guarded([&] {
    // Filled completely before it is appended, so a failed allocation leaves the list unchanged.
    RequestItem item;
    item.sized = true;
    item.path = CopyText(pwszSrcPath);
    item.localPath = CopyText(pwszDstPath);
    item.size = i64Size;
    items_.push_back(std::move(item));
    return S_OK;
  });
}

HRESULT ItemList::AddItem(LPCWSTR pwszCloudPath, LPCWSTR pwszLocalPath,
                          LPCWSTR pwszMediaType, ICloudStringList *pMetaKeys,
                          ICloudStringList *pMetaValues,
                          ICloudStringListSet *pNamedKeyLists,
                          ICloudStringListSet *pValueLists) {
  return Guarded([&] {
    // The item is reserved first so that adopted lists always have an owner.
    items_.emplace_back();
    RequestItem &item = items_.back();
    auto &pool = ObjectPool::Instance();
    item.path = CopyText(pwszCloudPath);
    item.localPath = CopyText(pwszLocalPath);
    item.mediaType = CopyText(pwszMediaType);
    item.metaKeys = pool.AdoptStringList(pMetaKeys);
    // The same list may be passed for keys and values: the first adoption takes it from the pool,
    // the second no longer finds it there and copies it. It is still alive then, because
    // item.metaKeys owns it.
    item.metaValues = pool.AdoptStringList(pMetaValues);
    item.namedKeyLists = pool.AdoptStringListSet(pNamedKeyLists);
    item.valueLists = pool.AdoptStringListSet(pValueLists);
    return S_OK;
  });
}

UINT ItemList::GetCount() { return CountOf(items_.size()); }

// ---- KeyList

BOOL KeyList::Contains(LPCWSTR pwszKey) { return IndexOf(pwszKey) >= 0; }

int KeyList::IndexOf(LPCWSTR pwszKey) {
  if (pwszKey == nullptr) return -1;
  // Gives the first match when a key occurs twice. The INT_MAX bound keeps the position within the
  // return type.
  for (std::size_t i = 0; i < keys_.size() && i < INT_MAX; ++i) {
    if (keys_[i] == pwszKey) return static_cast<int>(i);
  }
  return -1;
}

BOOL KeyList::IsEmpty() { return keys_.empty(); }

LPCWSTR KeyList::GetKeyAt(UINT nIndex) {
  return nIndex < keys_.size() ? keys_[nIndex].c_str() : nullptr;
}

int KeyList::GetTotalLength() {
  // Summed in 64 bits and clamped at the end. Each key counts with its own null, so L"ab" and L"c"
  // give 3 + 2 = 5.
  long long total = 0;
  for (const auto &key : keys_) total += TextLength(key);
  return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

UINT KeyList::GetCount() { return CountOf(keys_.size()); }

// A buffer of this length holds any one key of the list; 0 means there are no keys.
int KeyList::GetMaxKeyLength() {
  int longest = 0;
  for (const auto &key : keys_) longest = std::max(longest, TextLength(key));
  return longest;
}

int KeyList::GetKeyLength(UINT nIndex) {
  return nIndex < keys_.size() ? TextLength(keys_[nIndex]) : 0;
}

int KeyList::CompareKey(UINT nIndex, LPCWSTR pwszKey) {
  if (nIndex >= keys_.size() || pwszKey == nullptr) return 1;
  // wcscmp promises only a sign, so its result is reduced to exactly -1, 0 or 1.
  const int c = std::wcscmp(keys_[nIndex].c_str(), pwszKey);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

HRESULT KeyList::GetKey(UINT nIndex, wchar_t *pwszBuffer, int nLength) {
  if (nIndex >= keys_.size()) return kInvalidArg;
  return CopyTextOut(keys_[nIndex], pwszBuffer, nLength);
}

// ---- ChangeEntry

int ChangeEntry::GetHashLength() {
  // An empty text elsewhere has length 1; here 0 marks the missing hash. GetHash still succeeds
  // then, writing just the null.
  return d_.hash.empty() ? 0 : TextLength(d_.hash);
}

HRESULT ChangeEntry::GetHash(wchar_t *pwszBuffer, int nLength) {
  return CopyTextOut(d_.hash, pwszBuffer, nLength);
}

UINT ChangeEntry::GetMetaCount() { return CountOf(d_.meta.size()); }

int ChangeEntry::GetMetaKeyLength(UINT nIndex) {
  return nIndex < d_.meta.size() ? TextLength(d_.meta[nIndex].first) : 0;
}

HRESULT ChangeEntry::GetMetaKey(UINT nIndex, wchar_t *pwszBuffer, int nLength) {
  if (nIndex >= d_.meta.size()) return kInvalidArg;
  return CopyTextOut(d_.meta[nIndex].first, pwszBuffer, nLength);
}

// Access by position reaches every pair, including repeated keys, while FindValue stops at the
// first.
int ChangeEntry::GetMetaValueLengthAt(UINT nIndex) {
  return nIndex < d_.meta.size() ? TextLength(d_.meta[nIndex].second) : 0;
}

HRESULT ChangeEntry::GetMetaValueAt(UINT nIndex, wchar_t *pwszBuffer,
                                    int nLength) {
  if (nIndex >= d_.meta.size()) return kInvalidArg;
  return CopyTextOut(d_.meta[nIndex].second, pwszBuffer, nLength);
}

int ChangeEntry::GetTextLength() { return TextLength(d_.text); }

HRESULT ChangeEntry::GetText(wchar_t *pwszBuffer, int nLength) {
  return CopyTextOut(d_.text, pwszBuffer, nLength);
}

namespace {
// Up to 8 pairs are searched in order; from 9 on the constructor builds the index.
constexpr std::size_t kIndexedPairs = 8;
}  // namespace

// The index holds views of the key strings inside d_.meta, so d_ is filled first and its pairs
// must not change afterwards.
ChangeEntry::ChangeEntry(ChangeData data) : d_(std::move(data)) {
  if (d_.meta.size() > kIndexedPairs) {
    index_.reserve(d_.meta.size());
    for (std::size_t i = 0; i < d_.meta.size(); ++i) {
      index_.emplace(d_.meta[i].first, i);  // the first of a key stays
    }
  }
}

const std::wstring *ChangeEntry::FindValue(LPCWSTR key) const {
  if (key == nullptr) return nullptr;
  // A non-empty index covers all keys, so a miss in it is final.
  if (!index_.empty()) {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &d_.meta[it->second].second;
  }
  // Searching from the front gives the first value of a repeated key, as the index does.
  for (const auto &[k, v] : d_.meta) {
    if (k == key) return &v;
  }
  return nullptr;
}

// ---- ChangeList

namespace {
// Keeps the order and repeats of the pairs, so key i of the list belongs to pair i of the entry.
std::vector<std::wstring> KeysOf(const ChangeData &data) {
  std::vector<std::wstring> keys;
  keys.reserve(data.meta.size());
  for (const auto &pair : data.meta) keys.push_back(pair.first);
  return keys;
}
}  // namespace

// The keys are read from the entry because `data` has already been moved from. This relies on
// `entry` being declared before `keys` in Slot.
ChangeList::Slot::Slot(ChangeData data)
    : entry(std::move(data)), keys(KeysOf(entry.data())) {}

ChangeList::Slot *ChangeList::At(UINT index) {
  return index < slots_.size() ? slots_[index].get() : nullptr;
}

UINT ChangeList::GetCount() { return CountOf(slots_.size()); }

BOOL ChangeList::IsEmpty() { return slots_.empty(); }

// The list belongs to the slot; the pointer lasts until Clear or the end of the change list.
ICloudKeyList *ChangeList::GetMetaKeys(UINT nIndex) {
  Slot *slot = At(nIndex);
  return slot ? &slot->keys : nullptr;
}

ICloudChangeEntry *ChangeList::GetChange(UINT nIndex) {
  Slot *slot = At(nIndex);
  return slot ? &slot->entry : nullptr;
}

// Ends every entry and key list handed out by GetChange and GetMetaKeys.
void ChangeList::Clear() { slots_.clear(); }

UINT ChangeList::GetMetaCount(UINT nIndex) {
  Slot *slot = At(nIndex);
  return slot ? slot->entry.GetMetaCount() : 0;
}

int ChangeList::GetMetaValueLength(UINT nIndex, LPCWSTR pwszKey) {
  Slot *slot = At(nIndex);
  const std::wstring *value = slot ? slot->entry.FindValue(pwszKey) : nullptr;
  // An empty value gives 1, so 0 tells a missing entry or key apart from it.
  return value ? TextLength(*value) : 0;
}

BOOL ChangeList::HasMetaValue(UINT nIndex, LPCWSTR pwszKey) {
  Slot *slot = At(nIndex);
  return slot && slot->entry.FindValue(pwszKey) != nullptr;
}

HRESULT ChangeList::GetMetaValue(UINT nIndex, LPCWSTR pwszKey,
                                 wchar_t *pwszBuffer, int nLength) {
  // Each failure has its own value: a null key, then a bad index, then an absent key.
  if (pwszKey == nullptr) return E_POINTER;
  Slot *slot = At(nIndex);
  if (slot == nullptr) return kInvalidArg;
  const std::wstring *value = slot->entry.FindValue(pwszKey);
  if (value == nullptr) return kNotFound;
  return CopyTextOut(*value, pwszBuffer, nLength);
}

void ChangeList::Append(ChangeData data) {
  // Each slot has its own heap block, so growing the vector moves neither entries nor key lists,
  // and pointers to them stay valid.
  slots_.push_back(std::make_unique<Slot>(std::move(data)));
}

}  // namespace cloudmgr
