// Initialisation, sign-in, account information, service links and expiry.
//
// The session operations (InitMgr, MGRAuthorization, HXAuthorization) act on
// both library instances, the general one first, and OR the two HRESULTs
// before mapping them. The account, storage, link and expiry operations use
// the general instance only.
#include <cstddef>
#include <cwchar>
#include <exception>
#include <string>
#include <vector>

#include "callback/GilReleaseScope.h"
#include "diagnostics/DbgLog.h"
#include "wrapper/LogText.h"
#include "wrapper/PyArgs.h"
#include "wrapper/PyCloudMgrWrapper.h"
#include "wrapper/PyText.h"

namespace {

// 1 / 1024: applied three times turns bytes into gigabytes.
constexpr double kPerKilo = 0.0009765625;

// One link getter: its own enter and end lines around m_fnGetInfoURL.
PyObject *GetLink(PyCloudMgrWrapper &wrapper, const char *name,
                  ICloudMgr::E_INFO_URL_TYPE nType) {
  DbgLogA("PyCloudMgrWrapper::%s() enter\n", name);
  PyObject *result = wrapper.m_fnGetInfoURL(nType);
  DbgLogA("PyCloudMgrWrapper::%s() end\n", name);
  return result;
}

}  // namespace

int PyCloudMgrWrapper::InitMgr(PyObject *pPyoParameter) {
  LibraryUse lib(*this);
  // Both pointers are read once with the GIL held, and these copies serve the whole call, also
  // while the GIL is let go. Both must be non-null before any text is read.
  ICloudMgr *const inst = lib.Inst();
  ICloudMgr *const instMedia = lib.InstMedia();
  PyArgs args;
  DbgLogA("PyCloudMgrWrapper::InitMgr() enter\n");
  if (!PyArgs::DictOrNone(pPyoParameter, "InitMgr", 2, "pPyoParameter")) {
    // The int return has no null to pass on, so a parameter that DictOrNone turns down ends with
    // the unknown code. MGRAuthorization returns null in the same case.
    return E_CLOUNDMGR_UNKNOWN;
  }
  if (pPyoParameter == nullptr || inst == nullptr || instMedia == nullptr) {
    return E_CLOUNDMGR_UNKNOWN;
  }

  const wchar_t *pwszProductName = args.Text(pPyoParameter, "ProductName");
  const wchar_t *pwszVersion = args.Text(pPyoParameter, "Version");
  const wchar_t *pwszVersionType = args.Text(pPyoParameter, "VersionType");
  const wchar_t *pwszBuildNumber = args.Text(pPyoParameter, "BuildNumber");
  const wchar_t *pwszSR = args.Text(pPyoParameter, "SR");
  // UUID is the one text that may stay missing: the test below leaves it out, and SetInitInfo gets
  // the null as it is.
  const wchar_t *pwszUUID = args.Text(pPyoParameter, "UUID");
  const wchar_t *pwszLocale = args.Text(pPyoParameter, "Locale");

  DbgLogW(L" %s, %s, %s, %s, %s, %s", LogText(pwszProductName),
          LogText(pwszVersion), LogText(pwszBuildNumber), LogText(pwszSR),
          LogText(pwszUUID), LogText(pwszLocale));

  int code = S_CLOUNDMGR_OK;
  {
    GilReleaseScope nogil;
    // A missing text skips SetInitInfo on both instances alike. The status is still read
    // afterwards, so the code then tells the state the instances were already in.
    if (pwszProductName != nullptr && pwszVersion != nullptr &&
        pwszVersionType != nullptr && pwszBuildNumber != nullptr &&
        pwszSR != nullptr && pwszLocale != nullptr) {
      inst->SetInitInfo(pwszProductName, pwszVersion, pwszVersionType,
                        pwszBuildNumber, pwszSR, pwszUUID, pwszLocale);
      instMedia->SetInitInfo(pwszProductName, pwszVersion, pwszVersionType,
                             pwszBuildNumber, pwszSR, pwszUUID, pwszLocale);
      DbgLogW(L" SetInitInfo (END)");
    }
    const HRESULT hr1 = inst->GetInitStatus();
    const HRESULT hr2 = instMedia->GetInitStatus();
    // S_OK is 0 and a failure has the top bit set, so the OR fails as soon as either part fails: 0
    // | 0x80004005 stays 0x80004005. Two different failures blend, as 0x80070005 | 0x80004005
    // gives 0x80074005, so the logged value need not be either of them.
    const HRESULT hr = hr1 | hr2;
    code = MapHResultToCloudCode(hr);
    DbgLogW(L" Init status hr(0x%x) = (%d)", static_cast<unsigned>(hr), code);
  }
  DbgLogA("PyCloudMgrWrapper::InitMgr() end\n");
  return code;
}

