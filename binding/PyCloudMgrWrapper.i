// The Python binding of PyCloudMgrWrapper: flat functions, the read-only
// result codes in `cvar`, and the module constants.
//
// This file gives SWIG its own view of the class, with the Windows type
// names the functions are documented with, in the order of the module's
// method table. The compiled code includes the real class.
%module PyCloudMgrWrapper

%feature("autodoc", "1");

%begin %{
// The stock shadow-instance initialiser is replaced (see
// pcm_binding_runtime.swg); keep the stock one under another name.
#define SWIG_Python_InitShadowInstance SWIG_Python_InitShadowInstance_Stock

// The runtime's quick `this` lookup reads instance dicts through the private
// _PyObject_GetDictPtr. Reading and setting `this` as an attribute needs
// only the public API, so that path is taken for every interpreter version;
// the runtime itself switches to it only by version.
#define SWIG_PYTHON_SLOW_GETSET_THIS
%}

%include "pcm_binding_runtime.swg"

// Windows type names, as the binding knows them.
typedef char CHAR;
typedef char TCHAR;
typedef char int8;
typedef double DOUBLE;
typedef float FLOAT;
typedef int BOOL;
typedef int INT;
typedef int int32;
typedef int INT_PTR;
typedef long LONG_PTR;
typedef long LONG;
typedef long HRESULT;
typedef long LRESULT;
typedef long LPARAM;
typedef long long int64;
typedef long long LONGLONG;
typedef unsigned char uint8;
typedef unsigned char BYTE;
typedef unsigned int uint32;
typedef unsigned int UINT;
typedef unsigned int uint;
typedef unsigned int UINT_PTR;
typedef unsigned int WPARAM;
typedef unsigned long DWORD;
typedef unsigned long ULONG_PTR;
typedef unsigned long ulong;
typedef unsigned long ULONG;
typedef unsigned long long uint64;
typedef unsigned long long ULONGLONG;
typedef unsigned short WORD;
typedef wchar_t WCHAR;

// The result codes, read-only.
%immutable;
extern int S_CLOUNDMGR_OK;
extern int E_CLOUNDMGR_UNKNOWN;
extern int E_CLOUDMGR_USER_CANCELED;
extern int E_CLOUDMGR_INVALID_ACCESSTOKEN;
extern int E_CLOUDMGR_INVALID_URL;
extern int E_CLOUDMGR_SERVER_RESPONSE_EMPTY;
extern int E_CLOUDMGR_SERVER_RESPONSE_FAIL;
extern int E_CLOUDMGR_SERVER_RESPONSE_PATHNOTFOUND;
extern int E_CLOUDMGR_SERVER_RESPONSE_FORMATCHANGED;
extern int E_CLOUDMGR_SERVICE_CLOSED;
extern int E_CLOUDMGR_ZERO_FILE;
extern int E_CLOUDMGR_METADATA_NO_TAGS;
extern int E_CLOUDMGR_THREAD_NOFOUND;
extern int E_CLOUDMGR_BAD_READ_LOCAL_FILE;
extern int E_CLOUDMGR_BAD_WRITE_LOCAL_FILE;
extern int E_CLOUDMGR_BAD_READ_SERVER_FILE;
extern int E_CLOUDMGR_BAD_WRITE_SERVER_FILE;
extern int E_CLOUDMGR_CREATE_THREAD_FAIL;
extern int E_CLOUDMGR_MD5_MISMATCH;
extern int E_CLOUDMGR_RETRY;
%mutable;

%constant int CLOUD_SPACE_DRIVE = CLOUD_SPACE_DRIVE;
%constant int CLOUD_SPACE_ZONE = CLOUD_SPACE_ZONE;
%constant const wchar_t *CLOUD_MEDIATYPE_TEMPLATE = kMediaTypeTemplate;
%constant const wchar_t *CLOUD_MEDIATYPE_SETTING = kMediaTypeSetting;
%constant const wchar_t *CLOUD_MEDIATYPE_PROJECT = kMediaTypeProject;
%constant int MAP_MID = MAP_MID;
%constant int MAP_IS_CANCEL = MAP_IS_CANCEL;

// A new proxy instance without a usable cloud library warns (see
// proxy_library_check.py); the flat functions stay as they are.
%pythoncode "proxy_library_check.py"
%pythonappend PyCloudMgrWrapper::PyCloudMgrWrapper() %{
        _pcm_warn_without_library()
%}

