// Change feed paging of the storage and the content service.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cwchar>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "callback/GilReleaseScope.h"
#include "callback/PyRef.h"
#include "diagnostics/DbgLog.h"
#include "wrapper/PyArgs.h"
#include "wrapper/PyCloudMgrWrapper.h"
#include "wrapper/PyText.h"
#include "wrapper/RequestLists.h"

namespace {

constexpr std::size_t kCachedKeys = 64;  // a power of two

// A text buffer reused for every text of a page: Fetch(length, fill) makes
// room for `length` (> 0) wide characters, terminator included, lets
// `fill(buffer, length)` write them and terminates the buffer at its end
// whatever the filler wrote. The text stays valid until the next Fetch.
// Null with a Python error set when there is no memory for it.
class TextBuffer {
 public:
  template <typename Fill>
  const wchar_t *Fetch(int length, Fill &&fill) {
    const auto size = static_cast<std::size_t>(length);
    if (m_buffer.size() < size) {
      try {
        m_buffer.resize(size);
      } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return nullptr;
      }
    }
    std::fill_n(m_buffer.begin(), size, L'\0');
    fill(m_buffer.data(), length);
    m_buffer[size - 1] = L'\0';
    return m_buffer.data();
  }

 private:
  std::vector<wchar_t> m_buffer;
};

// The key str objects of one page. Pages repeat the same few keys in every
// entry, mostly in the same order, so each key's str is made once per page
// and shared by the entries' metadata dicts, its hash computed once. A small
// table indexed by a hash of the key's text, where a key whose slot holds
// another key takes the slot; the slot of the key last found at each
// position of an entry is tried first.
class KeyStrings {
 public:
  KeyStrings() { m_byPosition.fill(0); }
  KeyStrings(const KeyStrings &) = delete;
  KeyStrings &operator=(const KeyStrings &) = delete;

  // The str of `key` (a library text, up to its first null within
  // `maxChars`), the key at `position` of its entry; borrowed from the
  // table. Null with a Python error set when no str can be made.
  PyObject *Get(const wchar_t *key, std::size_t maxChars, UINT position) {
    std::uint8_t &hint = m_byPosition[position % kCachedKeys];
    if (Holds(m_slots[hint], key, maxChars)) return m_slots[hint].str.get();
    const std::size_t length = wcsnlen(key, maxChars);
    std::uint32_t hash = 2166136261u;  // FNV-1a over the characters
    for (std::size_t i = 0; i < length; ++i) {
      hash = (hash ^ static_cast<std::uint32_t>(key[i])) * 16777619u;
    }
    hint = static_cast<std::uint8_t>(hash & (kCachedKeys - 1));
    Slot &slot = m_slots[hint];
    if (Holds(slot, key, maxChars)) return slot.str.get();
    PyRef str = PyRef::Steal(StrFromLibraryText(key, length));
    if (!str) return nullptr;
    try {
      slot.offset = m_texts.size();
      m_texts.append(key, length);
    } catch (const std::bad_alloc &) {
      slot.str = PyRef();
      PyErr_NoMemory();
      return nullptr;
    }
    slot.length = length;
    slot.str = std::move(str);
    return slot.str.get();
  }

 private:
  struct Slot {
    std::size_t offset = 0;  // of the key's text in m_texts
    std::size_t length = 0;
    PyRef str;
  };

  // Whether `slot` holds the text of `key` (up to its first null within
  // `maxChars`).
  bool Holds(const Slot &slot, const wchar_t *key, std::size_t maxChars) const {
    if (!slot.str || slot.length > maxChars) return false;
    const wchar_t *mine = m_texts.data() + slot.offset;
    for (std::size_t i = 0; i < slot.length; ++i) {
      if (key[i] != mine[i]) return false;
    }
    return slot.length == maxChars || key[slot.length] == L'\0';
  }

  std::array<Slot, kCachedKeys> m_slots;
  std::array<std::uint8_t, kCachedKeys> m_byPosition;
  std::wstring m_texts;
};

// What building one page reuses from entry to entry.
struct PageScratch {
  TextBuffer key;
  TextBuffer value;
  TextBuffer text;
  KeyStrings keys;
};

