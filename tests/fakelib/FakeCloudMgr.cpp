/*
 * Plays a cloud manager whose answers come from a test script. A typical method gives Run a body
 * that logs its arguments in c.args, draws the scripted reply with c.Take, copies the reply's out
 * values to the caller's pointers and returns the reply's HRESULT; the list factories build a real
 * object instead of drawing a reply. The script, the counters and the tables of objects, proxies
 * and instances are shared by all instances through S() and guarded by one mutex. Each instance
 * owns the lists it made, while proxies and instances are owned by S(). Teardown follows a fixed
 * order: mark as released, stop and join the transfers, then erase.
 */
#include "tests/fakelib/FakeCloudMgr.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tests/fakelib/FakeTransfer.h"

namespace fakecloud {
namespace {

// Finds one value under the reply's "out" object. A missing "out", an "out" that is not an object,
// a missing key and an explicit null all give nullptr, so callers need a single test for "not
// scripted". The pointer leads into r and is valid only as long as r lives unchanged.
const json *OutOf(const json &r, const char *key) {
  auto o = r.find("out");
  if (o == r.end() || !o->is_object()) return nullptr;
  auto v = o->find(key);
  if (v == o->end() || v->is_null()) return nullptr;
  return &*v;
}

// Looks at the raw bytes of v, so padding inside a struct would count as data. That is why it is
// applied to arrays here and not to a whole CloudAccountInfo.
template <class T>
bool AllZero(const T &v) {
  const auto *b = reinterpret_cast<const unsigned char *>(&v);
  return std::all_of(b, b + sizeof(T), [](unsigned char x) { return x == 0; });
}

// The record's fields, alignment gaps excepted.
bool Zeroed(const CloudAccountInfo &i) {
  // The text buffers must be zero to their last byte, not merely empty strings: a buffer that
  // starts with a terminator but has old text behind it makes the result false.
  return i.dwAccountType == 0 && i.i64UsedBytes == 0 && i.i64QuotaBytes == 0 &&
         AllZero(i.wszUserName) && AllZero(i.wszEmail) &&
         AllZero(i.wszDisplayName) && i.dwUserExpirationTime == 0 &&
         i.dwServerTime == 0 && i.i64Reserved == 0 && AllZero(i.byReserved);
}

// N is deduced from the array, so the size given to CopyOut is the field's own and cannot drift
// from the struct. A key the reply does not set leaves the field untouched and adds nothing to
// c.out.
template <std::size_t N>
void WriteField(Call &c, const json &r, const char *key, wchar_t (&field)[N]) {
  const json *v = OutOf(r, key);
  if (v == nullptr) return;
  const OptText t = TextOf(*v);
  CopyOut(t, field, static_cast<int>(N));
  // Read back from the field and not taken from the script, so the log shows what the caller will
  // find there after the copy.
  c.out[key] = TextJson(field);
}

// A text for a numbered key of a script table ("urls", "error_texts").
OptText TableText(const json &table, long long key) {
  // JSON object keys are strings, so the number is looked up in signed decimal. For E_FAIL
  // (0x80004005) the script must use the key "-2147467259", not the hex or unsigned form.
  auto it = table.find(std::to_string(key));
  if (it == table.end() || it->is_null()) return std::nullopt;
  return TextOf(*it);
}

}  // namespace

// ReleaseInstance erases the instance with the state's mutex held, so this must not lock it again:
// std::mutex is not recursive.
FakeCloudMgr::~FakeCloudMgr() { FreeObjectsLocked(); }

// Drops every list the caller never released and counts it as abandoned. The count goes on without
// limit, but only the first 100, over all instances together, are described: with 130 leaks
// abandoned rises by 130 while abandoned_objects stops at 100 entries.
void FakeCloudMgr::FreeObjectsLocked() {
  constexpr std::size_t kListed = 100;
  State &s = S();
  for (auto &[addr, obj] : owned_) {
    // The shared table holds plain pointers, so each entry has to go before owned_.clear()
    // destroys the object behind it.
    s.objects.erase(addr);
    ++s.abandoned;
    if (s.abandoned_objects.size() < kListed) {
      s.abandoned_objects.push_back(
          {{"inst", number_}, {"id", obj->id}, {"kind", KindName(obj->kind)}});
    }
  }
  owned_.clear();
}

// Makes a list object, gives it to this instance and enters it in the shared table. Ids come from
// a counter in S(), so they are unique across instances and a log line can name an object by id
// alone. idKey is the name under which the id appears in the logged result.
template <class T>
T *FakeCloudMgr::Create(Call &c, const char *idKey) {
  State &s = S();
  auto obj = std::make_unique<T>(++s.next_object_id, number_);
  obj->owner = this;
  T *p = obj.get();
  // Both maps are keyed by Address() because Release later searches with the interface pointer the
  // caller hands back, as a plain const void *.
  const void *addr = obj->Address();
  owned_[addr] = std::move(obj);
  // owned_ has the owning pointer and this table only borrows it; whoever removes one entry must
  // remove the other.
  s.objects[addr] = p;
  c.result = json{{idKey, p->id}};
  return p;
}

// Common body of the four list releases. The object is freed only if it is known, of the expected
// kind, made by this instance and not held by another list. A failing HRESULT from the script does
// not prevent the freeing; it only changes what is returned.
HRESULT FakeCloudMgr::Release(const char *op, Kind kind, const void *p) {
  return Run<HRESULT>(number_, op, E_FAIL, [&](Call &c) {
    c.args = {{"list", ObjectIdJsonLocked(p, number_)}};
    const json r = c.Take();
    ObjectBase *o = FindObjectLocked(p);
    HRESULT hr = HrOf(r);
    if (o == nullptr || o->kind != kind) {
      // The script's "hr" wins for an unknown pointer or a wrong kind, and E_POINTER is just the
      // default. The two cases below return kInvalidArg whatever the script says.
      hr = r.contains("hr") ? hr : E_POINTER;
    } else if (o->owner != this) {
      hr = cloudresult::kInvalidArg;  // belongs to another instance: left alone
    } else if (o->holder != nullptr) {
      c.extra["held_by"] = o->holder->id;
      hr = cloudresult::kInvalidArg;  // freed with the list that holds it
    } else {
      // Collects the object and everything it holds, level by level. If list 5 holds 6 and 7, and
      // 7 holds 8, tree becomes 5, 6, 7, 8 and "freed" is logged as [6, 7, 8]. The loop uses an
      // index because push_back may move the vector's storage while it is being walked.
      std::vector<ObjectBase *> tree{o};
      for (std::size_t i = 0; i < tree.size(); ++i) {
        for (ObjectBase *h : tree[i]->held) tree.push_back(h);
      }
      // Addresses are gathered before anything is erased: owned_.erase destroys the object, after
      // which neither Address() nor the pointers in tree may be used.
      std::vector<const void *> addrs;
      for (ObjectBase *x : tree) addrs.push_back(x->Address());
      if (tree.size() > 1) {
        json freed = json::array();
        for (std::size_t i = 1; i < tree.size(); ++i) {
          freed.push_back(tree[i]->id);
        }
        c.extra["freed"] = freed;
      }
      for (const void *a : addrs) {
        S().objects.erase(a);
        owned_.erase(a);
      }
    }
    c.result = hr;
    return hr;
  });
}

// ---- 1 to 8: lists

ICloudStringList *FakeCloudMgr::CreateStringList() {
  return Run<ICloudStringList *>(number_, "CreateStringList", nullptr,
                                 [&](Call &c) -> ICloudStringList * {
                                   return Create<StringList>(c, "list");
                                 });
}

HRESULT FakeCloudMgr::ReleaseStringList(ICloudStringList *pList) {
  // The kind is passed along so that a pointer to another sort of list is refused, even if this
  // instance owns it.
  return Release("ReleaseStringList", Kind::kStringList, pList);
}

ICloudStringListSet *FakeCloudMgr::CreateStringListSet() {
  return Run<ICloudStringListSet *>(number_, "CreateStringListSet", nullptr,
                                    [&](Call &c) -> ICloudStringListSet * {
                                      return Create<StringListSet>(c, "set");
                                    });
}

HRESULT FakeCloudMgr::ReleaseStringListSet(ICloudStringListSet *pSet) {
  return Release("ReleaseStringListSet", Kind::kStringListSet, pSet);
}

ICloudItemList *FakeCloudMgr::CreateItemList() {
  return Run<ICloudItemList *>(
      number_, "CreateItemList", nullptr,
      [&](Call &c) -> ICloudItemList * { return Create<ItemList>(c, "list"); });
}

HRESULT FakeCloudMgr::ReleaseItemList(ICloudItemList *pList) {
  return Release("ReleaseItemList", Kind::kItemList, pList);
}

ICloudChangeList *FakeCloudMgr::CreateChangeList() {
  return Run<ICloudChangeList *>(number_, "CreateChangeList", nullptr,
                                 [&](Call &c) -> ICloudChangeList * {
                                   return Create<ChangeList>(c, "list");
                                 });
}

HRESULT FakeCloudMgr::ReleaseChangeList(ICloudChangeList *pList) {
  return Release("ReleaseChangeList", Kind::kChangeList, pList);
}

// ---- 9, 10: proxies

HCLOUDPROGRESSPROXY FakeCloudMgr::CreateProgressProxy(UploadProgress *pSink) {
  // The Proxy's own address serves as the handle, and s.proxies keeps it alive until
  // ReleaseProgressProxy or ReleaseInstance erases it.
  return Run<HCLOUDPROGRESSPROXY>(
      number_, "CreateProgressProxy", nullptr,
      [&](Call &c) -> HCLOUDPROGRESSPROXY {
        State &s = S();
        c.args = {{"sink", pSink ? json(reinterpret_cast<std::uintptr_t>(pSink))
                                 : json(nullptr)}};
        c.Take();
        // A script can refuse proxies to a chosen instance by listing its number. The test comes
        // before the id is drawn, so a refused call uses up no proxy id.
        if (s.script.proxy_null.count(number_) > 0) {
          c.result = nullptr;
          return nullptr;
        }
        auto proxy = std::make_unique<Proxy>();
        proxy->id = ++s.next_proxy_id;
        // Instances draw from the same serial counter, so serials order proxies and instances
        // against each other by creation.
        proxy->serial = ++s.serial;
        proxy->inst = number_;
        proxy->creator = this;
        proxy->sink = pSink;
        Proxy *handle = proxy.get();
        s.proxies[handle] = std::move(proxy);
        c.result = json{{"proxy", handle->id}};
        return handle;
      });
}

// Works in two phases. The body run by Run looks the handle up and marks the proxy, and the slow
// part, stopping its transfers and erasing it, follows once Run has returned. An unknown handle
// skips the second phase and yields E_POINTER unless the script sets "hr".
HRESULT FakeCloudMgr::ReleaseProgressProxy(HCLOUDPROGRESSPROXY hProxy) {
  bool do_throw = false;
  bool known = false;
  const HRESULT hr =
      Run<HRESULT>(number_, "ReleaseProgressProxy", E_FAIL, [&](Call &c) {
        c.args = {{"proxy", ProxyJsonLocked(hProxy)}};
        const json r = c.Take();
        Proxy *p = FindProxyLocked(hProxy);
        HRESULT res = HrOf(r);
        if (p == nullptr) {
          if (!r.contains("hr")) res = E_POINTER;
        } else {
          known = true;
          // Set before the transfers are stopped, so that a start still waiting in c.after sees
          // the mark and is skipped instead of beginning on a proxy that is going away.
          p->released = true;
        }
        // Only noted here. The exception is raised at the very end, so a scripted throw still
        // leaves the proxy's transfers joined and the proxy erased.
        if (r.contains("throw")) do_throw = ToBool(r["throw"]);
        if (do_throw) c.extra["throw"] = true;
        c.result = res;
        return res;
      });
  if (known) {
    // Has to come before the erase, since a running transfer refers to the proxy by this handle.
    // No lock is taken around it: joining a thread that needs the mutex while holding it would
    // never end.
    StopAndJoin([&](const Transfer &t) { return t.proxy == hProxy; },
                StopMode::kRelease);
    std::lock_guard<std::mutex> lk(S().mu);
    S().proxies.erase(hProxy);
  }
  if (do_throw)
    throw std::runtime_error("ReleaseProgressProxy: scripted failure");
  return hr;
}

// ---- 11 to 16: initialisation and sign-in

HRESULT FakeCloudMgr::SetInitInfo(LPCWSTR pwszProductName, LPCWSTR pwszVersion,
                                  LPCWSTR pwszVersionType,
                                  LPCWSTR pwszBuildNumber, LPCWSTR pwszSR,
                                  LPCWSTR pwszUUID, LPCWSTR pwszLocale) {
  return Run<HRESULT>(number_, "SetInitInfo", E_FAIL, [&](Call &c) {
    c.args = {{"product", TextJson(pwszProductName)},
              {"version", TextJson(pwszVersion)},
              {"version_type", TextJson(pwszVersionType)},
              {"build_number", TextJson(pwszBuildNumber)},
              {"sr", TextJson(pwszSR)},
              {"uuid", TextJson(pwszUUID)},
              {"locale", TextJson(pwszLocale)}};
    const HRESULT hr = HrOf(c.Take());
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::GetInitStatus() {
  return Run<HRESULT>(number_, "GetInitStatus", E_FAIL, [&](Call &c) {
    const HRESULT hr = HrOf(c.Take());
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::SignOut() {
  return Run<HRESULT>(number_, "SignOut", E_FAIL, [&](Call &c) {
    const HRESULT hr = HrOf(c.Take());
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::IsAuthorized(bool *pbAuthorized) {
  return Run<HRESULT>(number_, "IsAuthorized", E_FAIL, [&](Call &c) {
    // In() reads the caller's variable before OutBool may overwrite it, so the log keeps the value
    // that was passed in.
    c.args = {{"authorized", In(pbAuthorized)}};
    const json r = c.Take();
    OutBool(c, r, "authorized", pbAuthorized);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::SetTimeout(DWORD dwMilliseconds) {
  return Run<HRESULT>(number_, "SetTimeout", E_FAIL, [&](Call &c) {
    c.args = {{"ms", dwMilliseconds}};
    const HRESULT hr = HrOf(c.Take());
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::Authorize(LPCWSTR pwszAccessToken, int *pnErrorCode) {
  return Run<HRESULT>(number_, "Authorize", E_FAIL, [&](Call &c) {
    c.args = {{"token", TextJson(pwszAccessToken)},
              {"error_code", In(pnErrorCode)}};
    const json r = c.Take();
    // Written whatever the HRESULT is, so a script can pair a failing hr with the error code that
    // explains it.
    OutInt(c, r, "error_code", pnErrorCode);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

// ---- 17 to 20: account, storage and links

HRESULT FakeCloudMgr::GetAccountInfo(CloudAccountInfo *pInfo,
                                     int *pnServerCode) {
  return Run<HRESULT>(number_, "GetAccountInfo", E_FAIL, [&](Call &c) {
    c.args = {{"info", pInfo != nullptr},
              {"info_zeroed", pInfo ? json(Zeroed(*pInfo)) : json(nullptr)},
              {"server_code", In(pnServerCode)}};
    const json r = c.Take();
    OutInt(c, r, "server_code", pnServerCode);
    // Without a record the account values are skipped, yet the server code above and the scripted
    // HRESULT are still delivered.
    if (pInfo != nullptr) {
      OutUint(c, r, "account_type", &pInfo->dwAccountType);
      OutInt64(c, r, "used", &pInfo->i64UsedBytes);
      OutInt64(c, r, "quota", &pInfo->i64QuotaBytes);
      WriteField(c, r, "user_name", pInfo->wszUserName);
      WriteField(c, r, "email", pInfo->wszEmail);
      WriteField(c, r, "display_name", pInfo->wszDisplayName);
      OutUint(c, r, "expiration", &pInfo->dwUserExpirationTime);
      OutUint(c, r, "server_time", &pInfo->dwServerTime);
    }
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::GetStorageInfo(double *pdAvailable, double *pdTotal,
                                     int *pnReserved) {
  return Run<HRESULT>(number_, "GetStorageInfo", E_FAIL, [&](Call &c) {
    c.args = {{"available", In(pdAvailable)},
              {"total", In(pdTotal)},
              {"reserved", In(pnReserved)}};
    const json r = c.Take();
    OutDouble(c, r, "available", pdAvailable);
    OutDouble(c, r, "total", pdTotal);
    OutInt(c, r, "reserved", pnReserved);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

// A scripted "result" is returned as it is. Otherwise the length is derived from the same "urls"
// entry that GetInfoURL copies, so the two calls agree unless the script overrides one of them;
// "result" here and "text" there are independent.
int FakeCloudMgr::GetInfoURLLength(E_INFO_URL_TYPE eType) {
  return Run<int>(number_, "GetInfoURLLength", 0, [&](Call &c) {
    c.args = {{"type", static_cast<int>(eType)}};
    const json r = c.Take();
    int n = 0;
    if (r.contains("result")) {
      n = ToInt32(r["result"]);
    } else {
      n = LengthWithNull(TableText(S().script.urls, eType));
    }
    c.result = n;
    return n;
  });
}

HRESULT FakeCloudMgr::GetInfoURL(E_INFO_URL_TYPE eType, wchar_t *pwszBuffer,
                                 int nLength) {
  return Run<HRESULT>(number_, "GetInfoURL", E_FAIL, [&](Call &c) {
    c.args = {{"type", static_cast<int>(eType)},
              {"buffer", pwszBuffer != nullptr},
              {"length", nLength}};
    const json r = c.Take();
    const OptText text = r.contains("text") ? TextOf(r["text"])
                                            : TableText(S().script.urls, eType);
    // A null buffer or a length of zero or less skips the copy but is no error in itself: the
    // returned value is still the reply's. Likewise a type without a URL does not by itself turn
    // the result into a failure.
    if (pwszBuffer != nullptr && nLength > 0) {
      CopyOut(text, pwszBuffer, nLength);
      c.out["text"] = TextJson(pwszBuffer);
    }
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

// ---- 21 to 26: transfers and folders

HRESULT FakeCloudMgr::StartTransfer(const char *op, ICloudItemList *pList,
                                    HCLOUDPROGRESSPROXY hProxy,
                                    UINT *puThreadId) {
  // Shared by the upload and download methods. The body settles the HRESULT and the thread id; the
  // transfer itself is only queued in c.after, as it needs the mutex and may wait for events.
  return Run<HRESULT>(number_, op, E_FAIL, [&](Call &c) {
    c.args = {{"list", ItemListJsonLocked(pList, number_)},
              {"proxy", ProxyJsonLocked(hProxy)},
              {"thread_id", In(puThreadId)}};
    const json r = c.Take();
    const HRESULT hr = HrOf(r);
    c.result = hr;
    // A failed start draws no thread id and queues no transfer, but a script may still set
    // thread_id to imitate a call that fails after writing it.
    if (FAILED(hr)) {
      OutUint(c, r, "thread_id", puThreadId);
      return hr;
    }
    State &s = S();
    UINT tid;
    if (const json *given = OutOf(r, "thread_id")) {
      tid = ToUint32(*given);
    } else {
      tid = s.next_thread_id++;
      // Zero is not handed out by the counter: if it stands at 0, the first draw gives 0, the
      // second gives 1, and the counter is left at 2. An id set by the script bypasses this and
      // does not advance the counter.
      if (tid == 0) tid = s.next_thread_id++;
    }
    // Stored before the transfer is started, so the id is already in the caller's variable when
    // the first progress event can arrive.
    if (puThreadId != nullptr) *puThreadId = tid;
    c.out["thread_id"] = tid;
    // A reply without a "transfer" still succeeds and returns an id, but no transfer is started
    // for it.
    if (r.contains("transfer") && !r["transfer"].is_null()) {
      const TransferPlan plan = ParseTransferPlan(r["transfer"], r);
      const std::string source = op;
      // Started once the call is recorded, before it returns: a short
      // transfer may finish before its start call has returned.
      c.after.push_back([this, hProxy, tid, plan, source] {
        std::shared_ptr<Transfer> t;
        {
          const Caller who = WhoCalls();
          std::lock_guard<std::mutex> lk(S().mu);
          // Looked up again under a fresh lock, since another thread may have released the proxy
          // after the body ran. Only a proxy that is found and marked is skipped, and the skip is
          // logged so a test can tell it from a transfer that was never scripted.
          Proxy *p = FindProxyLocked(hProxy);
          if (p != nullptr && p->released) {
            RecordLocked(who, number_, "transfer.skipped",
                         {{"thread_id", tid}, {"source", source}},
                         json{{"reason", "proxy released"}});
          } else {
            t = StartTransferLocked(who, number_, this, hProxy, tid, plan,
                                    source);
          }
        }
        // Outside the inner block on purpose: the lock guard has ended, so the wait below does not
        // keep the mutex from the transfer it is waiting for.
        JoinFinished();
        // A negative return_after_event means return at once; 0 already names an event to wait
        // for. t is empty when the transfer was skipped, and then there is nothing to wait for.
        if (t && plan.return_after_event >= 0) {
          WaitEntered(t, plan.return_after_event, plan.return_delay_ms);
        }
      });
    }
    return hr;
  });
}

HRESULT FakeCloudMgr::UploadMediaFiles(ICloudItemList *pList,
                                       HCLOUDPROGRESSPROXY hProxy,
                                       UINT *puThreadId) {
  // The operation name is all that separates the four transfer methods: it labels the call and
  // becomes the transfer's source in the log.
  return StartTransfer("UploadMediaFiles", pList, hProxy, puThreadId);
}

HRESULT FakeCloudMgr::CreateFolder(ICloudItemList *pList, int *pnServerError) {
  return Run<HRESULT>(number_, "CreateFolder", E_FAIL, [&](Call &c) {
    // Logged and scripted as "server_code", although the parameter is called pnServerError; a
    // script using another key would not reach it.
    c.args = {{"list", ItemListJsonLocked(pList, number_)},
              {"server_code", In(pnServerError)}};
    const json r = c.Take();
    OutInt(c, r, "server_code", pnServerError);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::UploadFolderFile(ICloudItemList *pList,
                                       HCLOUDPROGRESSPROXY hProxy,
                                       UINT *puThreadId) {
  return StartTransfer("UploadFolderFile", pList, hProxy, puThreadId);
}

HRESULT FakeCloudMgr::UpdateFolderMeta(int nMode, ICloudItemList *pList,
                                       int *pnServerCode) {
  return Run<HRESULT>(number_, "UpdateFolderMeta", E_FAIL, [&](Call &c) {
    // The mode is recorded for the test to check and has no effect on the outcome.
    c.args = {{"mode", nMode},
              {"list", ItemListJsonLocked(pList, number_)},
              {"server_code", In(pnServerCode)}};
    const json r = c.Take();
    OutInt(c, r, "server_code", pnServerCode);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::DeleteCloudItem(LPCWSTR pwszCloudPath,
                                      int *pnServerCode) {
  return Run<HRESULT>(number_, "DeleteCloudItem", E_FAIL, [&](Call &c) {
    c.args = {{"path", TextJson(pwszCloudPath)},
              {"server_code", In(pnServerCode)}};
    const json r = c.Take();
    OutInt(c, r, "server_code", pnServerCode);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::DownloadFiles(ICloudItemList *pList,
                                    HCLOUDPROGRESSPROXY hProxy,
                                    UINT *puThreadId) {
  return StartTransfer("DownloadFiles", pList, hProxy, puThreadId);
}

// ---- 27 to 30: change feeds

HRESULT FakeCloudMgr::GetChangePageCountHX(int *pnPageCount, int nCategory,
                                           LONG *plLatestTimeStamp,
                                           int nPageSize, LONG lTimeStampFrom,
                                           int *pnServerCode) {
  // The page count is taken from the reply, never computed. A page size of 50 with 120 changes
  // does not turn into 3 by itself; the script has to give a page_count that fits the pages it
  // serves.
  return Run<HRESULT>(number_, "GetChangePageCountHX", E_FAIL, [&](Call &c) {
    c.args = {
        {"page_count", In(pnPageCount)},   {"category", nCategory},
        {"latest", In(plLatestTimeStamp)}, {"page_size", nPageSize},
        {"from", lTimeStampFrom},          {"server_code", In(pnServerCode)}};
    const json r = c.Take();
    OutInt(c, r, "page_count", pnPageCount);
    OutInt(c, r, "latest", plLatestTimeStamp);
    OutInt(c, r, "server_code", pnServerCode);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::GetChangePageCount(int *pnPageCount,
                                         int *pnLatestRevision, int nPageSize,
                                         int nRev, int nReserved,
                                         int *pnServerCode) {
  return Run<HRESULT>(number_, "GetChangePageCount", E_FAIL, [&](Call &c) {
    c.args = {
        {"page_count", In(pnPageCount)}, {"latest", In(pnLatestRevision)},
        {"page_size", nPageSize},        {"rev", nRev},
        {"reserved", nReserved},         {"server_code", In(pnServerCode)}};
    const json r = c.Take();
    OutInt(c, r, "page_count", pnPageCount);
    // "latest" is a revision here but a time stamp in GetChangePageCountHX, so replies for the two
    // feeds are not interchangeable.
    OutInt(c, r, "latest", pnLatestRevision);
    OutInt(c, r, "server_code", pnServerCode);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

// Common part of both page calls: fills the caller's change list from the reply's "page" and sets
// the call's result. An unknown pointer or another kind of object is left alone, and the reply's
// HRESULT is returned all the same. The list is updated even when that HRESULT is a failure.
HRESULT FakeCloudMgr::FetchPage(Call &c, const json &r,
                                ICloudChangeList *pChanges) {
  ObjectBase *o = FindObjectLocked(pChanges);
  if (o != nullptr && o->kind == Kind::kChangeList) {
    // The cast relies on the kind test just above; without it a pointer to another list type would
    // be misread.
    auto *list = static_cast<ChangeList *>(o);
    auto page = r.find("page");
    if (page != r.end() && page->is_object()) {
      list->FillLocked(*page);
    } else {
      // A reply without a page empties the list, so entries from an earlier page cannot be taken
      // for new ones.
      list->ClearLocked();
    }
    // Counts the entries the script supplied, not those read back from the list; a page without
    // "entries" is logged as 0.
    c.out["entries"] = page != r.end() && page->contains("entries")
                           ? (*page)["entries"].size()
                           : 0;
  }
  const HRESULT hr = HrOf(r);
  c.result = hr;
  return hr;
}

HRESULT FakeCloudMgr::GetChangePageHX(ICloudChangeList *pChanges, int nCategory,
                                      int nPageIdx, int nPageSize,
                                      ICloudItemList *pFilter, LONG lStartFrom,
                                      int *pnServerCode) {
  return Run<HRESULT>(number_, "GetChangePageHX", E_FAIL, [&](Call &c) {
    c.args = {{"changes", ObjectIdJsonLocked(pChanges, number_)},
              {"category", nCategory},
              {"page_idx", nPageIdx},
              {"page_size", nPageSize},
              {"filter", ItemListJsonLocked(pFilter, number_)},
              {"start_from", lStartFrom},
              {"server_code", In(pnServerCode)}};
    const json r = c.Take();
    // FetchPage has already set c.result, so only the server code remains to be written.
    const HRESULT hr = FetchPage(c, r, pChanges);
    OutInt(c, r, "server_code", pnServerCode);
    return hr;
  });
}

HRESULT FakeCloudMgr::GetChangePage(ICloudChangeList *pChanges, int nPageIdx,
                                    int nPageSize, ICloudItemList *pFilter,
                                    LONG lStartFrom, int nReserved,
                                    int *pnServerCode) {
  return Run<HRESULT>(number_, "GetChangePage", E_FAIL, [&](Call &c) {
    c.args = {{"changes", ObjectIdJsonLocked(pChanges, number_)},
              {"page_idx", nPageIdx},
              {"page_size", nPageSize},
              {"filter", ItemListJsonLocked(pFilter, number_)},
              {"start_from", lStartFrom},
              {"reserved", nReserved},
              {"server_code", In(pnServerCode)}};
    const json r = c.Take();
    const HRESULT hr = FetchPage(c, r, pChanges);
    OutInt(c, r, "server_code", pnServerCode);
    return hr;
  });
}

// ---- 31 to 40: cloud file management and error texts

HRESULT FakeCloudMgr::QueryCloudFileExist(LPCWSTR pwszCloudPath, bool *pbExist,
                                          __int64 *pi64Size,
                                          int *pnServerCode) {
  return Run<HRESULT>(number_, "QueryCloudFileExist", E_FAIL, [&](Call &c) {
    c.args = {{"path", TextJson(pwszCloudPath)},
              {"exists", In(pbExist)},
              {"size", In(pi64Size)},
              {"server_code", In(pnServerCode)}};
    const json r = c.Take();
    // "exists" and the HRESULT are independent: a script can report a successful query for a file
    // that is not there, or a failure that still writes the flag.
    OutBool(c, r, "exists", pbExist);
    OutInt64(c, r, "size", pi64Size);
    OutInt(c, r, "server_code", pnServerCode);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::QueryCloudFolderExist(LPCWSTR pwszCloudPath,
                                            bool *pbExist, int *pnServerCode) {
  return Run<HRESULT>(number_, "QueryCloudFolderExist", E_FAIL, [&](Call &c) {
    c.args = {{"path", TextJson(pwszCloudPath)},
              {"exists", In(pbExist)},
              {"server_code", In(pnServerCode)}};
    const json r = c.Take();
    OutBool(c, r, "exists", pbExist);
    OutInt(c, r, "server_code", pnServerCode);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

// Nothing is renamed, as no cloud tree is kept. The copy, move and delete calls work the same way,
// so a later existence query shows the change only if its own reply says so.
HRESULT FakeCloudMgr::RenameCloudItem(LPCWSTR pwszCloudPath,
                                      LPCWSTR pwszNewName, int *pnServerCode) {
  return Run<HRESULT>(number_, "RenameCloudItem", E_FAIL, [&](Call &c) {
    c.args = {{"path", TextJson(pwszCloudPath)},
              {"new_name", TextJson(pwszNewName)},
              {"server_code", In(pnServerCode)}};
    const json r = c.Take();
    OutInt(c, r, "server_code", pnServerCode);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::CopyCloudFolder(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                                      int nFlags, int *pnServerCode) {
  return Run<HRESULT>(number_, "CopyCloudFolder", E_FAIL, [&](Call &c) {
    c.args = {{"src", TextJson(pwszSrcPath)},
              {"dst", TextJson(pwszDstPath)},
              {"flags", nFlags},
              {"server_code", In(pnServerCode)}};
    const json r = c.Take();
    OutInt(c, r, "server_code", pnServerCode);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::MoveCloudItem(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                                    int *pnServerCode) {
  return Run<HRESULT>(number_, "MoveCloudItem", E_FAIL, [&](Call &c) {
    c.args = {{"src", TextJson(pwszSrcPath)},
              {"dst", TextJson(pwszDstPath)},
              {"server_code", In(pnServerCode)}};
    const json r = c.Take();
    OutInt(c, r, "server_code", pnServerCode);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::GetCloudFolderSize(LPCWSTR pwszCloudPath,
                                         __int64 *pi64Size, int *pnServerCode) {
  return Run<HRESULT>(number_, "GetCloudFolderSize", E_FAIL, [&](Call &c) {
    c.args = {{"path", TextJson(pwszCloudPath)},
              {"size", In(pi64Size)},
              {"server_code", In(pnServerCode)}};
    const json r = c.Take();
    OutInt64(c, r, "size", pi64Size);
    OutInt(c, r, "server_code", pnServerCode);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

// Asks this instance's transfers to stop but does not join them, so some may still be winding down
// when the call returns. Transfers started by other instances go on.
HRESULT FakeCloudMgr::CancelAllTransfers() {
  return Run<HRESULT>(number_, "CancelAllTransfers", E_FAIL, [&](Call &c) {
    // Comes before the reply is drawn and does not depend on it: even a scripted failure leaves
    // the stop request in place.
    RequestStopLocked([this](const Transfer &t) { return t.starter == this; },
                      StopMode::kCancel);
    const HRESULT hr = HrOf(c.Take());
    c.result = hr;
    return hr;
  });
}

// The code is not remembered from earlier calls. A script that wants it to match the previous
// failure must repeat the value in this reply.
HRESULT FakeCloudMgr::GetLastServerCode(int *pnServerCode) {
  return Run<HRESULT>(number_, "GetLastServerCode", E_FAIL, [&](Call &c) {
    c.args = {{"server_code", In(pnServerCode)}};
    const json r = c.Take();
    OutInt(c, r, "server_code", pnServerCode);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

int FakeCloudMgr::GetErrorTextLength(HRESULT hr) {
  return Run<int>(number_, "GetErrorTextLength", 0, [&](Call &c) {
    c.args = {{"hr", hr}};
    const json r = c.Take();
    int n = 0;
    if (r.contains("result")) {
      n = ToInt32(r["result"]);
    } else {
      // Same table and key as GetErrorText, so a buffer sized from this length suits the text
      // unless a reply overrides one of the two.
      n = LengthWithNull(TableText(S().script.error_texts, hr));
    }
    c.result = n;
    return n;
  });
}

HRESULT FakeCloudMgr::GetErrorText(HRESULT hr, wchar_t *pwszBuffer,
                                   int nLength) {
  return Run<HRESULT>(number_, "GetErrorText", E_FAIL, [&](Call &c) {
    c.args = {
        {"hr", hr}, {"buffer", pwszBuffer != nullptr}, {"length", nLength}};
    const json r = c.Take();
    const OptText text = r.contains("text")
                             ? TextOf(r["text"])
                             : TableText(S().script.error_texts, hr);
    // As in GetInfoURL, no usable buffer means no copy, and the returned value is the reply's own.
    // It is held in res because hr is the code being looked up.
    if (pwszBuffer != nullptr && nLength > 0) {
      CopyOut(text, pwszBuffer, nLength);
      c.out["text"] = TextJson(pwszBuffer);
    }
    const HRESULT res = HrOf(r);
    c.result = res;
    return res;
  });
}

// ---- 41, 42: the content service

HRESULT FakeCloudMgr::AuthorizeHX(LPCWSTR pwszRevisionAPI, LPCWSTR pwszToken,
                                  int *pnServerCode) {
  return Run<HRESULT>(number_, "AuthorizeHX", E_FAIL, [&](Call &c) {
    c.args = {{"revision_api", TextJson(pwszRevisionAPI)},
              {"token", TextJson(pwszToken)},
              {"server_code", In(pnServerCode)}};
    const json r = c.Take();
    // Scripted as "server_code", unlike Authorize, whose out value is called "error_code".
    OutInt(c, r, "server_code", pnServerCode);
    const HRESULT hr = HrOf(r);
    c.result = hr;
    return hr;
  });
}

HRESULT FakeCloudMgr::DownloadFilesHX(ICloudItemList *pList,
                                      HCLOUDPROGRESSPROXY hProxy,
                                      UINT *puThreadId) {
  return StartTransfer("DownloadFilesHX", pList, hProxy, puThreadId);
}

// ---- exports

ICloudMgr *CreateInstance() {
  // Logged under instance 0 because no instance exists yet.
  return Run<ICloudMgr *>(0, "CreateOVCloudMgr", nullptr,
                          [&](Call &c) -> ICloudMgr * {
                            State &s = S();
                            // Counts calls, not successes, and doubles as the instance number. If
                            // call 2 is listed in factory_fail, the first and third calls give
                            // instances 1 and 3 and there is no 2.
                            const int n = ++s.factory_calls;
                            c.args = {{"call", n}};
                            c.Take();
                            if (s.script.factory_fail.count(n) > 0) {
                              c.result = nullptr;
                              return nullptr;
                            }
                            auto inst = std::make_unique<FakeCloudMgr>(n);
                            inst->serial = ++s.serial;
                            ICloudMgr *p = inst.get();
                            // The state owns the instance; the caller's pointer is the key that
                            // ReleaseInstance needs to find it again.
                            s.instances[p] = std::move(inst);
                            c.result = json{{"inst", n}};
                            return p;
                          });
}

// Tears an instance down in the same order as ReleaseProgressProxy, for all its proxies at once. A
// known instance is destroyed even if the script returns a failure. For a null or unknown pointer
// nothing is torn down, and the result is E_POINTER unless "hr" is scripted.
HRESULT ReleaseInstance(ICloudMgr *p) {
  const FakeCloudMgr *inst = nullptr;
  const HRESULT hr = Run<HRESULT>(0, "ReleaseOVCloudMgr", E_FAIL, [&](Call &c) {
    State &s = S();
    auto it = s.instances.find(p);
    if (it != s.instances.end()) inst = it->second.get();
    c.args = {{"inst", inst ? json(inst->number()) : json(nullptr)}};
    // Separates a stale or foreign pointer from a plain null, as both are logged with a null
    // "inst".
    if (p != nullptr && inst == nullptr) c.args["unknown"] = true;
    const json r = c.Take();
    HRESULT res = HrOf(r);
    if (inst == nullptr && !r.contains("hr")) res = E_POINTER;
    if (inst != nullptr) {
      // Marked while the body runs, ahead of the joins, so that starts still queued on these
      // proxies are skipped.
      for (auto &[h, proxy] : s.proxies) {
        if (proxy->creator == inst) proxy->released = true;
      }
    }
    c.result = res;
    return res;
  });
  if (inst != nullptr) {
    StopAndJoin(
        [inst](const Transfer &t) {
          // Two ties count: transfers this instance started, and those another instance started on
          // one of this instance's proxies. Missing the second kind would leave a transfer running
          // on a proxy erased below.
          if (t.starter == inst) return true;
          Proxy *p = FindProxyLocked(t.proxy);
          return p != nullptr && p->creator == inst;
        },
        StopMode::kRelease);
    std::lock_guard<std::mutex> lk(S().mu);
    State &s = S();
    for (auto it = s.proxies.begin(); it != s.proxies.end();) {
      // erase returns the next valid iterator; advancing the erased one would be undefined.
      it = it->second->creator == inst ? s.proxies.erase(it) : std::next(it);
    }
    // Destroys the instance, whose destructor then reports and frees its unreleased lists. It
    // comes last because the loops above compare each proxy's creator with inst, and it stays
    // under the lock because that destructor edits the shared tables.
    s.instances.erase(p);
  }
  return hr;
}

}  // namespace fakecloud