class PyCloudMgrWrapper {
 public:
  PyCloudMgrWrapper();
  virtual ~PyCloudMgrWrapper();
  void Uninitialize();
  void SetPyCallback(PyObject *callback);
  int InitMgr(PyObject *pPyoParameter);
  PyObject *MGRAuthorization(PyObject *pPyoParameter);
  PyObject *UploadPreset(int nMid, PyObject *pParamsMisc,
                         PyObject *pParamsKVMetaPair,
                         PyObject *pParamKVMetaPairHX,
                         PyObject *pParamsFilePair,
                         PyObject *pParamsCloudThumbToHXPair);
  PyObject *DownloadPreset(int nMid, PyObject *pPyoParameter, bool bHX = false);
  PyObject *DownloadThumbs(int nMid, PyObject *pPyoParameter, bool bHX = false);
  int HandleUploadComplete(wchar_t *pwszMediaType, wchar_t *pwszCloudFolderPath);
  PyObject *UploadSetting(int nMid, PyObject *pParamsForCloud,
                          PyObject *pParamsForLocal);
  PyObject *DownloadSetting(int nMid, PyObject *pPyoParameter);
  PyObject *UploadProject(int nMid, PyObject *pParamsForCloud,
                          PyObject *pUploadSetting, PyObject *pLstSubFolderName,
                          wchar_t *pwszParamsForLocal,
                          wchar_t *pwszCloudFolderPath);
  PyObject *DownloadProject(int nMid, PyObject *pLstDownloadFileList);
  int DeleteCloudFolder(wchar_t *pwszCloudFolderPath);
  PyObject *GetTotalPageNum(int nRev);
  PyObject *GetChangesByPageIdx(PyObject *pPyoParameter);
  PyObject *GetAccountInfoEmail();
  PyObject *GetAccountInfoURL();
  PyObject *GetAccountInfoStorage();
  PyObject *GetSubscriptionSignInURL();
  PyObject *GetHowToURL();
  PyObject *GetCloudUploadedPresetURL();
  PyObject *GetCloudUploadedMediaURL();
  PyObject *m_fnGetInfoURL(ICloudMgr::E_INFO_URL_TYPE nType);
  void CancelThread(UINT unThreadID);
  int HXAuthorization(PyObject *pPyoParameter);
  PyObject *GetTotalPageNumHX(int const nCategory, long const lTimeStampFrom = 0);
  HRESULT CheckIfCloudFileExist(LPCWSTR sLiveFilePath, bool &bExist,
                                __int64 *pi64FileSize);
  PyObject *CheckFileExist(wchar_t *pwszCloudFilePath);
  int DeleteCloudSingleFile(wchar_t *pwszCloudFilePath);
  PyObject *UploadMedia(int nMid, PyObject *pParamsForCloud,
                        PyObject *pUploadMedia, PyObject *pUploadThumb);
  PyObject *DownloadMedia(int nMid, PyObject *pLstDownloadFileList);
  PyObject *DownloadMediaThumbs(int nMid, PyObject *pPyoParameter);
  int CopyFolderFiles(wchar_t *pwszCloudSrcPath, wchar_t *pwszCloudDstPath,
                      PyObject *pParamsKVMetaPair);
  PyObject *CheckCloudServiceExpired();
  virtual void OnResolvingName(LPCTSTR lpsz);
  virtual void OnNameResolved(LPCTSTR lpsz);
  virtual void OnConnectingToServer(LPCTSTR lpsz);
  virtual void OnConnectedToServer(LPCTSTR lpsz);
  virtual void OnSendingRequest();
  virtual void OnRequestSent(DWORD dwBytesSent);
  virtual void OnReceivingResponse();
  virtual void OnResponseReceived(DWORD dwBytesReceived);
  virtual void OnClosingConnection();
  virtual void OnConnectionClosed();
  virtual void OnExtensionURLHandle(LPCTSTR lpszEvent, LPCTSTR lpszURL);
  virtual void OnBackgroundUploadBegin();
  virtual void OnFileBegin(LPCTSTR lpszPathName);
  virtual void OnFileProgress(LPCTSTR lpszPathName, DWORD dwFileBytesSent,
                              DWORD dwFileBytesTotal,
                              DWORD dwSecondsToFileCompletion,
                              DWORD dwOverallBytesSent,
                              DWORD dwOverallBytesTotal,
                              DWORD dwSecondsToOverallCompletion,
                              DWORD dwBytesPerSecond);
  virtual void OnFileProgress(LPCTSTR lpszPathName, __int64 i64FileBytesSent,
                              __int64 i64FileBytesTotal,
                              DWORD dwSecondsToFileCompletion,
                              __int64 i64OverallBytesSent,
                              __int64 i64OverallBytesTotal,
                              DWORD dwSecondsToOverallCompletion,
                              DWORD dwBytesPerSecond);
  virtual void OnFileComplete(LPCTSTR lpszPathName, HRESULT hr);
  virtual bool CheckCancel();
  virtual bool CheckCancel(UINT uThreadId);
  virtual void OnBackgroundUploadComplete(HRESULT hr);
  virtual void OnBackgroundUploadComplete(HRESULT hr, UINT uThreadId);
  virtual bool CheckRetry(UINT uThreadId, LPCTSTR lpszPathName);
  void SetRetry(bool bRetry);
};

%{
#include "binding/ModuleExit.h"
%}
%init %{
  // The type names of the records this module created, in the order the
  // binding documents them.
  _swigt__p_char.str = "CHAR *|TCHAR *|char *|int8 *";
  _swigt__p_double.str = "double *|DOUBLE *";
  _swigt__p_float.str = "FLOAT *|float *";
  _swigt__p_int.str = "BOOL *|int *|INT *|int32 *|INT_PTR *";
  _swigt__p_long.str = "LONG_PTR *|LONG *|HRESULT *|LRESULT *|long *|LPARAM *";
  _swigt__p_long_long.str = "int64 *|long long *|LONGLONG *";
  _swigt__p_unsigned_char.str = "unsigned char *|uint8 *|BYTE *";
  _swigt__p_unsigned_int.str = "uint32 *|UINT *|unsigned int *|uint *|UINT_PTR *|WPARAM *";
  _swigt__p_unsigned_long.str = "DWORD *|ULONG_PTR *|ulong *|unsigned long *|ULONG *";
  _swigt__p_unsigned_long_long.str = "uint64 *|unsigned long long *|ULONGLONG *";
  _swigt__p_unsigned_short.str = "WORD *|unsigned short *";
  _swigt__p_wchar_t.str = "WCHAR *|wchar_t *";

  PcmInstallCheckedSwigRegister(SwigMethods);
  if (!pcm::RegisterExitHandler()) return NULL;
%}