PyObject *PyCloudMgrWrapper::MGRAuthorization(PyObject *pPyoParameter) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  ICloudMgr *const instMedia = lib.InstMedia();
  PyArgs args;
  DbgLogA("PyCloudMgrWrapper::MGRAuthorization() enter\n");
  if (!PyArgs::DictOrNone(pPyoParameter, "MGRAuthorization", 2,
                          "pPyoParameter")) {
    return nullptr;
  }
  if (pPyoParameter == nullptr || inst == nullptr || instMedia == nullptr) {
    return Py_BuildValue("(i,i)", E_CLOUNDMGR_UNKNOWN, -1);
  }

  // The caller gets this -1 as the second value when no Authorize call is made or none writes it.
  int nErrorCode = -1;
  // Without a token nothing is signed in.
  int code = E_CLOUDMGR_INVALID_ACCESSTOKEN;
  const wchar_t *pwszAccessToken = args.Text(pPyoParameter, "AccessToken");
  // The token itself is never written to the log.
  DbgLogW(L" Access token received (%s)",
          pwszAccessToken != nullptr ? L"yes" : L"no");
  {
    GilReleaseScope nogil;
    if (pwszAccessToken != nullptr) {
      const HRESULT hr1 = inst->Authorize(pwszAccessToken, &nErrorCode);
      // The second sign-in runs even when the first has failed. Both get the same nErrorCode, so
      // where both set it, the media instance's value is the one logged and returned.
      const HRESULT hr2 = instMedia->Authorize(pwszAccessToken, &nErrorCode);
      const HRESULT hr = hr1 | hr2;
      code = MapHResultToCloudCode(hr);
      DbgLogW(L" Authorize hr (0x%x) = (%d), errorCode (%d)",
              static_cast<unsigned>(hr), code, nErrorCode);
    }
  }
  // The tuple is built after the block above has ended, because creating Python objects needs the
  // GIL back.
  PyObject *result = Py_BuildValue("(i,i)", code, nErrorCode);
  DbgLogA("PyCloudMgrWrapper::MGRAuthorization() end\n");
  return result;
}

int PyCloudMgrWrapper::HXAuthorization(PyObject *pPyoParameter) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  ICloudMgr *const instMedia = lib.InstMedia();
  PyArgs args;
  DbgLogA("PyCloudMgrWrapper::HXAuthorization() enter\n");
  if (!PyArgs::DictOrNone(pPyoParameter, "HXAuthorization", 2,
                          "pPyoParameter")) {
    return E_CLOUNDMGR_UNKNOWN;
  }
  // The code is narrowed step by step: unknown while the parameter or an instance is missing,
  // invalid token once those are there but a text is not, and the mapped HRESULT after both
  // sign-ins.
  int code = E_CLOUNDMGR_UNKNOWN;
  if (pPyoParameter != nullptr && inst != nullptr && instMedia != nullptr) {
    const wchar_t *pwszRevisionAPI = args.Text(pPyoParameter, "RevisionAPI");
    const wchar_t *pwszToken = args.Text(pPyoParameter, "HXToken");
    // Without both texts nothing is signed in.
    code = E_CLOUDMGR_INVALID_ACCESSTOKEN;
    if (pwszRevisionAPI != nullptr && pwszToken != nullptr) {
      GilReleaseScope nogil;
      int nServerCode = -1;
      const HRESULT hr1 =
          inst->AuthorizeHX(pwszRevisionAPI, pwszToken, &nServerCode);
      const HRESULT hr2 =
          instMedia->AuthorizeHX(pwszRevisionAPI, pwszToken, &nServerCode);
      const HRESULT hr = hr1 | hr2;
      code = MapHResultToCloudCode(hr);
      DbgLogW(L" Authorize Halvex hr (0x%x) = (%d) /  server code(%d)",
              static_cast<unsigned>(hr), code, nServerCode);
    }
  }
  DbgLogA("PyCloudMgrWrapper::HXAuthorization() end\n");
  return code;
}

