// A progress sink that ignores what the store suites and the load generator
// of bench/scale do not look at: the connection reports, the 32-bit progress
// and the forms without a thread id. The begin and end of a transfer and of
// a file stay for each user to answer.
#pragma once

#include "cloudlib/UploadProgress.h"

namespace sinks {

class QuietSink : public BackgroundUploadProgress {
 public:
  void OnResolvingName(LPCTSTR) override {}
  void OnNameResolved(LPCTSTR) override {}
  void OnConnectingToServer(LPCTSTR) override {}
  void OnConnectedToServer(LPCTSTR) override {}
  void OnSendingRequest() override {}
  void OnRequestSent(DWORD) override {}
  void OnReceivingResponse() override {}
  void OnResponseReceived(DWORD) override {}
  void OnClosingConnection() override {}
  void OnConnectionClosed() override {}
  void OnFileProgress(LPCTSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                      DWORD) override {}
  bool CheckCancel() override { return false; }
  void OnExtensionURLHandle(LPCTSTR, LPCTSTR) override {}
  void OnBackgroundUploadComplete(HRESULT) override {}
  using BackgroundUploadProgress::CheckCancel;
  using BackgroundUploadProgress::OnBackgroundUploadComplete;
  using BackgroundUploadProgress::OnFileProgress;
};

}  // namespace sinks
