/*
 * Implements the cloud manager interface on top of a local catalog store, with transfers and
 * pooled lists handled by two process-wide singletons. A caller creates an instance, opens the
 * store with SetInitInfo, signs in with Authorize or AuthorizeHX, and can then run operations; the
 * two sign-ins are tracked separately. A typical operation converts its arguments to UTF-8, takes
 * the instance mutex, obtains the store through an accessor that checks the state, and copies the
 * results out. Guard turns exceptions into an HRESULT and a server code, and remembers the code
 * for GetLastServerCode. Uploads and downloads are packed into a job and handed to Transfers under
 * the instance's pointer.
 */
#include "cloudmgr/store/CloudMgr.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>

#include "cloudmgr/store/CloudPath.h"
#include "cloudmgr/store/Digest.h"
#include "cloudmgr/store/Errors.h"
#include "cloudmgr/store/Lists.h"
#include "cloudmgr/store/ObjectPool.h"
#include "cloudmgr/store/Settings.h"
#include "cloudmgr/store/Store.h"
#include "cloudmgr/store/Transfers.h"
#include "cloudmgr/store/Utf8.h"

namespace cloudmgr {
namespace {

constexpr int kDefaultBusyTimeoutMs = 10000;

[[noreturn]] void Throw(HRESULT hr, int server, const char *what) {
  throw CloudError(hr, server, what);
}

// A UTF-8 copy of a secret that is wiped when it goes.
class Secret {
 public:
  explicit Secret(LPCWSTR text) : text_(ToUtf8(text)) {}
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is about
  // to die. Copying is deleted below so that no second Secret holds the text.
  ~Secret() { OPENSSL_cleanse(text_.data(), text_.size()); }
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  const std::string &text() const { return text_; }

 private:
  std::string text_;
};

// Turns a caller's path into the normalised UTF-8 form the store is given. It throws instead of
// returning a status, so it must run inside Guard or Safe. A null path is E_POINTER and a path the
// normaliser rejects is kErrInvalidPath, both with the bad-request server code.
std::string CloudPathArg(LPCWSTR path, CloudPathUse use) {
  if (path == nullptr) Throw(E_POINTER, kServerBadRequest, "null cloud path");
  auto normalised = NormaliseCloudPath(ToUtf8(path), use);
  if (!normalised) {
    Throw(kErrInvalidPath, kServerBadRequest, "cloud path refused");
  }
  return *normalised;
}

// An absent optional path is passed on as null, so an item without a path fails with E_POINTER,
// while an empty one still goes through normalisation.
std::string CloudPathArg(const OptText &path, CloudPathUse use) {
  return CloudPathArg(path ? path->c_str() : nullptr, use);
}

std::string Utf8Or(const OptText &text) {
  return text ? ToUtf8(*text) : std::string();
}

// Pairs keys and values by index, with the keys deciding the length. Keys a, b, c with values 1, 2
// give (a,1), (b,2), (c,""); surplus values are ignored. An absent key or value becomes an empty
// string, and a null key list gives no pairs.
MetaPairs PairsOf(const StringList *keys, const StringList *values) {
  MetaPairs pairs;
  if (keys == nullptr) return pairs;
  const auto &k = keys->items();
  for (std::size_t i = 0; i < k.size(); ++i) {
    std::string value;
    if (values != nullptr && i < values->items().size()) {
      value = Utf8Or(values->items()[i]);
    }
    pairs.push_back({Utf8Or(k[i]), std::move(value)});
  }
  return pairs;
}

// Matches each named key list with the value list at the same index and keeps the key list's name.
// Where the value set is null or shorter, vals is null and PairsOf fills in empty values, so no
// keys are lost.
std::vector<NamedList> ListsOf(const StringListSet *named,
                               const StringListSet *values) {
  std::vector<NamedList> lists;
  if (named == nullptr) return lists;
  for (std::size_t i = 0; i < named->lists().size(); ++i) {
    const StringList *keys = named->lists()[i].get();
    const StringList *vals = values != nullptr && i < values->lists().size()
                                 ? values->lists()[i].get()
                                 : nullptr;
    lists.push_back({Utf8Or(keys->name()), PairsOf(keys, vals)});
  }
  return lists;
}

// Keeps "no media type" (nullopt) distinct from an empty one, unlike Utf8Or, which folds both into
// an empty string.
std::optional<std::string> MediaTypeOf(const RequestItem &item) {
  if (!item.mediaType) return std::nullopt;
  return ToUtf8(*item.mediaType);
}

// Resolves an interface pointer to the pool's own object by lookup, not by a cast, so null and
// pointers the pool does not recognise both end as E_POINTER. The result is a reference to the
// pool's object, not a copy.
const ItemList &ItemListArg(ICloudItemList *list) {
  ItemList *own = list ? ObjectPool::Instance().FindItemList(list) : nullptr;
  if (own == nullptr) Throw(E_POINTER, kServerBadRequest, "unknown item list");
  return *own;
}

ChangeList &ChangeListArg(ICloudChangeList *list) {
  ChangeList *own =
      list ? ObjectPool::Instance().FindChangeList(list) : nullptr;
  if (own == nullptr)
    Throw(E_POINTER, kServerBadRequest, "unknown change list");
  return *own;
}

// Reads filter options out of an ordinary item list, where the item's path serves as the option
// name and localPath as its value. Other names are ignored, and if "AP" occurs more than once the
// last one wins. A null list is allowed and gives the default filter, but an unknown list throws.
ChangeFilter FilterOf(ICloudItemList *list) {
  ChangeFilter filter;
  if (list == nullptr) return filter;
  for (const auto &item : ItemListArg(list).items()) {
    const std::string name = Utf8Or(item.path);
    if (name == "AP") {
      filter.ap = Utf8Or(item.localPath);
    } else if (name == "name") {
      filter.needName = true;
    }
  }
  return filter;
}

// Saturates instead of wrapping when a 64-bit count, revision or timestamp must fit a 32-bit out
// value: 3000000000 becomes 2147483647, not a negative number.
int ClampInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

// Rounds up so that a partly filled last page counts: 101 entries at 50 per page give 150 / 50 =
// 3, and 0 entries give 49 / 50 = 0. pageSize must be at least 1; the callers check this first, as
// zero would divide by zero.
int PageCount(std::int64_t count, int pageSize) {
  return ClampInt((count + pageSize - 1) / pageSize);
}

std::vector<std::pair<std::wstring, std::wstring>> WideMeta(
    const MetaPairs &pairs) {
  std::vector<std::pair<std::wstring, std::wstring>> out;
  for (const auto &pair : pairs) {
    out.emplace_back(FromUtf8(pair.key), FromUtf8(pair.value));
  }
  return out;
}

// Fills a fixed 260-character field, cutting the text to 259 characters so that the terminator
// fits. A 300-character text keeps its first 259, with the null at index 259.
void CopyField(wchar_t (&field)[260], const std::string &text) {
  const std::wstring wide = FromUtf8(text);
  const std::size_t n = std::min<std::size_t>(wide.size(), 259);
  std::wmemcpy(field, wide.data(), n);
  field[n] = L'\0';
}

// One client session: the open store, both sign-in flags and the busy timeout. The instance's
// address doubles as the owner key for pooled lists and transfers, so it must stay valid until
// both have been told to release that owner, which DeleteCloudMgr takes care of.
class CloudMgr final : public ICloudMgr {
 public:
  CloudMgr() = default;
  ~CloudMgr() = default;

