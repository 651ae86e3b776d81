/*
 * Carries out the calls of ICloudMgr on a shared Backend and hands file transfers to the Transfers
 * engine, turning wide text into strict UTF-8 on the way in and back on the way out. SetInitInfo
 * opens the store, Authorize or AuthorizeHX then signs in, and the operations get the backend
 * through SignedIn or ContentSignedIn, which throw when the matching sign-in is absent. Helpers
 * report trouble by throwing; Guard, Safe and Create turn that into return values at the boundary.
 * Threads share the session fields under mutex_, which is released before a sign-in or catalog
 * operation runs. A process-wide map owns the instances and tells DeleteCloudMgr which pointers
 * are known.
 */
#include "cloudmgr/adapter/CloudMgr.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>

#include "cloudmgr/adapter/ErrorTexts.h"
#include "cloudmgr/adapter/Lists.h"
#include "cloudmgr/adapter/ObjectPool.h"
#include "cloudmgr/backend/CloudPath.h"
#include "cloudmgr/common/Config.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/engine/Transfers.h"
#include "utf8/Utf8.h"

namespace cloudmgr {
namespace {

// Texts from callers reach the backend only when they are valid Unicode: an
// invalid one is refused with `refusal`, never replaced, so that two
// different texts never become one name.
std::string Strict(std::wstring_view text, HRESULT refusal, const char *what) {
  auto bytes = utf8::EncodeStrict(text);
  if (!bytes) Throw(refusal, kServerBadRequest, what);
  return std::move(*bytes);
}

// A caller's optional text, null as "".
std::string StrictOr(const OptText &text, HRESULT refusal, const char *what) {
  return text ? Strict(*text, refusal, what) : std::string();
}

// A text of the backend for a caller. The backend keeps only valid text; a
// store written before that rule may still hold other bytes.
std::wstring Wide(std::string_view text) { return utf8::DecodeReplace(text); }

// A UTF-8 copy of a secret that is wiped when it goes; a token that is not
// valid text is refused as any unknown token is.
class Secret {
 public:
  // `text` must not be null, because it becomes a wstring_view that reads up to the terminator;
  // Authorize and AuthorizeHX test their pointers first.
  explicit Secret(LPCWSTR text)
      : text_(Strict(text, kNotSignedIn, "token refused")) {}
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
  // away.
  ~Secret() { OPENSSL_cleanse(text_.data(), text_.size()); }
  // A copy would be one more buffer holding the secret, so copying is barred, which also rules out
  // an implicit move.
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  const std::string &text() const { return text_; }

