// PyCloudMgrWrapper: the one object that Python holds. It loads the cloud
// library, owns its two instances and their progress proxies, turns Python
// values into library calls, and is itself the progress sink that the
// library calls back from its transfer threads.
//
// Releasing the library (Uninitialize, the destructor, the interpreter's exit
// handler) and the operations meet in LibraryUse: every operation that calls
// the library holds one for the length of its library calls, and the release
// waits, with the interpreter lock let go, until none is left. An operation
// that starts once the release has begun finds no library and returns its
// default. A use or a sink callback also pins the object on its thread: a
// deletion asked for from inside it (by Python code it runs) happens when
// the thread's outermost one ends.
//
// The operations are spread over one source per area:
//   PyCloudMgrWrapper.cpp  lifecycle and result codes
//   Session.cpp            initialisation, sign-in, account, links, expiry
//   Transfers.cpp          uploads and downloads (RequestLists.* builds lists)
//   Management.cpp         delete, existence, copy, upload-complete marking
//   ChangeFeed.cpp         page counts and change pages
//   Sink.cpp               the progress sink operations
//   Registry.cpp           transfer registry, cancellation and retry
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "callback/PyCallback.h"
#include "cloudlib/ICloudMgr.h"
#include "cloudlib/UploadProgress.h"
#include "platform/CriticalSection.h"
#include "platform/Module.h"
#include "platform/Win32Types.h"
#include "wrapper/LibraryObject.h"

// The module's result codes.
enum CloudResultCode : int {
  S_CLOUNDMGR_OK = 0,
  E_CLOUNDMGR_UNKNOWN = 1,
  E_CLOUDMGR_USER_CANCELED = 2,
  E_CLOUDMGR_INVALID_ACCESSTOKEN = 3,
  E_CLOUDMGR_INVALID_URL = 4,
  E_CLOUDMGR_SERVER_RESPONSE_EMPTY = 5,
  E_CLOUDMGR_SERVER_RESPONSE_FAIL = 6,
  E_CLOUDMGR_SERVER_RESPONSE_PATHNOTFOUND = 7,
  E_CLOUDMGR_SERVER_RESPONSE_FORMATCHANGED = 8,
  E_CLOUDMGR_SERVICE_CLOSED = 9,
  E_CLOUDMGR_ZERO_FILE = 10,
  E_CLOUDMGR_METADATA_NO_TAGS = 11,
  E_CLOUDMGR_THREAD_NOFOUND = 12,
  E_CLOUDMGR_BAD_READ_LOCAL_FILE = 13,
  E_CLOUDMGR_BAD_WRITE_LOCAL_FILE = 14,
  E_CLOUDMGR_BAD_READ_SERVER_FILE = 15,
  E_CLOUDMGR_BAD_WRITE_SERVER_FILE = 16,
  E_CLOUDMGR_CREATE_THREAD_FAIL = 17,
  E_CLOUDMGR_MD5_MISMATCH = 18,
  E_CLOUDMGR_RETRY = 19,
};

// The media-type names the operations send (also published as module
// constants).
extern const wchar_t kMediaTypeTemplate[];  // "Template"
extern const wchar_t kMediaTypeSetting[];   // "Setting"
extern const wchar_t kMediaTypeProject[];   // "Project"

// Module constants.
constexpr int CLOUD_SPACE_DRIVE = 1;
constexpr int CLOUD_SPACE_ZONE = 2;
constexpr int MAP_MID = 1;
constexpr int MAP_IS_CANCEL = 2;