  ICloudStringList *CreateStringList() override {
    return Create(
        [this] { return ObjectPool::Instance().NewStringList(this); });
  }
  HRESULT ReleaseStringList(ICloudStringList *pList) override {
    return Safe([&] { return ObjectPool::Instance().Release(pList); });
  }
  ICloudStringListSet *CreateStringListSet() override {
    return Create(
        [this] { return ObjectPool::Instance().NewStringListSet(this); });
  }
  HRESULT ReleaseStringListSet(ICloudStringListSet *pSet) override {
    return Safe([&] { return ObjectPool::Instance().Release(pSet); });
  }
  ICloudItemList *CreateItemList() override {
    return Create([this] { return ObjectPool::Instance().NewItemList(this); });
  }
  HRESULT ReleaseItemList(ICloudItemList *pList) override {
    return Safe([&] { return ObjectPool::Instance().Release(pList); });
  }
  ICloudChangeList *CreateChangeList() override {
    return Create(
        [this] { return ObjectPool::Instance().NewChangeList(this); });
  }
  HRESULT ReleaseChangeList(ICloudChangeList *pList) override {
    return Safe([&] { return ObjectPool::Instance().Release(pList); });
  }

  HCLOUDPROGRESSPROXY CreateProgressProxy(UploadProgress *pSink) override {
    // Unlike the lists, a proxy is created without passing this instance as its owner.
    return Create([&] { return Transfers::Instance().CreateProxy(pSink); });
  }
  HRESULT ReleaseProgressProxy(HCLOUDPROGRESSPROXY hProxy) override {
    return Safe([&] { return Transfers::Instance().ReleaseProxy(hProxy); });
  }

