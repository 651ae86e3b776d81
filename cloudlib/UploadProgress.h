// The progress-sink interfaces that the cloud library calls back.
//
// The library calls these operations by position, so their order (the order
// of the overloads included) is part of the contract. Neither interface has
// data members or a virtual destructor.
#pragma once

#include "platform/Win32Types.h"

class UploadProgress {
 public:
  virtual void OnResolvingName(LPCTSTR lpsz) = 0;
  virtual void OnNameResolved(LPCTSTR lpsz) = 0;
  virtual void OnConnectingToServer(LPCTSTR lpsz) = 0;
  virtual void OnConnectedToServer(LPCTSTR lpsz) = 0;
  virtual void OnSendingRequest() = 0;
  virtual void OnRequestSent(DWORD dwBytesSent) = 0;
  virtual void OnReceivingResponse() = 0;
  virtual void OnResponseReceived(DWORD dwBytesReceived) = 0;
  virtual void OnClosingConnection() = 0;
  virtual void OnConnectionClosed() = 0;
  virtual void OnFileBegin(LPCTSTR lpszPathName) = 0;
  virtual void OnFileProgress(LPCTSTR lpszPathName, DWORD dwFileBytesSent,
                              DWORD dwFileBytesTotal,
                              DWORD dwSecondsToFileCompletion,
                              DWORD dwOverallBytesSent,
                              DWORD dwOverallBytesTotal,
                              DWORD dwSecondsToOverallCompletion,
                              DWORD dwBytesPerSecond) = 0;
  virtual void OnFileComplete(LPCTSTR lpszPathName, HRESULT hr) = 0;
  virtual bool CheckCancel() = 0;
  virtual void OnExtensionURLHandle(LPCTSTR lpszEvent, LPCTSTR lpszURL) = 0;

 protected:
  UploadProgress() = default;
  UploadProgress(const UploadProgress &) = default;
  UploadProgress &operator=(const UploadProgress &) = default;
  ~UploadProgress() = default;
};

class BackgroundUploadProgress : public UploadProgress {
 public:
  using UploadProgress::CheckCancel;
  using UploadProgress::OnFileProgress;

  virtual void OnBackgroundUploadBegin() = 0;
  // Forwards to the form without the thread id.
  virtual void OnBackgroundUploadComplete(HRESULT hr, UINT /*uThreadId*/) {
    OnBackgroundUploadComplete(hr);
  }
  virtual void OnBackgroundUploadComplete(HRESULT hr) = 0;
  // Answers with the thread-less form.
  virtual bool CheckCancel(UINT /*uThreadId*/) { return CheckCancel(); }
  virtual bool CheckRetry(UINT /*uThreadId*/, LPCTSTR /*lpszPathName*/) {
    return false;
  }
  virtual void OnFileProgress(LPCTSTR /*lpszPathName*/,
                              __int64 /*i64FileBytesSent*/,
                              __int64 /*i64FileBytesTotal*/,
                              DWORD /*dwSecondsToFileCompletion*/,
                              __int64 /*i64OverallBytesSent*/,
                              __int64 /*i64OverallBytesTotal*/,
                              DWORD /*dwSecondsToOverallCompletion*/,
                              DWORD /*dwBytesPerSecond*/) {}

 protected:
  BackgroundUploadProgress() = default;
  BackgroundUploadProgress(const BackgroundUploadProgress &) = default;
  BackgroundUploadProgress &operator=(const BackgroundUploadProgress &) =
      default;
  ~BackgroundUploadProgress() = default;
};