class PyCloudMgrWrapper : public BackgroundUploadProgress,
                          public PyCallbackWnd {
 public:
  PyCloudMgrWrapper();
  ~PyCloudMgrWrapper() override;
  PyCloudMgrWrapper(const PyCloudMgrWrapper &) = delete;
  PyCloudMgrWrapper &operator=(const PyCloudMgrWrapper &) = delete;

  void Uninitialize();

  // Session.cpp
  int InitMgr(PyObject *pPyoParameter);
  PyObject *MGRAuthorization(PyObject *pPyoParameter);
  int HXAuthorization(PyObject *pPyoParameter);
  PyObject *GetAccountInfoEmail();
  PyObject *GetAccountInfoURL();
  PyObject *GetAccountInfoStorage();
  PyObject *GetSubscriptionSignInURL();
  PyObject *GetHowToURL();
  PyObject *GetCloudUploadedPresetURL();
  PyObject *GetCloudUploadedMediaURL();
  PyObject *m_fnGetInfoURL(ICloudMgr::E_INFO_URL_TYPE nType);
  PyObject *CheckCloudServiceExpired();

  // Transfers.cpp
  PyObject *UploadPreset(int nMid, PyObject *pParamsMisc,
                         PyObject *pParamsKVMetaPair,
                         PyObject *pParamKVMetaPairHX,
                         PyObject *pParamsFilePair,
                         PyObject *pParamsCloudThumbToHXPair);
  PyObject *DownloadPreset(int nMid, PyObject *pPyoParameter, bool bHX = false);
  PyObject *DownloadThumbs(int nMid, PyObject *pPyoParameter, bool bHX = false);
  PyObject *UploadSetting(int nMid, PyObject *pParamsForCloud,
                          PyObject *pParamsForLocal);
  PyObject *DownloadSetting(int nMid, PyObject *pPyoParameter);
  PyObject *UploadProject(int nMid, PyObject *pParamsForCloud,
                          PyObject *pUploadSetting, PyObject *pLstSubFolderName,
                          wchar_t *pwszParamsForLocal,
                          wchar_t *pwszCloudFolderPath);
  PyObject *DownloadProject(int nMid, PyObject *pLstDownloadFileList);
  PyObject *UploadMedia(int nMid, PyObject *pParamsForCloud,
                        PyObject *pUploadMedia, PyObject *pUploadThumb);
  PyObject *DownloadMedia(int nMid, PyObject *pLstDownloadFileList);
  PyObject *DownloadMediaThumbs(int nMid, PyObject *pPyoParameter);

  // Management.cpp
  int HandleUploadComplete(wchar_t *pwszMediaType,
                           wchar_t *pwszCloudFolderPath);
  int DeleteCloudFolder(wchar_t *pwszCloudFolderPath);
  HRESULT CheckIfCloudFileExist(LPCWSTR sLiveFilePath, bool &bExist,
                                __int64 *pi64FileSize);
  PyObject *CheckFileExist(wchar_t *pwszCloudFilePath);
  int DeleteCloudSingleFile(wchar_t *pwszCloudFilePath);
  int CopyFolderFiles(wchar_t *pwszCloudSrcPath, wchar_t *pwszCloudDstPath,
                      PyObject *pParamsKVMetaPair);

  // ChangeFeed.cpp
  PyObject *GetTotalPageNum(int nRev);
  PyObject *GetTotalPageNumHX(int const nCategory,
                              long const lTimeStampFrom = 0);
  PyObject *GetChangesByPageIdx(PyObject *pPyoParameter);

  // Registry.cpp
  void CancelThread(UINT unThreadID);
  void SetRetry(bool bRetry);

  // Sink.cpp: the progress sink.
  void OnResolvingName(LPCTSTR lpsz) override;
  void OnNameResolved(LPCTSTR lpsz) override;
  void OnConnectingToServer(LPCTSTR lpsz) override;
  void OnConnectedToServer(LPCTSTR lpsz) override;
  void OnSendingRequest() override;
  void OnRequestSent(DWORD dwBytesSent) override;
  void OnReceivingResponse() override;
  void OnResponseReceived(DWORD dwBytesReceived) override;
  void OnClosingConnection() override;
  void OnConnectionClosed() override;
  void OnFileBegin(LPCTSTR lpszPathName) override;
  void OnFileProgress(LPCTSTR lpszPathName, DWORD dwFileBytesSent,
                      DWORD dwFileBytesTotal, DWORD dwSecondsToFileCompletion,
                      DWORD dwOverallBytesSent, DWORD dwOverallBytesTotal,
                      DWORD dwSecondsToOverallCompletion,
                      DWORD dwBytesPerSecond) override;
  void OnFileComplete(LPCTSTR lpszPathName, HRESULT hr) override;
  bool CheckCancel() override;
  void OnExtensionURLHandle(LPCTSTR lpszEvent, LPCTSTR lpszURL) override;
  void OnBackgroundUploadBegin() override;
  void OnBackgroundUploadComplete(HRESULT hr, UINT uThreadId) override;
  void OnBackgroundUploadComplete(HRESULT hr) override;
  bool CheckCancel(UINT uThreadId) override;
  bool CheckRetry(UINT uThreadId, LPCTSTR lpszPathName) override;
  void OnFileProgress(LPCTSTR lpszPathName, __int64 i64FileBytesSent,
                      __int64 i64FileBytesTotal,
                      DWORD dwSecondsToFileCompletion,
                      __int64 i64OverallBytesSent, __int64 i64OverallBytesTotal,
                      DWORD dwSecondsToOverallCompletion,
                      DWORD dwBytesPerSecond) override;

  // Result codes.
  int MapHResultToCloudCode(HRESULT hr) const;

  // The drive and directory (with its trailing separator) of the file from
  // which the module was loaded.
  static std::wstring GetModuleDirectory(HMODULE hModule);

  // Every live object, for the interpreter's exit handler.
  static void UninitializeAll();

  // Deletes the object; asked for from inside one of the object's own
  // callbacks (a callable that deletes its wrapper) or operations (Python
  // code that an operation runs), the deletion happens when the thread's
  // outermost of them returns.
  static void Destroy(PyCloudMgrWrapper *pObject);

 private:
  // The library as loaded: the module, its two instances and their proxies.
  struct Library {
    HMODULE hDll = nullptr;
    ICloudMgr *pInst = nullptr;
    ICloudMgr *pInstMedia = nullptr;
    HCLOUDPROGRESSPROXY pProxy = nullptr;
    HCLOUDPROGRESSPROXY pProxyMedia = nullptr;
  };

  // The library instances and the progress proxy of one operation, held for
  // the length of its library calls; all null when the library is gone or
  // its release has begun. Any thread, with or without the GIL.
  class LibraryUse {
   public:
    explicit LibraryUse(PyCloudMgrWrapper &owner);
    ~LibraryUse();
    LibraryUse(const LibraryUse &) = delete;
    LibraryUse &operator=(const LibraryUse &) = delete;

    ICloudMgr *Inst() const { return m_library.pInst; }
    ICloudMgr *InstMedia() const { return m_library.pInstMedia; }
    HCLOUDPROGRESSPROXY Proxy() const { return m_library.pProxy; }

   private:
    PyCloudMgrWrapper &m_owner;
    Library m_library;  // null members: nothing held
  };
  friend class LibraryUse;

  // Marks one of the object's callbacks that call Python as running on the
  // calling thread, for Destroy. The scopes open on a thread form a list
  // through the scopes themselves, innermost first, kept in a thread-specific
  // slot: an event takes no lock unless a deletion is pending.
  class CallbackScope {
   public:
    explicit CallbackScope(PyCloudMgrWrapper &owner);
    ~CallbackScope();
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;

    // Whether the calling thread is inside a callback of `object`.
    static bool InCallbackOf(const PyCloudMgrWrapper *object);

   private:
    PyCloudMgrWrapper &m_owner;
    const CallbackScope *m_pOuter = nullptr;
  };

  // What one thread is doing with the object.
  struct ThreadUse {
    std::thread::id thread;
    int nOperations = 0;  // LibraryUse scopes
    int nHolding = 0;     // those of them that hold the library
  };
  // The calling thread's entry: made when missing, or null when missing
  // (m_mtxLibrary held).
  ThreadUse &ThisThreadUse();
  const ThreadUse *FindThreadUse() const;
  // Drops the calling thread's entry once it is idle; true when it was
  // dropped and the deletion that this thread asked for is due
  // (m_mtxLibrary held).
  bool EndThreadUse(ThreadUse &use);

  // Gives the library back: proxies, instances, module. The interpreter
  // lock is let go meanwhile; the release's end is the object's last touch.
  void ReleaseLibrary(const Library &library);

  // Waits on m_cvLibrary until `done` holds, with the interpreter lock let
  // go; `lock` (on m_mtxLibrary) is held again on return, and never while
  // the GIL is taken back.
  template <typename Done>
  void WaitWithoutGil(std::unique_lock<std::mutex> &lock, Done done);

  // Transfers.cpp: one transfer start, `method` of `inst` (UploadFolderFile,
  // DownloadFiles, ...) with `proxy`, its thread registered with `nMid`;
  // `logFailure(hr, code)` logs a start that failed.
  using TransferMethod = HRESULT (ICloudMgr::*)(ICloudItemList *,
                                                HCLOUDPROGRESSPROXY, UINT *);
  struct TransferStart {
    ICloudMgr *inst;
    HCLOUDPROGRESSPROXY proxy;
    TransferMethod method;
    int nMid;
    std::function<void(HRESULT, int)> logFailure;
  };
  // Hands `items` to the library (the list is released right after the
  // call) and registers the thread id, written to `tid`, or logs the
  // failure; the mapped code. Runs inside the caller's GIL release.
  int StartTransfer(const TransferStart &start, ItemList &items, UINT &tid);
  // An operation's end, GIL held: StartTransfer with the GIL let go, then
  // `endLine` logged and the result (code, thread id) built.
  PyObject *FinishTransfer(const TransferStart &start, ItemList &items,
                           const char *endLine);

  // Registry.cpp
  void RegisterThread(UINT uThreadId, int nMid);
  void UnregisterThread(UINT uThreadId);
  // The transfer's nMid, or 0 when the thread id is not registered.
  int LookupMid(UINT uThreadId);

  // Counts one transfer start call in flight for its scope (Registry.cpp).
  class TransferStartScope {
   public:
    explicit TransferStartScope(PyCloudMgrWrapper &owner);
    ~TransferStartScope();
    TransferStartScope(const TransferStartScope &) = delete;
    TransferStartScope &operator=(const TransferStartScope &) = delete;

   private:
    PyCloudMgrWrapper &m_owner;
  };
  friend class TransferStartScope;

  // The library, guarded by m_mtxLibrary; operations reach it through
  // LibraryUse.
  HMODULE m_hCloudMgrDll = nullptr;
  ICloudMgr *m_OVCloudMgrInst = nullptr;
  ICloudMgr *m_OVCloudMgrInstDownloadMedia = nullptr;
  std::atomic<bool> m_bRetry{false};
  HCLOUDPROGRESSPROXY m_pProgressProxy = nullptr;
  HCLOUDPROGRESSPROXY m_pProgressProxyDownloadMedia = nullptr;
  std::map<UINT, int> m_mapThreadMid;
  std::map<UINT, bool> m_mapThreadCancel;
  int m_nPageSize = 100;
  CRITICAL_SECTION m_csThreadMap;

  // Guards the library members above and the bookkeeping below. It is held
  // only around that bookkeeping: never while calling the library, logging,
  // calling Python or taking the GIL or another lock.
  std::mutex m_mtxLibrary;
  // Signalled when the last LibraryUse ends and when a release ends.
  std::condition_variable m_cvLibrary;
  // LibraryUse scopes in flight that hold the library.
  int m_nUses = 0;
  // Set from the moment a release takes the library out of the members until
  // it has given it back; another Uninitialize (a deletion, the exit
  // handler) waits for it, so the object outlives every sink call of that
  // release.
  bool m_bReleasing = false;
  // A release asked for on a thread that had a LibraryUse in flight (Python
  // code run by an operation): the last LibraryUse to end carries it out.
  bool m_bReleaseDeferred = false;
  Library m_deferredRelease;
  // Threads inside operations or callbacks of the object.
  std::vector<ThreadUse> m_threadUses;
  // A deletion asked for from inside an operation or callback, carried out
  // when the asking thread's outermost one ends.
  // Written under m_mtxLibrary; read without it by the thread that asked
  // for the deletion (only that thread acts on it).
  std::atomic<bool> m_bDestroyPending{false};
  std::thread::id m_destroyThread;

  // Transfer registry internals (Registry.cpp), all guarded by
  // m_csThreadMap.
  std::condition_variable m_cvThreadMap;
  // Sequence number of the latest transfer start call.
  std::uint64_t m_nStartsBegun = 0;
  // Start calls in flight: sequence number to the calling thread.
  std::map<std::uint64_t, std::thread::id> m_mapStartsInFlight;
  // A retry question waiting for its answer on the asking thread; questions
  // asked from inside a callable nest through pOuter.
  struct PendingRetry {
    bool bAnswered = false;
    bool bAnswer = false;
    PendingRetry *pOuter = nullptr;
  };
  // The innermost pending retry question of each asking thread.
  std::map<std::thread::id, PendingRetry *> m_mapPendingRetry;
};