PyObject *PyCloudMgrWrapper::GetAccountInfoEmail() {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  DbgLogA("PyCloudMgrWrapper::GetAccountInfoEmail() enter\n");
  if (inst == nullptr) {
    return Py_BuildValue("(i,{})", E_CLOUNDMGR_UNKNOWN);
  }

  // Zeroed first, so that after a failed call that writes nothing the e-mail reads as empty text
  // and the tuple still carries the mapped failure code.
  CloudAccountInfo info{};
  int nServerCode = -1;
  int code = S_CLOUNDMGR_OK;
  {
    GilReleaseScope nogil;
    const HRESULT hr = inst->GetAccountInfo(&info, &nServerCode);
    code = MapHResultToCloudCode(hr);
  }
  constexpr std::size_t kEmailChars =
      sizeof(info.wszEmail) / sizeof(info.wszEmail[0]);
  // The last cell is forced to be a terminator, so the text ends inside the array even if the
  // library filled it completely.
  info.wszEmail[kEmailChars - 1] = L'\0';
  PyObject *email = StrFromLibraryText(info.wszEmail, kEmailChars);
  if (email == nullptr) return nullptr;
  // "N" hands the reference of email over to the tuple, so there is no decrement here; "O" would
  // leak it.
  PyObject *result = Py_BuildValue("(i,N)", code, email);
  DbgLogA("PyCloudMgrWrapper::GetAccountInfoEmail() end\n");
  return result;
}

PyObject *PyCloudMgrWrapper::GetAccountInfoURL() {
  // The link getters take no LibraryUse themselves: m_fnGetInfoURL takes one for the time of its
  // own call.
  return GetLink(*this, "GetAccountInfoURL", ICloudMgr::INFO_URL_ACCOUNT);
}

PyObject *PyCloudMgrWrapper::GetAccountInfoStorage() {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  DbgLogA("PyCloudMgrWrapper::GetAccountInfoStorage() enter\n");
  if (inst == nullptr) {
    return Py_BuildValue("(i,{})", E_CLOUNDMGR_UNKNOWN);
  }

  double dAvailable = 0.0;
  double dTotal = 0.0;
  int nReserved = 0;
  int code = S_CLOUNDMGR_OK;
  {
    GilReleaseScope nogil;
    const HRESULT hr = inst->GetStorageInfo(&dAvailable, &dTotal, &nReserved);
    code = MapHResultToCloudCode(hr);
    // Python gets the two values as the library wrote them; the scaling is for the log alone.
    // 1073741824 bytes times the factor three times is 1.0. After a failure that writes nothing
    // both stay 0.0.
    DbgLogW(L" Avail (%f) GB - Total (%f) GB",
            dAvailable * kPerKilo * kPerKilo * kPerKilo,
            dTotal * kPerKilo * kPerKilo * kPerKilo);
  }
  // The dict keeps its entries in insertion order: "TOTAL" first.
  PyObject *result = Py_BuildValue("(i,{s:d,s:d})", code, "TOTAL", dTotal,
                                   "AVAILABLE", dAvailable);
  DbgLogA("PyCloudMgrWrapper::GetAccountInfoStorage() end\n");
  return result;
}

PyObject *PyCloudMgrWrapper::GetSubscriptionSignInURL() {
  return GetLink(*this, "GetSubscriptionSignInURL",
                 ICloudMgr::INFO_URL_SUBSCRIPTION_SIGNIN);
}

PyObject *PyCloudMgrWrapper::GetHowToURL() {
  return GetLink(*this, "GetHowToURL", ICloudMgr::INFO_URL_HOWTO);
}

PyObject *PyCloudMgrWrapper::GetCloudUploadedPresetURL() {
  return GetLink(*this, "GetCloudUploadedPresetURL",
                 ICloudMgr::INFO_URL_UPLOADED_PRESET);
}