 private:
  std::string text_;
};

// Gives the normalised path or throws: E_POINTER for null, kInvalidPath both for text that is not
// valid Unicode and for a path that NormaliseCloudPath refuses for this `use`.
std::string CloudPathArg(LPCWSTR path, CloudPathUse use) {
  if (path == nullptr) Throw(E_POINTER, kServerBadRequest, "null cloud path");
  auto normalised =
      NormaliseCloudPath(Strict(path, kInvalidPath, "cloud path refused"), use);
  if (!normalised) {
    Throw(kInvalidPath, kServerBadRequest, "cloud path refused");
  }
  return *normalised;
}

// An absent text goes on as null and so ends in E_POINTER, unlike in StrictOr, where absent means
// "".
std::string CloudPathArg(const OptText &path, CloudPathUse use) {
  return CloudPathArg(path ? path->c_str() : nullptr, use);
}

std::string MetaText(const OptText &text) {
  return StrictOr(text, kInvalidArg, "metadata is not valid text");
}

// Pairs the two lists by index, with the keys deciding the length. Keys a, b, c with values 1, 2
// give a=1, b=2 and c=""; surplus values are ignored, and without a key list there are no pairs at
// all.
MetaPairs PairsOf(const StringList *keys, const StringList *values) {
  MetaPairs pairs;
  if (keys == nullptr) return pairs;
  const auto &k = keys->items();
  for (std::size_t i = 0; i < k.size(); ++i) {
    std::string value;
    if (values != nullptr && i < values->items().size()) {
      value = MetaText(values->items()[i]);
    }
    pairs.push_back({MetaText(k[i]), std::move(value)});
  }
  return pairs;
}

// Does one level up what PairsOf does for a single list: the key list at index i supplies the name
// and the keys, the value list at the same index the values. Where that value list is absent, each
// key of the list gets "".
std::vector<NamedList> ListsOf(const StringListSet *named,
                               const StringListSet *values) {
  std::vector<NamedList> lists;
  if (named == nullptr) return lists;
  for (std::size_t i = 0; i < named->lists().size(); ++i) {
    const StringList *keys = named->lists()[i].get();
    const StringList *vals = values != nullptr && i < values->lists().size()
                                 ? values->lists()[i].get()
                                 : nullptr;
    lists.push_back({MetaText(keys->name()), PairsOf(keys, vals)});
  }
  return lists;
}

// Keeps "no media type given" (nullopt) apart from an empty one; MetaText alone would turn both
// into "".
std::optional<std::string> MediaTypeOf(const RequestItem &item) {
  if (!item.mediaType) return std::nullopt;
  return MetaText(item.mediaType);
}

// Looks the caller's pointer up in the pool instead of casting it, so a pointer the pool does not
// know is refused with E_POINTER just as null is.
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

// Reads an item list as name and value settings: `path` holds the name and `localPath` the value.
// "AP" stores its value, the last one winning if it is repeated; "name" only sets a flag; other
// names are ignored. A null list means the default filter, but an unknown non-null pointer throws.
ChangeFilter FilterOf(ICloudItemList *list) {
  ChangeFilter filter;
  if (list == nullptr) return filter;
  for (const auto &item : ItemListArg(list).items()) {
    const std::string name = MetaText(item.path);
    if (name == "AP") {
      filter.ap = MetaText(item.localPath);
    } else if (name == "name") {
      filter.needName = true;
    }
  }
  return filter;
}

// Saturates where a plain cast would change the value: 3,000,000,000 becomes 2,147,483,647. The
// template argument is spelled out because std::clamp needs all three operands to have one type.
int ClampInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

// Rounds up: with a page size of 10, 21 entries give (21 + 9) / 10 = 3 pages, 20 give 2 and 0 give
// 0. `pageSize` must be at least 1, which callers check before they get here, as it is the
// divisor.
int PageCount(std::int64_t count, int pageSize) {
  return ClampInt((count + pageSize - 1) / pageSize);
}

std::vector<std::pair<std::wstring, std::wstring>> WideMeta(
    const MetaPairs &pairs) {
  std::vector<std::pair<std::wstring, std::wstring>> out;
  for (const auto &pair : pairs) {
    out.emplace_back(Wide(pair.key), Wide(pair.value));
  }
  return out;
}

// Keeps at most 259 characters, so that the terminator always fits in the 260; longer text is cut
// without an error.
void CopyField(wchar_t (&field)[260], const std::string &text) {
  const std::wstring wide = Wide(text);
  const std::size_t n = std::min<std::size_t>(wide.size(), 259);
  std::wmemcpy(field, wide.data(), n);
  field[n] = L'\0';
}

// The settings that the engine takes from the configuration, read with the
// backend's location at each SetInitInfo.
TransferLimits ConfiguredLimits() {
  TransferLimits limits;
  // An unset value keeps the default that TransferLimits starts with.
  limits.maxRunning = ConfiguredMaxTransfers().value_or(limits.maxRunning);
  if (auto text = ConfigValue("CLOUDMGR_RATE_LIMIT")) {
    const auto n = ParseSize(*text);
    // A rate that does not parse or exceeds INT64_MAX is ignored and the default stays; the bound
    // keeps the cast below from going negative.
    if (n && *n <= static_cast<std::uint64_t>(INT64_MAX)) {
      limits.bytesPerSecond = static_cast<std::int64_t>(*n);
    }
  }
  return limits;
}

// One caller session: the open backend, a flag for each of the two sign-ins, and the last server
// code. Its address is also the owner key under which ObjectPool and Transfers file what it
// creates, which is how DeleteCloudMgr finds the leftovers.
class CloudMgr final : public ICloudMgr {
 public:
  explicit CloudMgr(std::shared_ptr<BackendProvider> provider)
      : provider_(std::move(provider)) {}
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
    return Create([&] { return Transfers::Instance().CreateProxy(pSink); });
  }
  HRESULT ReleaseProgressProxy(HCLOUDPROGRESSPROXY hProxy) override {
    return Safe([&] { return Transfers::Instance().ReleaseProxy(hProxy); });
  }

