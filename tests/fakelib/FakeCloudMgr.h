// One fake ICloudMgr instance: records every call, answers from the script,
// owns the list objects it created.
#pragma once

#include <map>
#include <memory>

#include "cloudlib/ICloudMgr.h"
#include "tests/fakelib/FakeLists.h"
#include "tests/fakelib/FakeState.h"

namespace fakecloud {

// Instances live in S().instances and are found there by the control functions. Two identities
// matter: number_, which several instances may share, and serial, which tells those apart. Lists
// point back here through their owner and proxies through their creator, both compared by address,
// so an instance must stay at one address for as long as they exist.
class FakeCloudMgr final : public ICloudMgr {
 public:
  explicit FakeCloudMgr(int number) : number_(number) {}
  ~FakeCloudMgr();
  // A copy would have another address, so no list or proxy would count as its own, and owned_
  // holds unique_ptr values that can't be copied anyway.
  FakeCloudMgr(const FakeCloudMgr &) = delete;
  FakeCloudMgr &operator=(const FakeCloudMgr &) = delete;

  // This is the number that FakeCloud_StartThread takes and that FakeCloud_State prints as "inst".
  int number() const { return number_; }
  // FakeCloud_State sorts by this value, and FindInstanceLocked uses it to choose among instances
  // with equal numbers, so it has to differ between instances.
  std::uint64_t serial = 0;  // creation order, never reset

  // Frees every object this instance still owns (lock held).
  void FreeObjectsLocked();

  // The returned pointer is a loan: the object belongs to owned_, so callers give it back through
  // the matching release method and never delete it.
  ICloudStringList *CreateStringList() override;
  HRESULT ReleaseStringList(ICloudStringList *pList) override;
  ICloudStringListSet *CreateStringListSet() override;
  HRESULT ReleaseStringListSet(ICloudStringListSet *pSet) override;
  ICloudItemList *CreateItemList() override;
  HRESULT ReleaseItemList(ICloudItemList *pList) override;
  ICloudChangeList *CreateChangeList() override;
  HRESULT ReleaseChangeList(ICloudChangeList *pList) override;

  // Proxies are kept in S().proxies and not in owned_. Each has a released flag, which
  // NewestProxyLocked checks so that a released proxy gets no new transfer from
  // FakeCloud_StartThread.
  HCLOUDPROGRESSPROXY CreateProgressProxy(UploadProgress *pSink) override;
  HRESULT ReleaseProgressProxy(HCLOUDPROGRESSPROXY hProxy) override;

  HRESULT SetInitInfo(LPCWSTR pwszProductName, LPCWSTR pwszVersion,
                      LPCWSTR pwszVersionType, LPCWSTR pwszBuildNumber,
                      LPCWSTR pwszSR, LPCWSTR pwszUUID,
                      LPCWSTR pwszLocale) override;
  HRESULT GetInitStatus() override;
  HRESULT SignOut() override;
  HRESULT IsAuthorized(bool *pbAuthorized) override;
  HRESULT SetTimeout(DWORD dwMilliseconds) override;
  HRESULT Authorize(LPCWSTR pwszAccessToken, int *pnErrorCode) override;

  HRESULT GetAccountInfo(CloudAccountInfo *pInfo, int *pnServerCode) override;
  HRESULT GetStorageInfo(double *pdAvailable, double *pdTotal,
                         int *pnReserved) override;
  int GetInfoURLLength(E_INFO_URL_TYPE eType) override;
  HRESULT GetInfoURL(E_INFO_URL_TYPE eType, wchar_t *pwszBuffer,
                     int nLength) override;

  HRESULT UploadMediaFiles(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                           UINT *puThreadId) override;
  HRESULT CreateFolder(ICloudItemList *pList, int *pnServerError) override;
  HRESULT UploadFolderFile(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                           UINT *puThreadId) override;
  HRESULT UpdateFolderMeta(int nMode, ICloudItemList *pList,
                           int *pnServerCode) override;
  HRESULT DeleteCloudItem(LPCWSTR pwszCloudPath, int *pnServerCode) override;
  HRESULT DownloadFiles(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                        UINT *puThreadId) override;

  HRESULT GetChangePageCountHX(int *pnPageCount, int nCategory,
                               LONG *plLatestTimeStamp, int nPageSize,
                               LONG lTimeStampFrom, int *pnServerCode) override;
  HRESULT GetChangePageCount(int *pnPageCount, int *pnLatestRevision,
                             int nPageSize, int nRev, int nReserved,
                             int *pnServerCode) override;
  HRESULT GetChangePageHX(ICloudChangeList *pChanges, int nCategory,
                          int nPageIdx, int nPageSize, ICloudItemList *pFilter,
                          LONG lStartFrom, int *pnServerCode) override;
  HRESULT GetChangePage(ICloudChangeList *pChanges, int nPageIdx, int nPageSize,
                        ICloudItemList *pFilter, LONG lStartFrom, int nReserved,
                        int *pnServerCode) override;

  HRESULT QueryCloudFileExist(LPCWSTR pwszCloudPath, bool *pbExist,
                              __int64 *pi64Size, int *pnServerCode) override;
  HRESULT QueryCloudFolderExist(LPCWSTR pwszCloudPath, bool *pbExist,
                                int *pnServerCode) override;
  HRESULT RenameCloudItem(LPCWSTR pwszCloudPath, LPCWSTR pwszNewName,
                          int *pnServerCode) override;
  HRESULT CopyCloudFolder(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath, int nFlags,
                          int *pnServerCode) override;
  HRESULT MoveCloudItem(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                        int *pnServerCode) override;
  HRESULT GetCloudFolderSize(LPCWSTR pwszCloudPath, __int64 *pi64Size,
                             int *pnServerCode) override;
  HRESULT CancelAllTransfers() override;
  HRESULT GetLastServerCode(int *pnServerCode) override;
  int GetErrorTextLength(HRESULT hr) override;
  HRESULT GetErrorText(HRESULT hr, wchar_t *pwszBuffer, int nLength) override;

  HRESULT AuthorizeHX(LPCWSTR pwszRevisionAPI, LPCWSTR pwszToken,
                      int *pnServerCode) override;
  HRESULT DownloadFilesHX(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                          UINT *puThreadId) override;

 private:
  // The body is not in this header, so it can be instantiated only where the definition is
  // visible. T has to derive from ObjectBase to fit in owned_.
  template <class T>
  T *Create(Call &c, const char *idKey);
  // Takes a plain address, the same type as the key of owned_, plus the expected Kind, so one
  // helper can serve the four list types.
  HRESULT Release(const char *op, Kind kind, const void *p);
  HRESULT StartTransfer(const char *op, ICloudItemList *pList,
                        HCLOUDPROGRESSPROXY hProxy, UINT *puThreadId);
  HRESULT FetchPage(Call &c, const json &r, ICloudChangeList *pChanges);

  // Constant because journal records and FakeCloud_State output name the instance by this number.
  const int number_;
  // Keyed by address. Destroying an entry deletes through ObjectBase, so that base needs a virtual
  // destructor for the derived list to be destroyed properly.
  std::map<const void *, std::unique_ptr<ObjectBase>> owned_;
};

// The factory and release exports, and the control API's use of them.
ICloudMgr *CreateInstance();
// Takes the interface pointer that CreateInstance returned; S().instances manages the lifetime, so
// callers must not delete it.
HRESULT ReleaseInstance(ICloudMgr *p);

}  // namespace fakecloud