PyObject *PyCloudMgrWrapper::GetCloudUploadedMediaURL() {
  return GetLink(*this, "GetCloudUploadedMediaURL",
                 ICloudMgr::INFO_URL_UPLOADED_MEDIA);
}

// The link is fetched in two library calls: the first gives the length, the second fills a buffer
// of that size. A failure before the second call returns the unknown code with an empty dict; null
// comes back only when a Python object cannot be made.
PyObject *PyCloudMgrWrapper::m_fnGetInfoURL(ICloudMgr::E_INFO_URL_TYPE nType) {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  DbgLogA("PyCloudMgrWrapper::m_fnGetInfoURL() enter\n");
  if (inst == nullptr) {
    return Py_BuildValue("(i,{})", E_CLOUNDMGR_UNKNOWN);
  }

  int nLength = 0;
  {
    GilReleaseScope nogil;
    nLength = inst->GetInfoURLLength(nType);
  }
  // Zero and negative lengths both stop here. A negative one would turn into a huge size_t in the
  // assign below, and a zero one would leave an empty vector, on which back() is undefined.
  if (nLength <= 0) {
    DbgLogW(L" Get TYPE(%d) URL Info Length error !!", static_cast<int>(nType));
    return Py_BuildValue("(i,{})", E_CLOUNDMGR_UNKNOWN);
  }

  // The buffer may be large (the length comes from the library): a failed
  // allocation is reported, not thrown.
  std::vector<wchar_t> buffer;
  try {
    buffer.assign(static_cast<std::size_t>(nLength), L'\0');
  } catch (const std::exception &) {
    DbgLogW(L" Create TYPE(%d) URL string error !!", static_cast<int>(nType));
    return Py_BuildValue("(i,{})", E_CLOUNDMGR_UNKNOWN);
  }
  {
    GilReleaseScope nogil;
    inst->GetInfoURL(nType, buffer.data(), nLength);
  }
  // Whatever the library wrote, the last cell ends the text: with nLength 40, up to 39 characters
  // are kept.
  buffer.back() = L'\0';

  PyObject *url = StrFromLibraryText(buffer.data(), buffer.size());
  if (url == nullptr) return nullptr;
  PyObject *result = Py_BuildValue("(i,{s:N})", S_CLOUNDMGR_OK, "URL", url);
  DbgLogA("PyCloudMgrWrapper::m_fnGetInfoURL() end\n");
  return result;
}

PyObject *PyCloudMgrWrapper::CheckCloudServiceExpired() {
  LibraryUse lib(*this);
  ICloudMgr *const inst = lib.Inst();
  DbgLogA("PyCloudMgrWrapper::CheckCloudServiceExpired() enter\n");
  if (inst == nullptr) {
    return Py_BuildValue("(i,i)", E_CLOUNDMGR_UNKNOWN, 0);
  }

  CloudAccountInfo info{};
  int nServerCode = -1;
  // Stays 0 when the call fails, so a 0 means "not expired" only together with a success code;
  // callers must read the first value too.
  int nExpired = 0;
  int nLoggedCode = S_CLOUNDMGR_OK;
  // This call is made with the interpreter lock held.
  const HRESULT hr = inst->GetAccountInfo(&info, &nServerCode);
  if (SUCCEEDED(hr)) {
    // The moment of expiry itself counts as expired: server time 1000 against expiry 1000 gives 1,
    // 999 against 1000 gives 0. The server's time is compared, so the local clock plays no part.
    nExpired = info.dwServerTime >= info.dwUserExpirationTime ? 1 : 0;
    DbgLogW(
        L"Check cloud service expired :: server time: %d ;  user expiration "
        L"time: %d",
        static_cast<int>(info.dwServerTime),
        static_cast<int>(info.dwUserExpirationTime));
  } else {
    nLoggedCode = MapHResultToCloudCode(hr);
  }
  DbgLogW(
      L"Check cloud service expired :: hr(0x%x) - ret(%d) /  server "
      L"code(%d)",
      static_cast<unsigned>(hr), nLoggedCode, nServerCode);
  PyObject *result =
      Py_BuildValue("(i,i)", MapHResultToCloudCode(hr), nExpired);
  DbgLogA("PyCloudMgrWrapper::CheckCloudServiceExpired() end\n");
  return result;
}
