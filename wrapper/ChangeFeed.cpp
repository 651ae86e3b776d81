// Change feed paging of the storage and the content service.
#include <cstdint>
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

// A text buffer of `length` wide characters (terminator included), filled by
// `fill(buffer, length)` and terminated at its end whatever the filler wrote.
template <typename Fill>
std::vector<wchar_t> FetchText(int length, Fill &&fill) {
  std::vector<wchar_t> buffer(static_cast<std::size_t>(length), L'\0');
  fill(buffer.data(), length);
  buffer.back() = L'\0';
  return buffer;
}

// The metadata of entry `index`: key text to value text. Keys and values
// whose length is 0 or less are left out. Null with a Python error set on
// failure.
PyObject *BuildMetadata(ICloudChangeList *changes, UINT index,
                        ICloudKeyList *keys, UINT keyCount) {
  PyRef metadata = PyRef::Steal(PyDict_New());
  if (metadata.get() == nullptr) return nullptr;
  for (UINT j = 0; j < keyCount; ++j) {
    const int keyLength = keys->GetKeyLength(j);
    if (keyLength <= 0) continue;
    const std::vector<wchar_t> key = FetchText(
        keyLength,
        [&](wchar_t *buffer, int length) { keys->GetKey(j, buffer, length); });
    const int valueLength = changes->GetMetaValueLength(index, key.data());
    if (valueLength <= 0) continue;
    const std::vector<wchar_t> value =
        FetchText(valueLength, [&](wchar_t *buffer, int length) {
          changes->GetMetaValue(index, key.data(), buffer, length);
        });
    PyRef keyStr = PyRef::Steal(StrFromLibraryText(key.data()));
    PyRef valueStr = PyRef::Steal(StrFromLibraryText(value.data()));
    if (keyStr.get() == nullptr || valueStr.get() == nullptr ||
        PyDict_SetItem(metadata.get(), keyStr.get(), valueStr.get()) != 0) {
      return nullptr;
    }
  }
  return metadata.release();
}

// The six-item tuple of one entry. Null with a Python error set on failure.
PyObject *BuildEntry(ICloudChangeList *changes, UINT index, ICloudKeyList *keys,
                     ICloudChangeEntry *entry, UINT keyCount) {
  PyRef metadata = PyRef::Steal(BuildMetadata(changes, index, keys, keyCount));
  if (metadata.get() == nullptr) return nullptr;

  const int valueA = entry->GetValueA();
  const int valueB = entry->GetValueB();
  const int valueC = entry->GetValueC();
  const __int64 value64 = entry->GetValue64();
  // An entry without text length reads as an empty text.
  const int textLength = entry->GetTextLength();
  std::vector<wchar_t> text(1, L'\0');
  if (textLength > 0) {
    text = FetchText(textLength, [&](wchar_t *buffer, int length) {
      entry->GetText(buffer, length);
    });
  }
  PyRef textStr = PyRef::Steal(StrFromLibraryText(text.data()));
  if (textStr.get() == nullptr) return nullptr;

  return Py_BuildValue("(iiNiNL)", valueC, valueA, metadata.release(), valueB,
                       textStr.release(), static_cast<long long>(value64));
}

// The result dict of a filled page: basenum + position to entry tuple.
// Entries without a key list or an entry object, or whose key and metadata
// counts differ, get no key. Null with a Python error set on failure.
PyObject *BuildChanges(ICloudChangeList *changes, int basenum) {
  PyRef result = PyRef::Steal(PyDict_New());
  if (result.get() == nullptr) return nullptr;
  const UINT count = changes->GetCount();
  for (UINT i = 0; i < count; ++i) {
    ICloudKeyList *keys = changes->GetMetaKeys(i);
    ICloudChangeEntry *entry = changes->GetChange(i);
    if (keys == nullptr || entry == nullptr) continue;
    const UINT keyCount = keys->GetCount();
    if (keyCount != entry->GetMetaCount()) continue;

    PyRef tuple = PyRef::Steal(BuildEntry(changes, i, keys, entry, keyCount));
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