  HRESULT SetInitInfo(LPCWSTR pwszProductName, LPCWSTR pwszVersion,
                      LPCWSTR pwszVersionType, LPCWSTR pwszBuildNumber,
                      LPCWSTR pwszSR, LPCWSTR pwszUUID,
                      LPCWSTR pwszLocale) override {
    // pwszUUID is the one argument that may be null. This return comes before Guard, so a refused
    // call leaves the session and the last server code as they were.
    if (!pwszProductName || !pwszVersion || !pwszVersionType ||
        !pwszBuildNumber || !pwszSR || !pwszLocale) {
      return E_POINTER;
    }
    return Guard(nullptr, [&] {
      // Transfers is a single object for the process, so these limits reach the transfers of other
      // instances too.
      Transfers::Instance().SetLimits(ConfiguredLimits());
      std::shared_ptr<Backend> backend;
      Failure status{S_OK, kServerOk};
      // A failure to open is kept, not passed on: the fields below must still be replaced, or the
      // instance would go on with the previous store. OpenBackend later reports the stored reason.
      try {
        // Opening happens before mutex_ is taken, so other calls on the instance do not wait for
        // it.
        backend = provider_->Open();
      } catch (...) {
        status = CurrentFailure("opening the store");
      }
      std::lock_guard<std::mutex> lock(mutex_);
      product_ = pwszProductName;
      version_ = pwszVersion;
      locale_ = pwszLocale;
      uuid_ = CopyText(pwszUUID);
      initCalled_ = true;
      // A sign-in counts only for the backend it was made on, so both flags fall when the backend
      // is replaced, even if the new one failed to open.
      signedIn_ = contentSignedIn_ = false;
      backend_ = std::move(backend);
      // Applies a timeout that SetTimeout was given earlier, possibly before any store was open.
      if (backend_) backend_->SetBusyTimeout(busyTimeoutMs_);
      initStatus_ = status.hr;
      initServer_ = status.server;
      return initStatus_;
    });
  }

  HRESULT GetInitStatus() override {
    return Safe([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return initCalled_ ? initStatus_ : kServiceClosed;
    });
  }

  HRESULT SignOut() override {
    return Safe([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      // The backend stays open, so Authorize can follow without a new SetInitInfo. Transfers
      // already started hold their own backend pointer and are not stopped by this.
      signedIn_ = contentSignedIn_ = false;
      return S_OK;
    });
  }