  // Opens, or reopens, the store and drops any earlier sign-in, so Authorize has to be called
  // again afterwards. Null is accepted only for pwszUUID. The early E_POINTER return happens
  // before Guard, so it leaves both the state and the last server code as they were.
  HRESULT SetInitInfo(LPCWSTR pwszProductName, LPCWSTR pwszVersion,
                      LPCWSTR pwszVersionType, LPCWSTR pwszBuildNumber,
                      LPCWSTR pwszSR, LPCWSTR pwszUUID,
                      LPCWSTR pwszLocale) override {
    if (!pwszProductName || !pwszVersion || !pwszVersionType ||
        !pwszBuildNumber || !pwszSR || !pwszLocale) {
      return E_POINTER;
    }
    return Guard(nullptr, [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      product_ = pwszProductName;
      version_ = pwszVersion;
      locale_ = pwszLocale;
      uuid_ = CopyText(pwszUUID);
      initCalled_ = true;
      signedIn_ = contentSignedIn_ = false;
      // The old store is closed before the new one is opened, and a failed open leaves store_
      // null, which OpenStore and the sign-in accessors test for.
      store_.reset();
      const StoreLayout layout(ResolveStoreRoot());
      try {
        store_ = Store::Open(layout, busyTimeoutMs_);
        initStatus_ = S_OK;
      } catch (const CloudError &e) {
        // A failed open is kept in initStatus_, so GetInitStatus and OpenStore can report the
        // cause later. As the exception stops here, Guard sees a normal return and records
        // kServerOk along with the failing HRESULT.
        DebugLog("store not opened: %s", e.what());
        initStatus_ = e.hr();
      }
      return initStatus_;
    });
  }

  HRESULT GetInitStatus() override {
    return Safe([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return initCalled_ ? initStatus_ : kErrServiceClosed;
    });
  }

  // Clears both sign-ins but leaves the store open, so a new Authorize works without another
  // SetInitInfo.
  HRESULT SignOut() override {
    return Safe([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      signedIn_ = contentSignedIn_ = false;
      return S_OK;
    });
  }

  HRESULT IsAuthorized(bool *pbAuthorized) override {
    if (pbAuthorized == nullptr) return E_POINTER;
    return Safe([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      *pbAuthorized = signedIn_;
      return S_OK;
    });
  }

  // The timeout bounds how long a catalog operation waits for another
  // writer of the store (0 restores the default of 10 s).
  HRESULT SetTimeout(DWORD dwMilliseconds) override {
    return Safe([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      // The cap at INT_MAX keeps large values from turning negative in the cast: 0xFFFFFFFF
      // becomes 2147483647.
      busyTimeoutMs_ =
          dwMilliseconds == 0
              ? kDefaultBusyTimeoutMs
              : static_cast<int>(std::min<DWORD>(dwMilliseconds, INT_MAX));
      // The value is stored even when no store is open; SetInitInfo passes it to the next
      // Store::Open, and transfer jobs take a copy when they start.
      if (store_) store_->SetBusyTimeout(busyTimeoutMs_);
      return S_OK;
    });
  }

  HRESULT Authorize(LPCWSTR pwszAccessToken, int *pnErrorCode) override {
    return Guard(pnErrorCode, [&] {
      if (pwszAccessToken == nullptr) {
        Throw(E_POINTER, kServerBadRequest, "null access token");
      }
      const Secret token(pwszAccessToken);
      std::lock_guard<std::mutex> lock(mutex_);
      Store &store = OpenStore();
      const StoreSettings settings = LoadSettings(store.layout());
      // The flag takes the result of the check directly, so a refused token also ends a sign-in
      // that was in force before. The list in the settings holds SHA-256 digests, and the plain
      // token exists here only inside Secret.
      signedIn_ = TokenDigestListed(settings.accessTokenSha256, token.text());
      if (!signedIn_) {
        Throw(kErrNotSignedIn, kServerUnauthorized, "access token refused");
      }
      return S_OK;
    });
  }

  HRESULT GetAccountInfo(CloudAccountInfo *pInfo, int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      Store &store = SignedInStore();
      const StoreSettings settings = LoadSettings(store.layout());
      const std::int64_t used = store.UsedBytes();
      if (pInfo != nullptr) {
        pInfo->dwAccountType = 1;
        pInfo->i64UsedBytes = used;
        // The quota is unsigned 64-bit and the field is signed, so the value is capped at
        // INT64_MAX to keep it from showing as negative.
        pInfo->i64QuotaBytes = static_cast<__int64>(
            std::min<std::uint64_t>(settings.quotaBytes, INT64_MAX));
        // The user name is the part of the e-mail before the first '@'. Without an '@', find
        // returns npos and substr keeps the whole text.
        const std::string user =
            settings.email.substr(0, settings.email.find('@'));
        CopyField(pInfo->wszUserName, user);
        CopyField(pInfo->wszEmail, settings.email);
        CopyField(pInfo->wszDisplayName, user);
        pInfo->dwUserExpirationTime = settings.expirationTime;
        // Clamped to the range of an unsigned 32-bit value, so a clock outside it gives 0 or the
        // maximum instead of a wrapped time.
        pInfo->dwServerTime = static_cast<DWORD>(
            std::clamp<std::int64_t>(std::time(nullptr), 0, 0xFFFFFFFFll));
      }
      return S_OK;
    });
  }

