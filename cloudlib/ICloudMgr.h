// The cloud manager library contract: the exports, the ICloudMgr interface in
// its call order, and the account record.
//
// Results are HRESULTs (negative means failure; the library's own failures lie
// in 0x800403xx). Out-values are preset by the caller and written by the
// library; any out-pointer may be null, and the library then skips that value.
// Texts are NUL-terminated wide strings owned by the caller for one call; the
// library copies what it keeps. Lengths of texts count wide characters, the
// terminating null included.
#pragma once

#include "CloudLists.h"
#include "UploadProgress.h"
#include "platform/Win32Types.h"

// The account record filled by GetAccountInfo. The caller zero-fills it.
struct CloudAccountInfo {
  DWORD dwAccountType;
  __int64 i64UsedBytes;
  __int64 i64QuotaBytes;
  wchar_t wszUserName[260];
  wchar_t wszEmail[260];
  wchar_t wszDisplayName[260];
  DWORD dwUserExpirationTime;
  DWORD dwServerTime;
  __int64 i64Reserved;
  BYTE byReserved[64];
};

// The opaque handle of a progress proxy: the library's wrapper around a sink.
using HCLOUDPROGRESSPROXY = void *;

class ICloudMgr {
 public:
  enum E_INFO_URL_TYPE : int {
    INFO_URL_ACCOUNT = 0,
    INFO_URL_SUPPORT = 1,
    INFO_URL_HOWTO = 2,
    INFO_URL_UPLOADED_PRESET = 3,
    INFO_URL_PRIVACY = 4,
    INFO_URL_TERMS = 5,
    INFO_URL_SUBSCRIPTION_SIGNIN = 6,
    INFO_URL_UPLOADED_MEDIA = 7,
  };

  // 1 to 8: request lists and change lists.
  virtual ICloudStringList *CreateStringList() = 0;
  virtual HRESULT ReleaseStringList(ICloudStringList *pList) = 0;
  virtual ICloudStringListSet *CreateStringListSet() = 0;
  virtual HRESULT ReleaseStringListSet(ICloudStringListSet *pSet) = 0;
  virtual ICloudItemList *CreateItemList() = 0;
  virtual HRESULT ReleaseItemList(ICloudItemList *pList) = 0;
  virtual ICloudChangeList *CreateChangeList() = 0;
  virtual HRESULT ReleaseChangeList(ICloudChangeList *pList) = 0;

  // 9, 10: progress proxies. After ReleaseProgressProxy has returned the
  // library makes no further call on the sink.
  virtual HCLOUDPROGRESSPROXY CreateProgressProxy(UploadProgress *pSink) = 0;
  virtual HRESULT ReleaseProgressProxy(HCLOUDPROGRESSPROXY hProxy) = 0;

  // 11 to 16: initialisation and sign-in.
  virtual HRESULT SetInitInfo(LPCWSTR pwszProductName, LPCWSTR pwszVersion,
                              LPCWSTR pwszVersionType,
                              LPCWSTR pwszBuildNumber, LPCWSTR pwszSR,
                              LPCWSTR pwszUUID, LPCWSTR pwszLocale) = 0;
  virtual HRESULT GetInitStatus() = 0;
  virtual HRESULT SignOut() = 0;
  virtual HRESULT IsAuthorized(bool *pbAuthorized) = 0;
  virtual HRESULT SetTimeout(DWORD dwMilliseconds) = 0;
  virtual HRESULT Authorize(LPCWSTR pwszAccessToken, int *pnErrorCode) = 0;

  // 17 to 20: account, storage and links.
  virtual HRESULT GetAccountInfo(CloudAccountInfo *pInfo,
                                 int *pnServerCode) = 0;
  virtual HRESULT GetStorageInfo(double *pdAvailable, double *pdTotal,
                                 int *pnReserved) = 0;
  virtual int GetInfoURLLength(E_INFO_URL_TYPE eType) = 0;
  virtual HRESULT GetInfoURL(E_INFO_URL_TYPE eType, wchar_t *pwszBuffer,
                             int nLength) = 0;