  // Tells of the storage sign-in only; a sign-in made with AuthorizeHX does not count here.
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
      // The upper bound keeps the cast from going negative: 4,294,967,295 becomes 2,147,483,647.
      // With no store open the value just waits in the field for the next SetInitInfo.
      busyTimeoutMs_ =
          dwMilliseconds == 0
              ? kDefaultBusyTimeoutMs
              : static_cast<int>(std::min<DWORD>(dwMilliseconds, INT_MAX));
      if (backend_) backend_->SetBusyTimeout(busyTimeoutMs_);
      return S_OK;
    });
  }

  HRESULT Authorize(LPCWSTR pwszAccessToken, int *pnErrorCode) override {
    return Guard(pnErrorCode, [&] {
      if (pwszAccessToken == nullptr) {
        Throw(E_POINTER, kServerBadRequest, "null access token");
      }
      // A null or malformed token throws by this point, before the flag is touched, so an earlier
      // sign-in survives it.
      const Secret token(pwszAccessToken);
      const auto backend = OpenBackend();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Lowered before the attempt, so that a token the backend refuses leaves the instance
        // signed out and not on its former sign-in.
        signedIn_ = false;
      }
      // Runs without mutex_, so other calls can proceed, and a SetInitInfo may replace backend_
      // meanwhile.
      backend->SignIn(token.text());
      std::lock_guard<std::mutex> lock(mutex_);
      // If the backend was replaced during the sign-in, the flag stays down, since the new one has
      // not seen this token.
      if (backend_ == backend) signedIn_ = true;
      return S_OK;
    });
  }

  HRESULT GetAccountInfo(CloudAccountInfo *pInfo, int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const Account account = SignedIn()->GetAccount();
      // With a null pInfo the call still shows whether the sign-in holds and the account can be
      // read.
      if (pInfo != nullptr) {
        pInfo->dwAccountType = 1;
        pInfo->i64UsedBytes = account.usedBytes;
        // The backend's quota is unsigned and the field is signed, so a larger quota is cut to
        // INT64_MAX instead of turning negative.
        pInfo->i64QuotaBytes = static_cast<__int64>(
            std::min<std::uint64_t>(account.quotaBytes, INT64_MAX));
        // Takes the part before the '@': "a@b" gives "a". Without an '@', find returns npos and
        // substr keeps the whole text.
        const std::string user =
            account.email.substr(0, account.email.find('@'));
        CopyField(pInfo->wszUserName, user);
        CopyField(pInfo->wszEmail, account.email);
        CopyField(pInfo->wszDisplayName, user);
        pInfo->dwUserExpirationTime = account.expirationTime;
        // std::time gives -1 on failure, which the lower bound turns into 0; the upper one keeps
        // the value within a DWORD.
        pInfo->dwServerTime = static_cast<DWORD>(
            std::clamp<std::int64_t>(std::time(nullptr), 0, 0xFFFFFFFFll));
      }
      return S_OK;
    });
  }

  HRESULT GetStorageInfo(double *pdAvailable, double *pdTotal,
                         int *pnReserved) override {
    return Guard(nullptr, [&] {
      const Account account = SignedIn()->GetAccount();
      // A negative usage counts as 0; cast directly it would become a huge unsigned number and the
      // space would look used up.
      const auto used = static_cast<std::uint64_t>(
          std::max<std::int64_t>(0, account.usedBytes));
      const std::uint64_t quota = account.quotaBytes;
      if (pdTotal != nullptr) *pdTotal = static_cast<double>(quota);
      // Compared before subtracting because the unsigned difference would wrap: 120 used of a
      // quota of 100 gives 0.0, not a number near 2^64.
      if (pdAvailable != nullptr) {
        *pdAvailable = used >= quota ? 0.0 : static_cast<double>(quota - used);
      }
      if (pnReserved != nullptr) *pnReserved = 0;
      return S_OK;
    });
  }

  // Returns 0 both for a missing link and for a failed lookup, as FindLink answers false to
  // either; GetInfoURL reports both as kNotFound.
  int GetInfoURLLength(E_INFO_URL_TYPE eType) override {
    std::wstring link;
    return FindLink(eType, link) ? TextLength(link) : 0;
  }

  HRESULT GetInfoURL(E_INFO_URL_TYPE eType, wchar_t *pwszBuffer,
                     int nLength) override {
    std::wstring link;
    if (!FindLink(eType, link)) return kNotFound;
    return CopyTextOut(link, pwszBuffer, nLength);
  }

  HRESULT UploadMediaFiles(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                           UINT *puThreadId) override {
    return StartUpload(pList, hProxy, puThreadId);
  }

  HRESULT CreateFolder(ICloudItemList *pList, int *pnServerError) override {
    return Guard(pnServerError, [&] {
      // The whole list is converted before the sign-in is checked and the store is called, so one
      // bad entry refuses the call with no folder created, and a bad argument is reported even
      // when signed out.
      const auto requests = FolderRequests(ItemListArg(pList));
      SignedIn()->CreateFolders(requests);
      return S_OK;
    });
  }

  HRESULT UploadFolderFile(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                           UINT *puThreadId) override {
    // Takes the same path as UploadMediaFiles, with no difference in how the list is treated.
    return StartUpload(pList, hProxy, puThreadId);
  }

  HRESULT UpdateFolderMeta(int nMode, ICloudItemList *pList,
                           int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      if (nMode != 1 && nMode != 2) {
        Throw(kInvalidArg, kServerBadRequest, "unknown update mode");
      }
      const auto requests = FolderRequests(ItemListArg(pList));
      // The mode reaches the backend as a flag: false for 1, true for 2.
      SignedIn()->UpdateFolders(requests, nMode == 2);
      return S_OK;
    });
  }

  HRESULT DeleteCloudItem(LPCWSTR pwszCloudPath, int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const std::string path = CloudPathArg(pwszCloudPath, CloudPathUse::kItem);
      SignedIn()->DeleteItem(path);
      return S_OK;
    });
  }

  HRESULT DownloadFiles(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                        UINT *puThreadId) override {
    return StartDownload(pList, hProxy, puThreadId, false);
  }

  HRESULT GetChangePageCountHX(int *pnPageCount, int nCategory,
                               LONG *plLatestTimeStamp, int nPageSize,
                               LONG lTimeStampFrom,
                               int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      // Has to come before PageCount, which divides by the page size.
      if (nPageSize < 1) Throw(kInvalidArg, kServerBadRequest, "page size");
      const FeedCount count =
          ContentSignedIn()->CountPublications(nCategory, lTimeStampFrom);
      if (pnPageCount != nullptr) {
        *pnPageCount = PageCount(count.count, nPageSize);
      }
      if (plLatestTimeStamp != nullptr) {
        *plLatestTimeStamp = ClampInt(count.latest);
      }
      return S_OK;
    });
  }

  HRESULT GetChangePageCount(int *pnPageCount, int *pnLatestRevision,
                             int nPageSize, int nRev, int /*nReserved*/,
                             int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      if (nPageSize < 1) Throw(kInvalidArg, kServerBadRequest, "page size");
      const FeedCount count = SignedIn()->CountChanges(nRev);
      // Checked before the outputs are written, so a caller whose revision is refused keeps its
      // old values.
      CheckNotAhead(nRev, count.latest);
      if (pnPageCount != nullptr) {
        *pnPageCount = PageCount(count.count, nPageSize);
      }
      if (pnLatestRevision != nullptr) {
        *pnLatestRevision = ClampInt(count.latest);
      }
      return S_OK;
    });
  }

  HRESULT GetChangePageHX(ICloudChangeList *pChanges, int nCategory,
                          int nPageIdx, int nPageSize, ICloudItemList *pFilter,
                          LONG lStartFrom, int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      // Built first, so the caller's list is already empty if the sign-in check or the fetch then
      // fails.
      const PageRequest request(pChanges, pFilter, nPageIdx, nPageSize);
      const auto page = ContentSignedIn()->PublicationPage(
          nCategory, lStartFrom, nPageIdx, nPageSize, request.filter);
      for (const auto &pub : page) {
        ChangeData data;
        data.created = pub.created;
        data.modified = pub.timestamp;
        data.meta = WideMeta(pub.meta);
        data.text = Wide(pub.path);
        data.valueA = pub.kind;
        // Fixed at 1 for each publication, where GetChangePage stores its folder flag; `hash`
        // keeps its default here. valueC repeats the timestamp cut to int range, while `modified`
        // takes the value as it came.
        data.valueB = 1;
        data.valueC = ClampInt(pub.timestamp);
        data.value64 = pub.size;
        request.changes.Append(std::move(data));
      }
      return S_OK;
    });
  }

  HRESULT GetChangePage(ICloudChangeList *pChanges, int nPageIdx, int nPageSize,
                        ICloudItemList *pFilter, LONG lStartFrom,
                        int /*nReserved*/, int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const PageRequest request(pChanges, pFilter, nPageIdx, nPageSize);
      // One pointer serves both calls below, so the revision check and the page concern the same
      // store even if SetInitInfo runs in between.
      const auto backend = SignedIn();
      // Called for `latest` alone; the count is not used.
      CheckNotAhead(lStartFrom, backend->CountChanges(lStartFrom).latest);
      const auto page =
          backend->ChangePage(lStartFrom, nPageIdx, nPageSize, request.filter);
      for (const auto &rec : page) {
        ChangeData data;
        data.created = rec.created;
        data.modified = rec.modified;
        data.hash = Wide(rec.md5);
        data.meta = WideMeta(rec.meta);
        data.text = Wide(rec.path);
        data.valueA = rec.kind;
        data.valueB = rec.folder ? 1 : 0;
        data.valueC = ClampInt(rec.rev);
        data.value64 = rec.size;
        // `request` is const, but that does not extend through its reference member, so the
        // caller's list can still be filled.
        request.changes.Append(std::move(data));
      }
      return S_OK;
    });
  }

  HRESULT QueryCloudFileExist(LPCWSTR pwszCloudPath, bool *pbExist,
                              __int64 *pi64Size, int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const std::string path = CloudPathArg(pwszCloudPath, CloudPathUse::kItem);
      const auto item = SignedIn()->FindItem(path);
      // A folder at this path counts as no file. The size is written only when the file exists;
      // otherwise the caller's variable is left alone.
      const bool exists = item && !item->folder;
      if (pbExist != nullptr) *pbExist = exists;
      if (exists && pi64Size != nullptr) *pi64Size = item->size;
      return S_OK;
    });
  }

  HRESULT QueryCloudFolderExist(LPCWSTR pwszCloudPath, bool *pbExist,
                                int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const std::string path =
          CloudPathArg(pwszCloudPath, CloudPathUse::kFolder);
      const auto backend = SignedIn();
      // The root is taken to exist without asking FindItem, though SignedIn above still demands a
      // sign-in for it.
      bool exists = path == "/";
      if (!exists) {
        const auto item = backend->FindItem(path);
        exists = item && item->folder;
      }
      if (pbExist != nullptr) *pbExist = exists;
      return S_OK;
    });
  }

  HRESULT RenameCloudItem(LPCWSTR pwszCloudPath, LPCWSTR pwszNewName,
                          int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const std::string path = CloudPathArg(pwszCloudPath, CloudPathUse::kItem);
      if (pwszNewName == nullptr) Throw(E_POINTER, kServerBadRequest, "name");
      const std::string name =
          Strict(pwszNewName, kInvalidPath, "name refused");
      // Normalising must give back exactly "/" plus the name, so a name it would alter is refused
      // and not silently changed. The search for '/' is still needed: "a/b" could come back as
      // "/a/b" and pass the comparison.
      const auto single = NormaliseCloudPath(name, CloudPathUse::kItem);
      if (name.find('/') != std::string::npos || !single ||
          *single != "/" + name) {
        Throw(kInvalidPath, kServerBadRequest, "not a single name");
      }
      const std::string parent = CloudParent(path);
      // `*single` already starts with '/', so a root parent has to add nothing: renaming "/x" to
      // "y" gives "/y", not "//y", and "/d/x" gives "/d/y".
      const std::string target = (parent == "/" ? "" : parent) + *single;
      SignedIn()->MoveItem(path, target);
      return S_OK;
    });
  }

  HRESULT CopyCloudFolder(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                          int /*nFlags*/, int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const std::string src = CloudPathArg(pwszSrcPath, CloudPathUse::kItem);
      const std::string dst = CloudPathArg(pwszDstPath, CloudPathUse::kItem);
      SignedIn()->CopyFolder(src, dst);
      return S_OK;
    });
  }

  HRESULT MoveCloudItem(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                        int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const std::string src = CloudPathArg(pwszSrcPath, CloudPathUse::kItem);
      const std::string dst = CloudPathArg(pwszDstPath, CloudPathUse::kItem);
      SignedIn()->MoveItem(src, dst);
      return S_OK;
    });
  }

  HRESULT GetCloudFolderSize(LPCWSTR pwszCloudPath, __int64 *pi64Size,
                             int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      const std::string path =
          CloudPathArg(pwszCloudPath, CloudPathUse::kFolder);
      const std::int64_t size = SignedIn()->FolderSize(path);
      if (pi64Size != nullptr) *pi64Size = size;
      return S_OK;
    });
  }

  HRESULT CancelAllTransfers() override {
    return Safe([&] {
      // Selects by owner, so transfers of other instances are not addressed.
      Transfers::Instance().CancelOwner(this);
      return S_OK;
    });
  }

  // The server code of the instance's latest operation (before this one).
  HRESULT GetLastServerCode(int *pnServerCode) override {
    if (pnServerCode == nullptr) return E_POINTER;
    // Uses Safe because Guard would overwrite the very code being asked for.
    return Safe([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      *pnServerCode = lastServerCode_;
      return S_OK;
    });
  }

  int GetErrorTextLength(HRESULT hr) override {
    const wchar_t *text = ErrorText(hr);
    return text ? TextLength(text) : 0;
  }

  HRESULT GetErrorText(HRESULT hr, wchar_t *pwszBuffer, int nLength) override {
    const wchar_t *text = ErrorText(hr);
    // A code without a text is an error here, while GetErrorTextLength answers 0 for it.
    if (text == nullptr) return kInvalidArg;
    return CopyTextOut(text, pwszBuffer, nLength);
  }

  // Follows the steps of Authorize with a flag of its own, so the storage and content sign-ins
  // stand or fall separately on the one backend.
  HRESULT AuthorizeHX(LPCWSTR pwszRevisionAPI, LPCWSTR pwszToken,
                      int *pnServerCode) override {
    return Guard(pnServerCode, [&] {
      if (pwszRevisionAPI == nullptr || pwszToken == nullptr) {
        Throw(E_POINTER, kServerBadRequest, "null content-service sign-in");
      }
      const Secret token(pwszToken);
      const auto backend = OpenBackend();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        revisionApi_ = pwszRevisionAPI;
        contentSignedIn_ = false;
      }
      backend->SignInContent(token.text());
      std::lock_guard<std::mutex> lock(mutex_);
      // As in Authorize, counts only if the backend is still the one that accepted the token.
      if (backend_ == backend) contentSignedIn_ = true;
      return S_OK;
    });
  }

  HRESULT DownloadFilesHX(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                          UINT *puThreadId) override {
    return StartDownload(pList, hProxy, puThreadId, true);
  }

 private:
  static constexpr int kDefaultBusyTimeoutMs = 10000;

  // The arguments of a page fetch: the change list (emptied) and the
  // filter, checked before anything is fetched.
  struct PageRequest {
    // An unknown list throws in the initialiser. After that the list is emptied before the other
    // checks, so a bad filter or index does not leave old entries for the caller to mistake for a
    // page. Pages are numbered from 1.
    PageRequest(ICloudChangeList *list, ICloudItemList *filterList, int pageIdx,
                int pageSize)
        : changes(ChangeListArg(list)) {
      changes.Clear();
      filter = FilterOf(filterList);
      if (pageIdx < 1 || pageSize < 1) {
        Throw(kInvalidArg, kServerBadRequest, "page index or size");
      }
    }
    ChangeList &changes;
    ChangeFilter filter;
  };

  // A storage-feed revision after the store's latest: the caller's view
  // belongs to another store or an earlier state of this one.
  static void CheckNotAhead(std::int64_t revision, std::int64_t latest) {
    // Equality passes: with the latest at 40, revision 40 is up to date and 41 is refused with
    // kServerConflict.
    if (revision > latest) {
      Throw(kInvalidArg, kServerConflict,
            "the revision is after the store's latest");
    }
  }

  // For calls that return a pointer or handle, where null is the only sign of failure.
  template <class F>
  auto Create(F &&f) noexcept -> decltype(f()) {
    try {
      return f();
    } catch (...) {
      // CurrentFailure is given no exception, so it has to be called inside a catch block, where
      // one is being handled. Its result is dropped here.
      CurrentFailure("creating an object");
      return nullptr;
    }
  }

  // Runs a housekeeping call: nothing thrown gets out.
  template <class F>
  static HRESULT Safe(F &&f) noexcept {
    try {
      return f();
    } catch (...) {
      return CurrentFailure("library call").hr;
    }
  }

  // Runs one operation: every failure becomes its HRESULT and server code.
  template <class F>
  HRESULT Guard(int *serverCode, F &&f) noexcept {
    Failure result{S_OK, kServerOk};
    try {
      result.hr = f();
    } catch (...) {
      result = CurrentFailure("operation");
    }
    if (serverCode != nullptr) *serverCode = result.server;
    // Locking can throw, and an exception leaving a noexcept function ends the process; the
    // operation's own result stands even if the code cannot be recorded.
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      lastServerCode_ = result.server;
    } catch (...) {
    }
    return result.hr;
  }

  // The backend opened by SetInitInfo. The instance's operations and its
  // transfers share it, so a new SetInitInfo does not pull it from under
  // them.
  std::shared_ptr<Backend> OpenBackend() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!backend_) {
      // The reason the store did not open, with its server code.
      const bool failed = initCalled_ && FAILED(initStatus_);
      Throw(failed ? initStatus_ : kServiceClosed,
            failed ? initServer_ : kServerUnavailable,
            "no cloud store is open");
    }
    return backend_;
  }
  // Returns a counted pointer, so in a call such as SignedIn()->GetAccount() the temporary keeps
  // the backend alive until the call ends, with mutex_ already released.
  std::shared_ptr<Backend> SignedIn() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signedIn_ || !backend_) {
      Throw(kNotSignedIn, kServerUnauthorized, "not signed in");
    }
    return backend_;
  }
  // Looks at the content flag only; a storage sign-in neither helps nor is required.
  std::shared_ptr<Backend> ContentSignedIn() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!contentSignedIn_ || !backend_) {
      Throw(kNotSignedIn, kServerUnauthorized,
            "not signed in to the content service");
    }
    return backend_;
  }

  bool FindLink(E_INFO_URL_TYPE type, std::wstring &link) noexcept {
    try {
      std::shared_ptr<Backend> backend;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock and used outside it. Links need an open store but no sign-in.
        backend = backend_;
      }
      if (!backend) return false;
      const auto text = backend->Link(static_cast<int>(type));
      if (!text) return false;
      link = Wide(*text);
      return true;
    } catch (...) {
      CurrentFailure("link");
      return false;
    }
  }

  static std::vector<FolderRequest> FolderRequests(const ItemList &list) {
    std::vector<FolderRequest> requests;
    for (const auto &item : list.items()) {
      // A size has a use only in StartDownload, as the expected size, so an entry carrying one is
      // refused here instead of having it ignored.
      if (item.sized) Throw(kInvalidArg, kServerBadRequest, "sized folder");
      FolderRequest request;
      request.path = CloudPathArg(item.path, CloudPathUse::kItem);
      request.mediaType = MediaTypeOf(item);
      request.meta = PairsOf(item.metaKeys.get(), item.metaValues.get());
      request.lists = ListsOf(item.namedKeyLists.get(), item.valueLists.get());
      requests.push_back(std::move(request));
    }
    return requests;
  }

  HRESULT StartUpload(ICloudItemList *pList, HCLOUDPROGRESSPROXY hProxy,
                      UINT *puThreadId) {
    // These calls have no server code parameter, so the code can be had only through
    // GetLastServerCode.
    return Guard(nullptr, [&] {
      TransferJob job;
      job.kind = TransferJob::kUpload;
      for (const auto &item : ItemListArg(pList).items()) {
        if (item.sized) Throw(kInvalidArg, kServerBadRequest, "sized upload");
        UploadFile file;
        file.cloudPath = CloudPathArg(item.path, CloudPathUse::kItem);
        // A missing local path is not refused at this point; it goes to the engine as an empty
        // text.
        file.localPath = item.localPath.value_or(std::wstring());
        file.mediaType = MediaTypeOf(item);
        file.meta = PairsOf(item.metaKeys.get(), item.metaValues.get());
        job.uploads.push_back(std::move(file));
      }
      // The job holds the backend itself, so a later SignOut or SetInitInfo does not change the
      // store it works on.
      job.backend = SignedIn();
      return Transfers::Instance().Start(this, hProxy, std::move(job),
                                         puThreadId);
    });
  }

  // Builds the entire job before starting it, so a bad entry anywhere in the list means that
  // nothing is started. `contentService` chooses the job kind, the form of the source and the
  // sign-in required.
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
            Throw(kInvalidPath, kServerBadRequest, "empty source");
          }
          // A content-service source is passed on as given once it is non-empty, valid text;
          // unlike a storage path it is not normalised.
          file.source = Strict(*item.path, kInvalidPath, "source refused");
        } else {
          file.source = CloudPathArg(item.path, CloudPathUse::kItem);
        }
        file.localPath = item.localPath.value_or(std::wstring());
        // -1 stands for "no size given", which keeps a requested size of 0 distinct.
        file.expectedSize = item.sized ? item.size : -1;
        job.downloads.push_back(std::move(file));
      }
      job.backend = contentService ? ContentSignedIn() : SignedIn();
      return Transfers::Instance().Start(this, hProxy, std::move(job),
                                         puThreadId);
    });
  }

  const std::shared_ptr<BackendProvider> provider_;
  // Guards the fields declared below it; provider_ is const and is read without it.
  std::mutex mutex_;
  bool initCalled_ = false;
  HRESULT initStatus_ = kServiceClosed;
  int initServer_ = kServerUnavailable;
  std::wstring product_;
  std::wstring version_;
  std::wstring locale_;
  OptText uuid_;
  std::wstring revisionApi_;
  std::shared_ptr<Backend> backend_;
  bool signedIn_ = false;
  bool contentSignedIn_ = false;
  int busyTimeoutMs_ = kDefaultBusyTimeoutMs;
  // Stays -1 until a first call has gone through Guard.
  int lastServerCode_ = -1;
};