// The metadata of entry `index`: key text to value text. Keys and values
// whose length is 0 or less are left out. Null with a Python error set on
// failure.
PyObject *BuildMetadata(ICloudChangeList *changes, UINT index,
                        ICloudKeyList *keys, UINT keyCount,
                        PageScratch &scratch) {
  PyRef metadata = PyRef::Steal(PyDict_New());
  if (metadata.get() == nullptr) return nullptr;
  for (UINT j = 0; j < keyCount; ++j) {
    const int keyLength = keys->GetKeyLength(j);
    if (keyLength <= 0) continue;
    const wchar_t *key = scratch.key.Fetch(
        keyLength,
        [&](wchar_t *buffer, int length) { keys->GetKey(j, buffer, length); });
    if (key == nullptr) return nullptr;
    const int valueLength = changes->GetMetaValueLength(index, key);
    if (valueLength <= 0) continue;
    const wchar_t *value =
        scratch.value.Fetch(valueLength, [&](wchar_t *buffer, int length) {
          changes->GetMetaValue(index, key, buffer, length);
        });
    if (value == nullptr) return nullptr;
    PyObject *keyStr =
        scratch.keys.Get(key, static_cast<std::size_t>(keyLength), j);
    if (keyStr == nullptr) return nullptr;
    PyRef valueStr = PyRef::Steal(StrFromLibraryText(value));
    if (valueStr.get() == nullptr ||
        PyDict_SetItem(metadata.get(), keyStr, valueStr.get()) != 0) {
      return nullptr;
    }
  }
  return metadata.release();
}

// The six-item tuple of one entry: (C, A, metadata, B, text, 64). Null with a
// Python error set on failure.
PyObject *BuildEntry(ICloudChangeList *changes, UINT index, ICloudKeyList *keys,
                     ICloudChangeEntry *entry, UINT keyCount,
                     PageScratch &scratch) {
  PyRef metadata =
      PyRef::Steal(BuildMetadata(changes, index, keys, keyCount, scratch));
  if (metadata.get() == nullptr) return nullptr;

  const int valueA = entry->GetValueA();
  const int valueB = entry->GetValueB();
  const int valueC = entry->GetValueC();
  const __int64 value64 = entry->GetValue64();
  // An entry without text length reads as an empty text.
  const int textLength = entry->GetTextLength();
  const wchar_t *text = L"";
  if (textLength > 0) {
    text = scratch.text.Fetch(textLength, [&](wchar_t *buffer, int length) {
      entry->GetText(buffer, length);
    });
    if (text == nullptr) return nullptr;
  }
  PyRef items[] = {PyRef::Steal(PyLong_FromLong(valueC)),
                   PyRef::Steal(PyLong_FromLong(valueA)),
                   std::move(metadata),
                   PyRef::Steal(PyLong_FromLong(valueB)),
                   PyRef::Steal(StrFromLibraryText(text)),
                   PyRef::Steal(PyLong_FromLongLong(value64))};
  for (const PyRef &item : items) {
    if (!item) return nullptr;
  }
  PyObject *tuple = PyTuple_New(6);
  if (tuple == nullptr) return nullptr;
  for (Py_ssize_t k = 0; k < 6; ++k) {
    PyTuple_SET_ITEM(tuple, k, items[k].release());
  }
  return tuple;
}

// The result dict of a filled page: basenum + position to entry tuple.
// Entries without a key list or an entry object, or whose key and metadata
// counts differ, get no key. Null with a Python error set on failure.
PyObject *BuildChanges(ICloudChangeList *changes, int basenum) {
  PyRef result = PyRef::Steal(PyDict_New());
  if (result.get() == nullptr) return nullptr;
  PageScratch scratch;
  const UINT count = changes->GetCount();
  for (UINT i = 0; i < count; ++i) {
    ICloudKeyList *keys = changes->GetMetaKeys(i);
    ICloudChangeEntry *entry = changes->GetChange(i);
    if (keys == nullptr || entry == nullptr) continue;
    const UINT keyCount = keys->GetCount();
    if (keyCount != entry->GetMetaCount()) continue;

    PyRef tuple =
        PyRef::Steal(BuildEntry(changes, i, keys, entry, keyCount, scratch));
    if (tuple.get() == nullptr) return nullptr;
    PyRef key =
        PyRef::Steal(PyLong_FromLongLong(static_cast<long long>(basenum) + i));
    if (key.get() == nullptr ||
        PyDict_SetItem(result.get(), key.get(), tuple.get()) != 0) {
      return nullptr;
    }
  }
  return result.release();
}

}  // namespace

PyObject *PyCloudMgrWrapper::GetTotalPageNum(int nRev) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  DbgLogA("PyCloudMgrWrapper::GetTotalPageNum() enter\n");
  if (inst == nullptr) {
    return Py_BuildValue("(i,i)", E_CLOUNDMGR_UNKNOWN, 0);
  }

  int nPages = 0;
  int ret = S_CLOUNDMGR_OK;
  {
    GilReleaseScope nogil;
    int nLatestRevision = 0;
    int nServerCode = -1;
    const HRESULT hr = inst->GetChangePageCount(
        &nPages, &nLatestRevision, m_nPageSize, nRev, -1, &nServerCode);
    ret = MapHResultToCloudCode(hr);
    if (FAILED(hr)) {
      DbgLogW(L" Get Change Page Num Failed : hr(0x%x) - ret(%d)",
              static_cast<unsigned>(hr), ret);
    }
  }
  PyObject *result = Py_BuildValue("(i,i)", ret, nPages);
  DbgLogA("PyCloudMgrWrapper::GetTotalPageNum() end\n");
  return result;
}

