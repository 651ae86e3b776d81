// Cloud file management: delete, existence checks, copy, upload-complete.
#include <utility>
#include <vector>

#include "callback/GilReleaseScope.h"
#include "diagnostics/DbgLog.h"
#include "wrapper/LogText.h"
#include "wrapper/PyArgs.h"
#include "wrapper/PyCloudMgrWrapper.h"
#include "wrapper/RequestLists.h"

namespace {

constexpr wchar_t kUploadCompletedKey[] = L"uploadCompleted";

// Sets dict[key] = value, consuming the reference to value. False (with the
// Python error set) when anything fails.
bool SetDictItem(PyObject *dict, const wchar_t *key, PyObject *value) {
  if (value == nullptr) return false;
  PyObject *name = PyUnicode_FromWideChar(key, -1);
  if (name == nullptr) {
    Py_DECREF(value);
    return false;
  }
  // PyDict_SetItem takes references of its own, so both local ones are dropped whether it
  // succeeded or not.
  const int rc = PyDict_SetItem(dict, name, value);
  Py_DECREF(name);
  Py_DECREF(value);
  return rc == 0;
}

}  // namespace

// Marks a folder as completely uploaded by sending the pair "uploadCompleted" = "true" as its
// metadata. A null argument or a missing instance gives E_CLOUNDMGR_UNKNOWN before any list is
// created.
int PyCloudMgrWrapper::HandleUploadComplete(wchar_t *pwszMediaType,
                                            wchar_t *pwszCloudFolderPath) {
  // Declared first so that it is destroyed last: a release of the library waits for this use, and
  // the lists below need the instance to be given back. Its destructor may itself carry out a
  // deferred release.
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  // Touches no Python object: runs entirely without the GIL.
  GilReleaseScope nogil;
  DbgLogA("PyCloudMgrWrapper::HandleUploadComplete() enter\n");
  if (pwszCloudFolderPath == nullptr || pwszMediaType == nullptr ||
      inst == nullptr) {
    return E_CLOUNDMGR_UNKNOWN;
  }

  ItemList list(inst);
  StringList keys(inst);
  if (keys) keys->Add(kUploadCompletedKey);
  StringList values(inst);
  if (values) values->Add(L"true");
  MetaPair pair(std::move(keys), std::move(values));
  AddFolderItem(list, pwszCloudFolderPath, pwszMediaType, pair);

  int nServerCode = -1;
  const HRESULT hr = inst->UpdateFolderMeta(1, list.get(), &nServerCode);
  list.Release();

  // Values missing from the result table pass through unchanged: E_POINTER becomes
  // E_CLOUNDMGR_UNKNOWN, while S_OK stays 0.
  const int ret = MapHResultToCloudCode(hr);
  DbgLogW(L" Handler Upload Complete :: hr(0x%x) - ret(%d)",
          static_cast<unsigned>(hr), ret);
  DbgLogA("PyCloudMgrWrapper::HandleUploadComplete() end\n");
  return ret;
}

// Uses the same library call as DeleteCloudSingleFile but maps every result, not just failures: an
// unlisted success value such as S_FALSE comes back as 1 here and as S_CLOUNDMGR_OK there.
int PyCloudMgrWrapper::DeleteCloudFolder(wchar_t *pwszCloudFolderPath) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  // Touches no Python object: runs entirely without the GIL.
  GilReleaseScope nogil;
  DbgLogA("PyCloudMgrWrapper::DeleteCloudFolder() enter\n");
  if (pwszCloudFolderPath == nullptr || inst == nullptr) {
    return E_CLOUNDMGR_UNKNOWN;
  }

  int nServerCode = -1;
  const HRESULT hr = inst->DeleteCloudItem(pwszCloudFolderPath, &nServerCode);
  const int ret = MapHResultToCloudCode(hr);
  DbgLogW(L" Delete Folder (%s) :: hr(0x%x) - ret(%d)", pwszCloudFolderPath,
          static_cast<unsigned>(hr), ret);
  DbgLogA("PyCloudMgrWrapper::DeleteCloudFolder() end\n");
  return ret;
}

// Returns the library's HRESULT unmapped; CheckFileExist translates it. The library use counted
// here nests inside the caller's. If a release has begun in between, this inner use gets no
// library and the result is E_FAIL.
HRESULT PyCloudMgrWrapper::CheckIfCloudFileExist(LPCWSTR sLiveFilePath,
                                                 bool &bExist,
                                                 __int64 *pi64FileSize) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  if (inst == nullptr) return E_FAIL;

  HRESULT hr = S_OK;
  {
    GilReleaseScope nogil;
    int nServerCode = -1;
    hr = inst->QueryCloudFileExist(sLiveFilePath, &bExist, pi64FileSize,
                                   &nServerCode);
  }

  if (FAILED(hr)) {
    const int nLength = inst->GetErrorTextLength(hr);
    if (nLength > 0) {
      std::vector<wchar_t> text(static_cast<std::size_t>(nLength), L'\0');
      inst->GetErrorText(hr, text.data(), nLength);
      // Ends the text in the last slot, so the %s below stays inside the buffer even if
      // GetErrorText filled all of it. The length check above keeps back() off an empty vector.
      text.back() = L'\0';
      DbgLogW(L"CheckIfCloudFileExist failed! %s\n", text.data());
    }
  }
  return hr;
}