  HRESULT GetStorageInfo(double *pdAvailable, double *pdTotal,
                         int *pnReserved) override {
    return Guard(nullptr, [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      Store &store = SignedInStore();
      const StoreSettings settings = LoadSettings(store.layout());
      // A negative total is treated as 0 before the cast, since it would otherwise become a huge
      // unsigned number and make the store look full.
      const auto used = static_cast<std::uint64_t>(
          std::max<std::int64_t>(0, store.UsedBytes()));
      const std::uint64_t quota = settings.quotaBytes;
      if (pdTotal != nullptr) *pdTotal = static_cast<double>(quota);
      // The comparison comes before the subtraction because both values are unsigned: a quota of
      // 100 with 120 used must give 0, not a wrapped difference.
      if (pdAvailable != nullptr) {
        *pdAvailable = used >= quota ? 0.0 : static_cast<double>(quota - used);
      }
      if (pnReserved != nullptr) *pnReserved = 0;
      return S_OK;
    });
  }

  // Needs an open store but no sign-in. An unknown type, a closed store and a failed settings read
  // all give 0. GetInfoURL looks the link up afresh, so the length applies only while the settings
  // stay unchanged.
  int GetInfoURLLength(E_INFO_URL_TYPE eType) override {
    std::wstring link;
    return FindLink(eType, link) ? TextLength(link) : 0;
  }

  HRESULT GetInfoURL(E_INFO_URL_TYPE eType, wchar_t *pwszBuffer,
                     int nLength) override {
    std::wstring link;
    if (!FindLink(eType, link)) return kErrNotFound;
    return CopyTextOut(link, pwszBuffer, nLength);
  }

  HRESULT UploadMediaFiles(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                           UINT *puThreadId) override {
    return StartUpload(pList, hProxy, puThreadId);
  }

  HRESULT CreateFolder(ICloudItemList *pList, int *pnServerError) override {
    return Guard(pnServerError, [&] {
      // The whole list is checked and converted before the mutex is taken and the store is
      // touched, so one bad item fails the call with no folder created.
      const auto requests = FolderRequests(ItemListArg(pList));
      std::lock_guard<std::mutex> lock(mutex_);
      SignedInStore().CreateFolders(requests);
      return S_OK;
    });
  }

  HRESULT UploadFolderFile(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                           UINT *puThreadId) override {
    return StartUpload(pList, hProxy, puThreadId);
  }

