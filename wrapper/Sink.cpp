// The progress sink: what the object does with each report of the library.
#include "wrapper/PyCloudMgrWrapper.h"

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
void PyCloudMgrWrapper::OnFileBegin(LPCTSTR) {}
void PyCloudMgrWrapper::OnFileProgress(LPCTSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) {}
void PyCloudMgrWrapper::OnFileComplete(LPCTSTR, HRESULT) {}
bool PyCloudMgrWrapper::CheckCancel() { return false; }
void PyCloudMgrWrapper::OnExtensionURLHandle(LPCTSTR, LPCTSTR) {}
void PyCloudMgrWrapper::OnBackgroundUploadBegin() {}
void PyCloudMgrWrapper::OnBackgroundUploadComplete(HRESULT, UINT) {}
void PyCloudMgrWrapper::OnBackgroundUploadComplete(HRESULT) {}
void PyCloudMgrWrapper::OnFileProgress(LPCTSTR, __int64, __int64, DWORD, __int64, __int64, DWORD, DWORD) {}