  // 21 to 26: transfers and folders. A transfer start returns at once; the
  // transfer runs on a library thread whose id (never 0) it writes.
  virtual HRESULT UploadMediaFiles(ICloudItemList *pList,
                                   HCLOUDPROGRESSPROXY hProxy,
                                   UINT *puThreadId) = 0;
  virtual HRESULT CreateFolder(ICloudItemList *pList, int *pnServerError) = 0;
  virtual HRESULT UploadFolderFile(ICloudItemList *pList,
                                   HCLOUDPROGRESSPROXY hProxy,
                                   UINT *puThreadId) = 0;
  virtual HRESULT UpdateFolderMeta(int nMode, ICloudItemList *pList,
                                   int *pnServerCode) = 0;
  virtual HRESULT DeleteCloudItem(LPCWSTR pwszCloudPath,
                                  int *pnServerCode) = 0;
  virtual HRESULT DownloadFiles(ICloudItemList *pList,
                                HCLOUDPROGRESSPROXY hProxy,
                                UINT *puThreadId) = 0;

  // 27 to 30: change feeds.
  virtual HRESULT GetChangePageCountHX(int *pnPageCount, int nCategory,
                                       LONG *plLatestTimeStamp, int nPageSize,
                                       LONG lTimeStampFrom,
                                       int *pnServerCode) = 0;
  virtual HRESULT GetChangePageCount(int *pnPageCount, int *pnLatestRevision,
                                     int nPageSize, int nRev, int nReserved,
                                     int *pnServerCode) = 0;
  virtual HRESULT GetChangePageHX(ICloudChangeList *pChanges, int nCategory,
                                  int nPageIdx, int nPageSize,
                                  ICloudItemList *pFilter, LONG lStartFrom,
                                  int *pnServerCode) = 0;
  virtual HRESULT GetChangePage(ICloudChangeList *pChanges, int nPageIdx,
                                int nPageSize, ICloudItemList *pFilter,
                                LONG lStartFrom, int nReserved,
                                int *pnServerCode) = 0;

  // 31 to 40: cloud file management and error texts.
  virtual HRESULT QueryCloudFileExist(LPCWSTR pwszCloudPath, bool *pbExist,
                                      __int64 *pi64Size,
                                      int *pnServerCode) = 0;
  virtual HRESULT QueryCloudFolderExist(LPCWSTR pwszCloudPath, bool *pbExist,
                                        int *pnServerCode) = 0;
  virtual HRESULT RenameCloudItem(LPCWSTR pwszCloudPath, LPCWSTR pwszNewName,
                                  int *pnServerCode) = 0;
  virtual HRESULT CopyCloudFolder(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                                  int nFlags, int *pnServerCode) = 0;
  virtual HRESULT MoveCloudItem(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                                int *pnServerCode) = 0;
  virtual HRESULT GetCloudFolderSize(LPCWSTR pwszCloudPath, __int64 *pi64Size,
                                     int *pnServerCode) = 0;
  virtual HRESULT CancelAllTransfers() = 0;
  virtual HRESULT GetLastServerCode(int *pnServerCode) = 0;
  virtual int GetErrorTextLength(HRESULT hr) = 0;
  virtual HRESULT GetErrorText(HRESULT hr, wchar_t *pwszBuffer,
                               int nLength) = 0;

  // 41, 42: the content service.
  virtual HRESULT AuthorizeHX(LPCWSTR pwszRevisionAPI, LPCWSTR pwszToken,
                              int *pnServerCode) = 0;
  virtual HRESULT DownloadFilesHX(ICloudItemList *pList,
                                  HCLOUDPROGRESSPROXY hProxy,
                                  UINT *puThreadId) = 0;

 protected:
  ~ICloudMgr() = default;
};

// The library's exports.
extern "C" {
using PFN_CreateOVCloudMgr = ICloudMgr *(*)();
using PFN_ReleaseOVCloudMgr = HRESULT (*)(ICloudMgr *);
}

#define CLOUDMGR_EXPORT extern "C" __attribute__((visibility("default")))