  HRESULT UpdateFolderMeta(int nMode, ICloudItemList *pList,
                           int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      // Only modes 1 and 2 are accepted; they reach the store as false and true. The check comes
      // first, so a bad mode is reported even when the list is unknown too.
      if (nMode != 1 && nMode != 2) {
        Throw(kErrInvalidArg, kServerBadRequest, "unknown update mode");
      }
      const auto requests = FolderRequests(ItemListArg(pList));
      std::lock_guard<std::mutex> lock(mutex_);
      SignedInStore().UpdateFolders(requests, nMode == 2);
      return S_OK;
    });
  }

  HRESULT DeleteCloudItem(LPCWSTR pwszCloudPath, int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const std::string path = CloudPathArg(pwszCloudPath, CloudPathUse::kItem);
      std::lock_guard<std::mutex> lock(mutex_);
      SignedInStore().DeleteItem(path);
      return S_OK;
    });
  }

  HRESULT DownloadFiles(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                        UINT *puThreadId) override {
    return StartDownload(pList, hProxy, puThreadId, false);
  }

  // Counts the publications of a category from a given time and returns the latest timestamp. Both
  // queries run under one lock, before any output is written, so a failing query leaves the
  // caller's variables untouched. Either output pointer may be null.
  HRESULT GetChangePageCountHX(int *pnPageCount, int nCategory,
                               LONG *plLatestTimeStamp, int nPageSize,
                               LONG lTimeStampFrom,
                               int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      if (nPageSize < 1) Throw(kErrInvalidArg, kServerBadRequest, "page size");
      std::lock_guard<std::mutex> lock(mutex_);
      Store &store = ContentStore();
      const std::int64_t count =
          store.CountPublications(nCategory, lTimeStampFrom);
      const std::int64_t latest = store.LatestPublication(nCategory);
      if (pnPageCount != nullptr) *pnPageCount = PageCount(count, nPageSize);
      if (plLatestTimeStamp != nullptr) *plLatestTimeStamp = ClampInt(latest);
      return S_OK;
    });
  }

  // The counterpart of GetChangePageCountHX for the account's own changes: it counts from a
  // revision instead of a timestamp and needs the Authorize sign-in, not the content-service one.
  HRESULT GetChangePageCount(int *pnPageCount, int *pnLatestRevision,
                             int nPageSize, int nRev, int /*nReserved*/,
                             int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      if (nPageSize < 1) Throw(kErrInvalidArg, kServerBadRequest, "page size");
      std::lock_guard<std::mutex> lock(mutex_);
      Store &store = SignedInStore();
      const std::int64_t count = store.CountChanges(nRev);
      const std::int64_t latest = store.LatestRevision();
      if (pnPageCount != nullptr) *pnPageCount = PageCount(count, nPageSize);
      if (pnLatestRevision != nullptr) *pnLatestRevision = ClampInt(latest);
      return S_OK;
    });
  }

  HRESULT GetChangePageHX(ICloudChangeList *pChanges, int nCategory,
                          int nPageIdx, int nPageSize, ICloudItemList *pFilter,
                          LONG lStartFrom, int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      ChangeList &changes = ChangeListArg(pChanges);
      // Cleared before the filter and the page numbers are checked, so a call that fails later
      // leaves an empty list and not the previous page. Only an unknown change list fails before
      // this point.
      changes.Clear();
      const ChangeFilter filter = FilterOf(pFilter);
      // Page indexes start at 1, so 0 is refused along with negative values.
      if (nPageIdx < 1 || nPageSize < 1) {
        Throw(kErrInvalidArg, kServerBadRequest, "page index or size");
      }
      std::vector<Publication> page;
      {
        // The lock covers only the store query. The page is a local copy, so the text conversion
        // and the filling of the list run without blocking other calls on this instance.
        std::lock_guard<std::mutex> lock(mutex_);
        page = ContentStore().PublicationPage(nCategory, lStartFrom, nPageIdx,
                                              nPageSize, filter);
      }
      for (const auto &pub : page) {
        ChangeData data;
        data.created = pub.created;
        data.modified = pub.timestamp;
        data.meta = WideMeta(pub.meta);
        data.text = FromUtf8(pub.path);
        data.valueA = pub.kind;
        // Publications carry a constant 1 here, whereas GetChangePage uses this field for its
        // folder flag, so readers must not interpret valueB the same way for both calls.
        data.valueB = 1;
        // The timestamp is passed twice: saturated to 32 bits here, and in modified without that
        // clamp.
        data.valueC = ClampInt(pub.timestamp);
        data.value64 = pub.size;
        changes.Append(std::move(data));
      }
      return S_OK;
    });
  }

  HRESULT GetChangePage(ICloudChangeList *pChanges, int nPageIdx, int nPageSize,
                        ICloudItemList *pFilter, LONG lStartFrom,
                        int /*nReserved*/, int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      ChangeList &changes = ChangeListArg(pChanges);
      changes.Clear();
      const ChangeFilter filter = FilterOf(pFilter);
      if (nPageIdx < 1 || nPageSize < 1) {
        Throw(kErrInvalidArg, kServerBadRequest, "page index or size");
      }
      std::vector<ChangeRecord> page;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        page =
            SignedInStore().ChangePage(lStartFrom, nPageIdx, nPageSize, filter);
      }
      for (const auto &rec : page) {
        // Maps a catalog record to the shared ChangeData layout. Compared with GetChangePageHX,
        // hash is filled as well, valueB tells a folder (1) from a file (0), and valueC holds the
        // revision instead of a timestamp.
        ChangeData data;
        data.created = rec.created;
        data.modified = rec.modified;
        data.hash = FromUtf8(rec.md5);
        data.meta = WideMeta(rec.meta);
        data.text = FromUtf8(rec.path);
        data.valueA = rec.kind;
        data.valueB = rec.folder ? 1 : 0;
        data.valueC = ClampInt(rec.rev);
        data.value64 = rec.size;
        changes.Append(std::move(data));
      }
      return S_OK;
    });
  }

  HRESULT QueryCloudFileExist(LPCWSTR pwszCloudPath, bool *pbExist,
                              __int64 *pi64Size, int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const std::string path = CloudPathArg(pwszCloudPath, CloudPathUse::kItem);
      std::lock_guard<std::mutex> lock(mutex_);
      const auto row = SignedInStore().FindItem(path);
      // A folder at this path counts as "no such file". The call still succeeds then, and
      // *pi64Size is left unwritten, so callers must look at *pbExist before using the size.
      const bool exists = row && !row->folder;
      if (pbExist != nullptr) *pbExist = exists;
      if (exists && pi64Size != nullptr) *pi64Size = row->size;
      return S_OK;
    });
  }

  HRESULT QueryCloudFolderExist(LPCWSTR pwszCloudPath, bool *pbExist,
                                int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const std::string path =
          CloudPathArg(pwszCloudPath, CloudPathUse::kFolder);
      std::lock_guard<std::mutex> lock(mutex_);
      // The sign-in is checked before the root shortcut, so asking for "/" without a sign-in fails
      // like any other path.
      Store &store = SignedInStore();
      // The root is reported as existing without looking for a row; any other path needs a row
      // that is marked as a folder.
      bool exists = path == "/";
      if (!exists) {
        const auto row = store.FindItem(path);
        exists = row && row->folder;
      }
      if (pbExist != nullptr) *pbExist = exists;
      return S_OK;
    });
  }

  // A rename is a move within the same parent folder. The new name must be a single path
  // component, and the item keeps its place in the tree.
  HRESULT RenameCloudItem(LPCWSTR pwszCloudPath, LPCWSTR pwszNewName,
                          int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const std::string path = CloudPathArg(pwszCloudPath, CloudPathUse::kItem);
      if (pwszNewName == nullptr) Throw(E_POINTER, kServerBadRequest, "name");
      const std::string name = ToUtf8(pwszNewName);
      // The name must come through normalisation unchanged apart from the leading slash. "b" gives
      // "/b" and passes; a name containing '/' or one that the normaliser would alter is refused,
      // so the item never ends up under a name the caller did not ask for.
      const auto single = NormaliseCloudPath(name, CloudPathUse::kItem);
      if (name.find('/') != std::string::npos || !single ||
          *single != "/" + name) {
        Throw(kErrInvalidPath, kServerBadRequest, "not a single name");
      }
      const std::string parent = CloudParent(path);
      // *single already starts with a slash, so a root parent is replaced by an empty string: "/a"
      // renamed to "b" becomes "/b" and not "//b", while "/x/a" becomes "/x/b".
      const std::string target = (parent == "/" ? "" : parent) + *single;
      std::lock_guard<std::mutex> lock(mutex_);
      SignedInStore().MoveItem(path, target);
      return S_OK;
    });
  }

  HRESULT CopyCloudFolder(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                          int /*nFlags*/, int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const std::string src = CloudPathArg(pwszSrcPath, CloudPathUse::kItem);
      const std::string dst = CloudPathArg(pwszDstPath, CloudPathUse::kItem);
      std::lock_guard<std::mutex> lock(mutex_);
      Store &store = SignedInStore();
      // The quota is read afresh and handed to the store, as a copy adds data; the move operations
      // pass no quota.
      const StoreSettings settings = LoadSettings(store.layout());
      store.CopyFolder(src, dst, settings.quotaBytes);
      return S_OK;
    });
  }

  HRESULT MoveCloudItem(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                        int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const std::string src = CloudPathArg(pwszSrcPath, CloudPathUse::kItem);
      const std::string dst = CloudPathArg(pwszDstPath, CloudPathUse::kItem);
      std::lock_guard<std::mutex> lock(mutex_);
      SignedInStore().MoveItem(src, dst);
      return S_OK;
    });
  }

  HRESULT GetCloudFolderSize(LPCWSTR pwszCloudPath, __int64 *pi64Size,
                             int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const std::string path =
          CloudPathArg(pwszCloudPath, CloudPathUse::kFolder);
      std::lock_guard<std::mutex> lock(mutex_);
      const std::int64_t size = SignedInStore().FolderSize(path);
      if (pi64Size != nullptr) *pi64Size = size;
      return S_OK;
    });
  }

  HRESULT CancelAllTransfers() override {
    return Safe([&] {
      // Stops the transfers registered under this instance's pointer. It takes no instance lock
      // and, running through Safe, does not change the last server code.
      Transfers::Instance().CancelOwner(this);
      return S_OK;
    });
  }

  // The server code of the instance's latest operation (before this one).
  HRESULT GetLastServerCode(int *pnServerCode) override {
    // Bypasses Guard, which would overwrite the very code the caller is asking for.
    if (pnServerCode == nullptr) return E_POINTER;
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      *pnServerCode = lastServerCode_;
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }

  int GetErrorTextLength(HRESULT hr) override {
    const wchar_t *text = ErrorText(hr);
    return text ? TextLength(text) : 0;
  }

  HRESULT GetErrorText(HRESULT hr, wchar_t *pwszBuffer, int nLength) override {
    const wchar_t *text = ErrorText(hr);
    if (text == nullptr) return kErrInvalidArg;
    return CopyTextOut(text, pwszBuffer, nLength);
  }

  // Sign-in for the content service, checked against its own digest list. It sets only
  // contentSignedIn_, so it neither grants nor ends the sign-in made by Authorize, and a refused
  // token clears an earlier content sign-in.
  HRESULT AuthorizeHX(LPCWSTR pwszRevisionAPI, LPCWSTR pwszToken,
                      int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      if (pwszRevisionAPI == nullptr || pwszToken == nullptr) {
        Throw(E_POINTER, kServerBadRequest, "null content-service sign-in");
      }
      const Secret token(pwszToken);
      std::lock_guard<std::mutex> lock(mutex_);
      Store &store = OpenStore();
      const StoreSettings settings = LoadSettings(store.layout());
      revisionApi_ = pwszRevisionAPI;
      contentSignedIn_ =
          TokenDigestListed(settings.contentTokenSha256, token.text());
      if (!contentSignedIn_) {
        Throw(kErrNotSignedIn, kServerUnauthorized, "content token refused");
      }
      return S_OK;
    });
  }

  HRESULT DownloadFilesHX(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                          UINT *puThreadId) override {
    return StartDownload(pList, hProxy, puThreadId, true);
  }

 private:
  // Runs a factory call and turns any exception into a null result, so callers see only null on
  // failure. The lambda's return type must be able to hold nullptr.
  template <class F>
  auto Create(F &&f) noexcept -> decltype(f()) {
    try {
      return f();
    } catch (...) {
      return nullptr;
    }
  }

  // Runs a housekeeping call: nothing thrown gets out.
  template <class F>
  static HRESULT Safe(F &&f) noexcept {
    // Used for calls without a server code: failures keep their HRESULT, but lastServerCode_ is
    // not updated, so the code of the last guarded operation survives.
    try {
      return f();
    } catch (const CloudError &e) {
      return e.hr();
    } catch (const std::bad_alloc &) {
      return kErrOutOfMemory;
    } catch (...) {
      return E_FAIL;
    }
  }

  // Runs one operation: every failure becomes its HRESULT and server code.
  template <class F>
  HRESULT Guard(int *serverCode, F &&f) noexcept {
    HRESULT hr;
    int code = kServerOk;
    try {
      hr = f();
    } catch (const CloudError &e) {
      DebugLog("operation failed (0x%x): %s", static_cast<unsigned>(e.hr()),
               e.what());
      hr = e.hr();
      code = e.server();
    } catch (const std::bad_alloc &) {
      hr = kErrOutOfMemory;
      code = kServerInternal;
    } catch (const std::exception &e) {
      DebugLog("operation failed: %s", e.what());
      hr = kErrStore;
      code = kServerInternal;
    } catch (...) {
      hr = E_FAIL;
      code = kServerInternal;
    }
    if (serverCode != nullptr) *serverCode = code;
    // Locking a mutex can throw, and an exception leaving a noexcept function ends the process. A
    // failure here is swallowed, so the operation's own result is still returned.
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      lastServerCode_ = code;
    } catch (...) {
    }
    return hr;
  }

  // The store opened by SetInitInfo; callers hold mutex_.
  Store &OpenStore() {
    if (!store_) {
      // If the open was tried and failed, its own error is repeated; if SetInitInfo was never
      // called, the service counts as closed.
      Throw(
          initCalled_ && FAILED(initStatus_) ? initStatus_ : kErrServiceClosed,
          kServerUnavailable, "no cloud store is open");
    }
    return *store_;
  }
  // Gives access to the store for account operations; the caller must hold mutex_ for as long as
  // it uses the reference, as SetInitInfo may destroy the store. A store that is not open is
  // reported as "not signed in", not as the failure to open it.
  Store &SignedInStore() {
    if (!signedIn_ || !store_) {
      Throw(kErrNotSignedIn, kServerUnauthorized, "not signed in");
    }
    return *store_;
  }
  // The same contract as SignedInStore, but tied to the content-service sign-in, so either service
  // can be used without the other.
  Store &ContentStore() {
    if (!contentSignedIn_ || !store_) {
      Throw(kErrNotSignedIn, kServerUnauthorized,
            "not signed in to the content service");
    }
    return *store_;
  }

  // Takes mutex_ itself, so it must not be called with the lock held. link is written only on
  // success, and any exception counts as "not found".
  bool FindLink(E_INFO_URL_TYPE type, std::wstring &link) noexcept {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!store_) return false;
      const StoreSettings settings = LoadSettings(store_->layout());
      const auto it = settings.links.find(static_cast<int>(type));
      if (it == settings.links.end()) return false;
      link = FromUtf8(it->second);
      return true;
    } catch (...) {
      return false;
    }
  }

  // Converts list items into folder requests without touching the store or the lock. An item with
  // a size describes a file and is refused; the first bad item throws and discards the requests
  // built so far.
  static std::vector<FolderRequest> FolderRequests(const ItemList &list) {
    std::vector<FolderRequest> requests;
    for (const auto &item : list.items()) {
      if (item.sized) Throw(kErrInvalidArg, kServerBadRequest, "sized folder");
      FolderRequest request;
      request.path = CloudPathArg(item.path, CloudPathUse::kItem);
      request.mediaType = MediaTypeOf(item);
      request.meta = PairsOf(item.metaKeys.get(), item.metaValues.get());
      request.lists = ListsOf(item.namedKeyLists.get(), item.valueLists.get());
      requests.push_back(std::move(request));
    }
    return requests;
  }

  // Shared by UploadMediaFiles and UploadFolderFile. The returned status covers checking the list
  // and starting the job; as there is no server-code parameter, callers get that code from
  // GetLastServerCode.
  HRESULT StartUpload(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                      UINT *puThreadId) {
    return Guard(nullptr, [&] {
      TransferJob job;
      job.kind = TransferJob::kUpload;
      for (const auto &item : ItemListArg(pList).items()) {
        if (item.sized)
          Throw(kErrInvalidArg, kServerBadRequest, "sized upload");
        UploadFile file;
        file.cloudPath = CloudPathArg(item.path, CloudPathUse::kItem);
        // A missing local path is passed on as an empty string and is not refused here.
        file.localPath = item.localPath.value_or(std::wstring());
        file.mediaType = MediaTypeOf(item);
        file.meta = PairsOf(item.metaKeys.get(), item.metaValues.get());
        job.uploads.push_back(std::move(file));
      }
      {
        // The lock is held only to check the sign-in and fill in the job. The job receives the
        // store's root and the timeout, not store_ itself, and Start runs after the lock is
        // released.
        std::lock_guard<std::mutex> lock(mutex_);
        job.root = SignedInStore().layout().root();
        job.busyTimeoutMs = busyTimeoutMs_;
      }
      return Transfers::Instance().Start(this, hProxy, std::move(job),
                                         puThreadId);
    });
  }

  // contentService selects the job kind, the way sources are checked and which sign-in is
  // required, so the two public download calls differ only in this flag.
  HRESULT StartDownload(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                        UINT *puThreadId, bool contentService) {
    return Guard(nullptr, [&] {
      TransferJob job;
      job.kind = contentService ? TransferJob::kDownloadPublished
                                : TransferJob::kDownload;
      for (const auto &item : ItemListArg(pList).items()) {
        DownloadFile file;
        if (contentService) {
          if (!item.path || item.path->empty()) {
            Throw(kErrInvalidPath, kServerBadRequest, "empty source");
          }
          // A published source need only be non-empty; it is converted to UTF-8 and not normalised
          // as a cloud path, unlike the account sources below.
          file.source = ToUtf8(*item.path);
        } else {
          file.source = CloudPathArg(item.path, CloudPathUse::kItem);
        }
        file.localPath = item.localPath.value_or(std::wstring());
        // -1 marks a size the caller did not give, which keeps it apart from a real expected size
        // of 0.
        file.expectedSize = item.sized ? item.size : -1;
        job.downloads.push_back(std::move(file));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        Store &store = contentService ? ContentStore() : SignedInStore();
        job.root = store.layout().root();
        job.busyTimeoutMs = busyTimeoutMs_;
      }
      return Transfers::Instance().Start(this, hProxy, std::move(job),
                                         puThreadId);
    });
  }

  // Guards the fields below. It is not recursive: the store accessors expect it to be held
  // already, while FindLink and the end of Guard take it themselves.
  std::mutex mutex_;
  bool initCalled_ = false;
  HRESULT initStatus_ = kErrServiceClosed;
  std::wstring product_;
  std::wstring version_;
  std::wstring locale_;
  OptText uuid_;
  std::wstring revisionApi_;
  std::unique_ptr<Store> store_;
  bool signedIn_ = false;
  bool contentSignedIn_ = false;
  int busyTimeoutMs_ = kDefaultBusyTimeoutMs;
  // Stays -1 until the first guarded operation has finished.
  int lastServerCode_ = -1;
};

