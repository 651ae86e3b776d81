// The progress sink: what the object does with each report of the library.
// The library calls these on its transfer threads (without the GIL), or on
// the Python thread that called into it; Python may call them directly with
// the GIL held. None of them keeps state of its own.
#include "diagnostics/DbgLog.h"
#include "wrapper/LogText.h"
#include "wrapper/PyCloudMgrWrapper.h"
#include "wrapper/PyText.h"

void PyCloudMgrWrapper::OnResolvingName(LPCTSTR) {}
void PyCloudMgrWrapper::OnNameResolved(LPCTSTR) {}
void PyCloudMgrWrapper::OnConnectingToServer(LPCTSTR) {}
void PyCloudMgrWrapper::OnConnectedToServer(LPCTSTR) {}
void PyCloudMgrWrapper::OnSendingRequest() {}
void PyCloudMgrWrapper::OnRequestSent(DWORD) {}
void PyCloudMgrWrapper::OnReceivingResponse() {}
void PyCloudMgrWrapper::OnResponseReceived(DWORD) {}
void PyCloudMgrWrapper::OnClosingConnection() {}
void PyCloudMgrWrapper::OnConnectionClosed() {}

void PyCloudMgrWrapper::OnFileBegin(LPCTSTR lpszPathName) {
  DbgLogW(L" (%s) Upload/Download Begin ! ", LogText(lpszPathName));
}

void PyCloudMgrWrapper::OnFileProgress(LPCTSTR, DWORD, DWORD, DWORD, DWORD,
                                       DWORD, DWORD, DWORD) {}

void PyCloudMgrWrapper::OnFileComplete(LPCTSTR lpszPathName, HRESULT) {
  DbgLogW(L" (%s) Upload/Download Complete ! ", LogText(lpszPathName));
}

bool PyCloudMgrWrapper::CheckCancel() { return false; }

void PyCloudMgrWrapper::OnExtensionURLHandle(LPCTSTR, LPCTSTR) {}

void PyCloudMgrWrapper::OnBackgroundUploadBegin() {
  DbgLogW(L" Background Upload (Begin) ! ");
}

void PyCloudMgrWrapper::OnBackgroundUploadComplete(HRESULT hr, UINT uThreadId) {
  CallbackScope callback(*this);
  DbgLogW(L" Background Upload (End) hr(0x%x), ThreadID(%d) ! ",
          static_cast<unsigned>(hr), static_cast<int>(uThreadId));
  const int code = MapHResultToCloudCode(hr);
  // The id leaves the registry before the event goes out, so that the
  // callable sees the transfer as finished.
  const int nMid = LookupMid(uThreadId);
  UnregisterThread(uThreadId);
  InvokePyCallback("siii", "BGUD_Done", code, static_cast<int>(uThreadId),
                   nMid);
}

void PyCloudMgrWrapper::OnBackgroundUploadComplete(HRESULT) {}

void PyCloudMgrWrapper::OnFileProgress(
    LPCTSTR lpszPathName, __int64 i64FileBytesSent, __int64 i64FileBytesTotal,
    DWORD dwSecondsToFileCompletion, __int64 i64OverallBytesSent,
    __int64 i64OverallBytesTotal, DWORD dwSecondsToOverallCompletion,
    DWORD dwBytesPerSecond) {
  CallbackScope callback(*this);
  DbgLogW(
      L" Cur File\t:: (%ld)BytesSent / (%ld)BytesTotal / %d sec. remaining.",
      static_cast<long>(i64FileBytesSent), static_cast<long>(i64FileBytesTotal),
      static_cast<int>(dwSecondsToFileCompletion));
  DbgLogW(
      L" All Files  :: (%ld)BytesSent / (%ld)BytesTotal / %d sec. remaining.",
      static_cast<long>(i64OverallBytesSent),
      static_cast<long>(i64OverallBytesTotal),
      static_cast<int>(dwSecondsToOverallCompletion));
  InvokePyCallback(
      "sLLiiO&", "BGUD_Progress", static_cast<long long>(i64OverallBytesSent),
      static_cast<long long>(i64OverallBytesTotal),
      static_cast<int>(dwSecondsToOverallCompletion),
      static_cast<int>(dwBytesPerSecond), &StrOrNoneFromLibraryText,
      static_cast<void *>(const_cast<wchar_t *>(lpszPathName)));
}