struct Instances {
  std::mutex mutex;
  // Key and value refer to the same object; the map is its owner.
  std::map<ICloudMgr *, std::unique_ptr<CloudMgr>> live;
};

Instances &AllInstances() {
  // Outliving static destruction lets a call made during process exit still find the map and its
  // mutex.
  static Instances *instances = new Instances;  // never destroyed
  return *instances;
}

}  // namespace

ICloudMgr *NewCloudMgr(std::shared_ptr<BackendProvider> provider) {
  if (!provider) return nullptr;
  try {
    auto instance = std::make_unique<CloudMgr>(std::move(provider));
    // Taken before the move below, after which `instance` is empty.
    ICloudMgr *iface = instance.get();
    Instances &all = AllInstances();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.live.emplace(iface, std::move(instance));
    return iface;
  } catch (...) {
    return nullptr;
  }
}

HRESULT DeleteCloudMgr(ICloudMgr *instance) {
  if (instance == nullptr) return E_POINTER;
  try {
    // Declared outside the locked block, so the instance is destroyed after the lock is released
    // and the steps below have run.
    std::unique_ptr<CloudMgr> doomed;
    {
      Instances &all = AllInstances();
      std::lock_guard<std::mutex> lock(all.mutex);
      // Compares the pointer without following it, so one that is unknown or already deleted gives
      // E_POINTER.
      auto it = all.live.find(instance);
      if (it == all.live.end()) return E_POINTER;
      doomed = std::move(it->second);
      // Erased under the lock, so of two simultaneous deletions of one instance only the first
      // goes on.
      all.live.erase(it);
    }
    // Comes before the lists and the instance are freed, since running transfers may still make
    // their completion calls. The map's lock is not held, so such a call can itself create or
    // delete another instance without a deadlock.
    Transfers::Instance().ReleaseOwner(doomed.get());
    ObjectPool::Instance().ReleaseOwner(doomed.get());
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace cloudmgr