// Registry that owns the live instances, keyed by the interface pointer given to the caller; an
// entry lasts from NewCloudMgr to DeleteCloudMgr.
struct Instances {
  std::mutex mutex;
  std::map<ICloudMgr *, std::unique_ptr<CloudMgr>> live;
};

// Created on first use, which C++ makes thread-safe for function statics. Leaking it keeps the
// mutex and the map usable for calls that arrive during static destruction, and it means instances
// still registered at exit are not destroyed.
Instances &AllInstances() {
  static Instances *instances = new Instances;  // never destroyed
  return *instances;
}

}  // namespace

ICloudMgr *NewCloudMgr() {
  try {
    auto instance = std::make_unique<CloudMgr>();
    // The pointer is taken before the unique_ptr is moved into the map, because instance is empty
    // afterwards.
    ICloudMgr *iface = instance.get();
    Instances &all = AllInstances();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.live.emplace(iface, std::move(instance));
    return iface;
  } catch (...) {
    return nullptr;
  }
}

// Unregisters an instance, releases what it owns and then destroys it. The argument is only looked
// up, not dereferenced, so a pointer that is not registered gives E_POINTER. When two threads
// delete the same instance, only one finds the entry.
HRESULT DeleteCloudMgr(ICloudMgr *instance) {
  if (instance == nullptr) return E_POINTER;
  try {
    // Declared outside the locked block so that the instance outlives the registry lock: the
    // cleanup and the destructor then run without holding up the creation or deletion of other
    // instances.
    std::unique_ptr<CloudMgr> doomed;
    {
      Instances &all = AllInstances();
      std::lock_guard<std::mutex> lock(all.mutex);
      auto it = all.live.find(instance);
      if (it == all.live.end()) return E_POINTER;
      doomed = std::move(it->second);
      all.live.erase(it);
    }
    // Transfers are released before the pooled lists, and both before doomed goes out of scope,
    // since the instance's address is the key under which they were registered.
    Transfers::Instance().ReleaseOwner(doomed.get());
    ObjectPool::Instance().ReleaseOwner(doomed.get());
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace cloudmgr