// Gives Python a tuple (code, dict): the dict holds bExist and fileSize on success and is empty on
// failure. A null return means that building the objects failed, with the Python error set.
PyObject *PyCloudMgrWrapper::CheckFileExist(wchar_t *pwszCloudFilePath) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  DbgLogA("PyCloudMgrWrapper::CheckFileExist() enter\n");
  if (inst == nullptr || pwszCloudFilePath == nullptr) {
    return Py_BuildValue("(i,{})", E_CLOUNDMGR_UNKNOWN);
  }

  bool bExist = false;
  __int64 i64FileSize = -1;
  DbgLogW(L"pwszCloudFilePath: %s", pwszCloudFilePath);
  const HRESULT hr =
      CheckIfCloudFileExist(pwszCloudFilePath, bExist, &i64FileSize);
  if (FAILED(hr)) {
    DbgLogW(L"CheckFileExist FAIL, hr: %d", static_cast<int>(hr));
    return Py_BuildValue("(i,{})", MapHResultToCloudCode(hr));
  }

  const int nExist = bExist ? 1 : 0;
  DbgLogW(L"File (%s) exist: %d, fileSize: %d", pwszCloudFilePath, nExist,
          static_cast<int>(i64FileSize));

  PyObject *info = PyDict_New();
  if (info == nullptr) return nullptr;
  // SetDictItem consumes its value even on failure, and || stops before the second value is
  // created, so dropping info is the whole cleanup.
  if (!SetDictItem(info, L"bExist", PyLong_FromLong(nExist)) ||
      !SetDictItem(info, L"fileSize", PyLong_FromLongLong(i64FileSize))) {
    Py_DECREF(info);
    return nullptr;
  }
  // The N format hands the reference to info over to the tuple, so it is not dropped here; O would
  // add another and leak the dict.
  PyObject *result = Py_BuildValue("(i,N)", S_CLOUNDMGR_OK, info);
  DbgLogA("PyCloudMgrWrapper::CheckFileExist() end\n");
  return result;
}

int PyCloudMgrWrapper::DeleteCloudSingleFile(wchar_t *pwszCloudFilePath) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  DbgLogA("PyCloudMgrWrapper::DeleteCloudSingleFile() enter\n");
  if (pwszCloudFilePath == nullptr || inst == nullptr) {
    return E_CLOUNDMGR_UNKNOWN;
  }

  int ret = S_CLOUNDMGR_OK;
  int nServerCode = -1;
  HRESULT hr = S_OK;
  {
    GilReleaseScope nogil;
    hr = inst->DeleteCloudItem(pwszCloudFilePath, &nServerCode);
  }
  if (FAILED(hr)) ret = MapHResultToCloudCode(hr);
  DbgLogW(L"Delete File (%s) :: hr(0x%x) - ret(%d) /  server code(%d)",
          pwszCloudFilePath, static_cast<unsigned>(hr), ret, nServerCode);
  DbgLogA("PyCloudMgrWrapper::DeleteCloudSingleFile() end\n");
  return ret;
}

int PyCloudMgrWrapper::CopyFolderFiles(wchar_t *pwszCloudSrcPath,
                                       wchar_t *pwszCloudDstPath,
                                       PyObject *pParamsKVMetaPair) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  PyArgs args;
  DbgLogA("PyCloudMgrWrapper::CopyFolderFiles() enter\n");
  if (!PyArgs::DictOrNone(pParamsKVMetaPair, "CopyFolderFiles", 4,
                          "pParamsKVMetaPair")) {
    return E_CLOUNDMGR_UNKNOWN;
  }
  if (pwszCloudSrcPath == nullptr || pwszCloudDstPath == nullptr ||
      pParamsKVMetaPair == nullptr || inst == nullptr) {
    return E_CLOUNDMGR_UNKNOWN;
  }

  int ret = S_CLOUNDMGR_OK;
  {
    GilReleaseScope nogil;
    int nServerCode = -1;
    const HRESULT hr = inst->CopyCloudFolder(pwszCloudSrcPath, pwszCloudDstPath,
                                             0, &nServerCode);
    if (FAILED(hr)) ret = MapHResultToCloudCode(hr);
  }

  // The destination is marked as not completed whatever else the copy's
  // outcome, except that a missing source leaves it as it was; the dict is
  // read with the GIL held. Marks that could not be applied are the result
  // when the copy itself succeeded.
  HRESULT hrMeta = S_OK;
  int nServerCode = -1;
  if (ret != E_CLOUDMGR_SERVER_RESPONSE_PATHNOTFOUND) {
    ItemList list(inst);
    MetaPair pair(inst);
    FillStringListsFromDict(args, pParamsKVMetaPair, pair);
    AddMetaEntry(pair, kUploadCompletedKey, L"false");
    AddFolderItem(list, pwszCloudDstPath, kMediaTypeProject, pair);
    hrMeta = inst->UpdateFolderMeta(1, list.get(), &nServerCode);
    list.Release();
    if (FAILED(hrMeta) && ret == S_CLOUNDMGR_OK) {
      ret = MapHResultToCloudCode(hrMeta);
    }
  }

  DbgLogW(
      L"Copy Folder File Src:(%s) Dst:(%s) :: hr(0x%x) - ret(%d) /  server "
      L"code(%d)",
      pwszCloudSrcPath, pwszCloudDstPath, static_cast<unsigned>(hrMeta), ret,
      nServerCode);
  DbgLogA("PyCloudMgrWrapper::CopyFolderFiles() end\n");
  return ret;
}