PyObject *PyCloudMgrWrapper::GetTotalPageNumHX(int const nCategory,
                                               long const lTimeStampFrom) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  DbgLogA("PyCloudMgrWrapper::GetTotalPageNumHX() enter\n");
  if (inst == nullptr) {
    return Py_BuildValue("(i,i)", E_CLOUNDMGR_UNKNOWN, 0);
  }

  int nPages = 0;
  int ret = S_CLOUNDMGR_OK;
  {
    GilReleaseScope nogil;
    LONG lLatestTimeStamp = 0;
    int nServerCode = -1;
    const HRESULT hr = inst->GetChangePageCountHX(
        &nPages, nCategory, &lLatestTimeStamp, m_nPageSize,
        static_cast<LONG>(lTimeStampFrom), &nServerCode);
    ret = MapHResultToCloudCode(hr);
    if (FAILED(hr)) {
      DbgLogW(
          L" HX Get Change Page Num Failed : hr(0x%x) - ret(%d) / SerCode(%d)",
          static_cast<unsigned>(hr), ret, nServerCode);
    } else {
      DbgLogW(L" HX Get Change Page Num (%d) - LatestTS(%ld)", nPages,
              static_cast<long>(lLatestTimeStamp));
    }
  }
  PyObject *result = Py_BuildValue("(i,i)", ret, nPages);
  DbgLogA("PyCloudMgrWrapper::GetTotalPageNumHX() end\n");
  return result;
}

PyObject *PyCloudMgrWrapper::GetChangesByPageIdx(PyObject *pPyoParameter) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  PyArgs args;
  DbgLogA("PyCloudMgrWrapper::GetChangesByPageIdx() enter\n");
  if (!PyArgs::DictOrNone(pPyoParameter, "GetChangesByPageIdx", 2,
                          "pPyoParameter")) {
    return nullptr;
  }
  if (pPyoParameter == nullptr || inst == nullptr) {
    return Py_BuildValue("(i,{})", E_CLOUNDMGR_UNKNOWN);
  }

  const wchar_t *pwszAP = args.Text(pPyoParameter, "ap");
  const int nIdx = PyArgs::Int32(pPyoParameter, "idx", 1);
  const int nSpace = PyArgs::Int32(pPyoParameter, "space", 1);
  const int nCategory = PyArgs::Int32(pPyoParameter, "category", 0);
  // "l": LONG is 32 bits wide in the library's data model.
  const LONG lStartFrom = PyArgs::Int32(pPyoParameter, "startfrom", 0);
  const int nBaseNum = PyArgs::Int32(pPyoParameter, "basenum", 0);
  const unsigned char bFilterName =
      PyArgs::UChar(pPyoParameter, "bFilterName", 0);

  PyObject *result = nullptr;
  {
    ItemList filter(inst);
    if (pwszAP != nullptr) AddListItem(filter, L"AP", pwszAP, nullptr);
    if (bFilterName != 0) AddListItem(filter, L"name", L"", nullptr);
    ChangeList changes(inst);

    HRESULT hr = S_OK;
    int ret = S_CLOUNDMGR_OK;
    {
      GilReleaseScope nogil;
      int nServerCode = -1;
      if (nSpace == CLOUD_SPACE_DRIVE) {
        hr = inst->GetChangePage(changes.get(), nIdx, m_nPageSize, filter.get(),
                                 lStartFrom, -1, &nServerCode);
      } else {
        hr = inst->GetChangePageHX(changes.get(), nCategory, nIdx, m_nPageSize,
                                   filter.get(), lStartFrom, &nServerCode);
      }
      ret = MapHResultToCloudCode(hr);
    }

    if (FAILED(hr)) {
      DbgLogW(L" GetChangeByPageIdx Failed : hr(0x%x) - ret(%d)",
              static_cast<unsigned>(hr), ret);
      // The failure's code: unlike an empty page, this is no success.
      result = Py_BuildValue("(i,{})", ret);
    } else if (changes.get() == nullptr || changes->IsEmpty() != 0) {
      DbgLogW(L" GetChangeByPageIdx No Data in this page : hr(0x%x) - ret(%d)",
              static_cast<unsigned>(hr), ret);
      result = Py_BuildValue("(i,{})", S_CLOUNDMGR_OK);
    } else {
      PyObject *entries = BuildChanges(changes.get(), nBaseNum);
      if (entries != nullptr) result = Py_BuildValue("(i,N)", ret, entries);
    }

    changes.Release();
    filter.Release();
  }
  DbgLogA("PyCloudMgrWrapper::GetChangesByPageIdx() end\n");
  return result;
}
