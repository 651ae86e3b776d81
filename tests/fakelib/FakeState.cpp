/*
 * Keeps the fake's shared state and turns a library call into a journal entry whose outcome comes
 * from a script. A Call notes who is calling, then locks the state until it is destroyed. In
 * between, the body asks Take for the scripted result and hands it to HrOf and the Out functions,
 * which convert the JSON and note what they wrote. The destructor appends the entry, and holds
 * queued in `after` are left for Run to execute once the lock is free.
 */
#include "tests/fakelib/FakeState.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

#include "tests/fakelib/FakeCloudMgr.h"
#include "tests/fakelib/FakeLists.h"
#include "tests/fakelib/FakeTransfer.h"

namespace fakecloud {
namespace {

// Set (non-null) on the fake's own transfer threads.
pthread_key_t FakeThreadKey() {
  // The key has no destructor because its value is the address of a static marker, which nobody
  // frees.
  static const pthread_key_t key = [] {
    pthread_key_t made;
    if (pthread_key_create(&made, nullptr) != 0) std::abort();
    return made;
  }();
  return key;
}

// Storage for an object that is constructed on first use and never
// destroyed (threads of the fake may outlive static destruction).
template <class T>
class Immortal {
 public:
  Immortal() { ::new (static_cast<void *>(storage_)) T(); }
  T &get() { return *std::launder(reinterpret_cast<T *>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

using GilCheckFn = int (*)();
using ThisThreadStateFn = void *(*)();

// Looks up an interpreter function at run time, so the fake also loads without one. A miss is not
// cached, so an interpreter loaded later is still found; threads racing here at worst repeat the
// lookup.
template <class Fn>
Fn Resolve(std::atomic<Fn> &cache, const char *name) {
  Fn fn = cache.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
    if (fn != nullptr) cache.store(fn, std::memory_order_release);
  }
  return fn;
}

std::atomic<GilCheckFn> g_gil_check{nullptr};
std::atomic<ThisThreadStateFn> g_this_thread_state{nullptr};

}  // namespace

State &S() {
  static Immortal<State> state;
  return state.get();
}

void MarkFakeThread() {
  static int marker;
  pthread_setspecific(FakeThreadKey(), &marker);
}

Caller WhoCalls() {
  Caller who;
  who.tid = static_cast<long>(gettid());
  GilCheckFn check = Resolve(g_gil_check, "PyGILState_Check");
  if (check == nullptr) {
    who.gil = nullptr;
  } else {
    who.gil = check() != 0;
  }
  // The mark is tested first because a transfer thread that runs interpreter code may have a
  // Python thread state too.
  if (pthread_getspecific(FakeThreadKey()) != nullptr) {
    who.thread = "fake";
  } else {
    ThisThreadStateFn ts =
        Resolve(g_this_thread_state, "PyGILState_GetThisThreadState");
    who.thread = (ts != nullptr && ts() != nullptr) ? "python" : "other";
  }
  return who;
}

void RecordLocked(const Caller &who, int inst, const std::string &op, json args,
                  json extra) {
  State &s = S();
  json e = json::object();
  e["seq"] = ++s.seq;
  e["inst"] = inst;
  e["op"] = op;
  e["args"] = std::move(args);
  e["gil"] = who.gil;
  e["tid"] = who.tid;
  e["thread"] = who.thread;
  // Merged last, so a member of `extra` replaces a standard one of the same name.
  for (auto &[k, v] : extra.items()) e[k] = v;
  s.journal.push_back(std::move(e));
}

// Accepts the signed and the unsigned spelling of a 32-bit code. The string "0x80004005" parses
// with base 0 to 2147500037, which the final casts wrap to -2147467259. Trailing characters after
// the number are refused.
HRESULT ToHr(const json &v) {
  if (v.is_string()) {
    const std::string t = v.get<std::string>();
    std::size_t used = 0;
    long long n = std::stoll(t, &used, 0);
    if (used != t.size()) throw std::invalid_argument("bad HRESULT " + t);
    return ToHr(json(n));
  }
  if (!v.is_number_integer()) {
    throw std::invalid_argument("expected an HRESULT, got " + v.dump());
  }
  long long n = v.get<long long>();
  if (n < std::numeric_limits<std::int32_t>::min() ||
      n > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
    throw std::out_of_range("HRESULT out of range: " + v.dump());
  }
  return static_cast<HRESULT>(static_cast<std::uint32_t>(n));
}

std::int32_t ToInt32(const json &v) { return ToHr(v); }

// Shares ToHr's range, so -1 gives 4294967295.
UINT ToUint32(const json &v) { return static_cast<UINT>(ToHr(v)); }

std::int64_t ToInt64(const json &v) {
  if (!v.is_number_integer()) {
    throw std::invalid_argument("expected an integer, got " + v.dump());
  }
  // The check comes before the signed read, which would turn a larger unsigned value negative.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(
                                   std::numeric_limits<std::int64_t>::max())) {
    throw std::out_of_range("64-bit value out of range: " + v.dump());
  }
  return v.get<std::int64_t>();
}

bool ToBool(const json &v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  throw std::invalid_argument("expected a bool, got " + v.dump());
}

double ToDouble(const json &v) {
  if (!v.is_number()) {
    throw std::invalid_argument("expected a number, got " + v.dump());
  }
  return v.get<double>();
}

Proxy *FindProxyLocked(const void *handle) {
  auto &proxies = S().proxies;
  auto it = proxies.find(handle);
  return it == proxies.end() ? nullptr : it->second.get();
}

json ProxyJsonLocked(const void *handle) {
  if (handle == nullptr) return nullptr;
  Proxy *p = FindProxyLocked(handle);
  if (p == nullptr) return "unknown";
  return p->id;
}

// who_ is filled in the initializer list and the lock taken in the body, so the interpreter is
// queried before the mutex is held.
Call::Call(int inst_, std::string op_)
    : inst(inst_), op(std::move(op_)), who_(WhoCalls()) {
  lock = std::unique_lock<std::mutex>(S().mu);
}

// The lock member outlives this body, so the entry is appended under it. Exceptions stop here
// because one leaving a destructor would terminate the process.
Call::~Call() {
  try {
    json extra = std::move(this->extra);
    extra["result"] = result;
    if (!out.empty()) extra["out"] = out;
    if (!error.empty()) extra["error"] = error;
    RecordLocked(who_, inst, op, std::move(args), std::move(extra));
  } catch (...) {
  }
}

// The count is kept per key, so instances that fall back to the plain "Op" key advance one shared
// list. With three elements, successive calls get indexes 0, 1, 2, 2. A null element yields {} for
// its turn but still uses it up.
json Call::Take() {
  Script &sc = S().script;
  std::string key = op + "@" + std::to_string(inst);
  if (!sc.results.contains(key)) key = op;
  if (!sc.results.contains(key)) return json::object();
  const json &r = sc.results[key];
  std::size_t n = sc.used[key]++;
  json pick = r;
  if (r.is_array()) {
    if (r.empty()) return json::object();
    pick = r[std::min(n, r.size() - 1)];
  }
  if (pick.is_null()) return json::object();
  if (!pick.is_object()) {
    throw std::invalid_argument("script result for " + key +
                                " is not an object");
  }
  HoldBeforeReturn(pick);
  return pick;
}

// The members are read now, under the lock, so a wrong type throws inside the call and is recorded
// as its error. "wait_ms" alone causes no hold.
void Call::HoldBeforeReturn(const json &r) {
  if (!r.contains("signal") && !r.contains("wait_signal") &&
      !r.contains("delay_ms")) {
    return;
  }
  const std::string signal =
      r.contains("signal") ? r["signal"].get<std::string>() : "";
  const std::string wait =
      r.contains("wait_signal") ? r["wait_signal"].get<std::string>() : "";
  const int waitMs =
      r.contains("wait_ms") ? ToInt32(r["wait_ms"]) : kDefaultHoldWaitMs;
  const int delayMs = r.contains("delay_ms") ? ToInt32(r["delay_ms"]) : 0;
  // Captures copies, since the Call and the script result are gone when this runs. The signal is
  // set before the wait, so two calls can wait for each other's signal, and it stays in the set,
  // so a later waiter returns at once. A timeout is not reported.
  after.push_back([signal, wait, waitMs, delayMs] {
    State &s = S();
    std::unique_lock<std::mutex> lk(s.mu);
    if (!signal.empty()) {
      s.signals.insert(signal);
      s.cv.notify_all();
    }
    if (!wait.empty()) {
      s.cv.wait_for(lk, std::chrono::milliseconds(waitMs),
                    [&] { return s.signals.count(wait) > 0; });
    }
    // Other calls must be able to proceed during the sleep.
    lk.unlock();
    if (delayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
  });
}

namespace {

// The pointer refers into `r` and is valid only as long as that is. An explicit null counts as
// absent.
const json *OutValue(const json &r, const char *key) {
  auto o = r.find("out");
  if (o == r.end() || !o->is_object()) return nullptr;
  auto v = o->find(key);
  if (v == o->end() || v->is_null()) return nullptr;
  return &*v;
}

}  // namespace

// The value is converted before anything is stored, so a throw leaves both *p and the record
// untouched. The other Out functions follow the same pattern.
void OutInt(Call &c, const json &r, const char *key, int *p) {
  const json *v = OutValue(r, key);
  if (v == nullptr || p == nullptr) return;
  *p = ToInt32(*v);
  c.out[key] = *p;
}

void OutUint(Call &c, const json &r, const char *key, UINT *p) {
  const json *v = OutValue(r, key);
  if (v == nullptr || p == nullptr) return;
  *p = ToUint32(*v);
  c.out[key] = *p;
}

void OutBool(Call &c, const json &r, const char *key, bool *p) {
  const json *v = OutValue(r, key);
  if (v == nullptr || p == nullptr) return;
  *p = ToBool(*v);
  c.out[key] = *p;
}

void OutInt64(Call &c, const json &r, const char *key, __int64 *p) {
  const json *v = OutValue(r, key);
  if (v == nullptr || p == nullptr) return;
  *p = ToInt64(*v);
  c.out[key] = *p;
}

void OutDouble(Call &c, const json &r, const char *key, double *p) {
  const json *v = OutValue(r, key);
  if (v == nullptr || p == nullptr) return;
  *p = ToDouble(*v);
  c.out[key] = *p;
}

HRESULT HrOf(const json &r) {
  auto it = r.find("hr");
  if (it == r.end() || it->is_null()) return S_OK;
  return ToHr(*it);
}

}  // namespace fakecloud
