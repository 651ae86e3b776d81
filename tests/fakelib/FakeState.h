// The fake cloud library's process-wide state: journal, script, registries of
// instances, list objects, proxies and transfer threads. Everything is
// guarded by one mutex, which is never held while the fake calls a sink.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cloudlib/CloudResults.h"
#include "cloudlib/ICloudMgr.h"
#include "tests/fakelib/FakeText.h"
#include "tests/fakelib/FakeThread.h"

#define FAKECLOUD_EXPORT extern "C" __attribute__((visibility("default")))

namespace fakecloud {

class FakeCloudMgr;
class ObjectBase;
struct Transfer;

constexpr UINT kFirstThreadId = 1001;
constexpr int kDefaultHoldWaitMs = 10000;

// Who makes the current call, found without taking the state lock.
struct Caller {
  json gil;            // true / false, or null outside an interpreter
  long tid = 0;        // native thread id
  const char *thread;  // "fake", "python" or "other"
};
Caller WhoCalls();

// Marks the calling thread as one of the fake's transfer threads.
void MarkFakeThread();

// A T of the calling thread, made on first use and freed when the thread
// ends. Per-thread state of the fake goes through a thread-specific key, not
// thread_local: the fake is loaded at run time, so a thread_local of it
// would live in a block that the C library frees after the thread has ended
// from whichever thread next reuses or trims the cached thread stacks (the
// interpreter's threads are detached), in an order that a race detector
// cannot see.
template <class T>
T &PerThread() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    if (pthread_key_create(
            &made, [](void *value) { delete static_cast<T *>(value); }) != 0) {
      std::abort();
    }
    return made;
  }();
  auto *value = static_cast<T *>(pthread_getspecific(key));
  if (value == nullptr) {
    value = new T();
    if (pthread_setspecific(key, value) != 0) std::abort();
  }
  return *value;
}

struct Proxy {
  std::uint64_t id = 0;
  std::uint64_t serial = 0;
  int inst = 0;                           // number of the creating instance
  const FakeCloudMgr *creator = nullptr;  // null once that instance is gone
  UploadProgress *sink = nullptr;
  bool released = false;  // being released: starts no further transfer
};

struct Script {
  std::set<int> factory_fail;
  std::set<int> proxy_null;
  json results = json::object();
  std::map<std::string, std::size_t> used;  // calls served per results key
  json urls = json::object();               // link type -> text
  json error_texts = json::object();        // HRESULT -> text
  bool journal_sink = true;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;  // any change a waiter may look for
  std::vector<json> journal;
  std::uint64_t seq = 0;
  Script script;
  int factory_calls = 0;
  UINT next_thread_id = kFirstThreadId;
  std::uint64_t next_object_id = 0;
  std::uint64_t next_proxy_id = 0;
  std::uint64_t serial =
      0;  // creation order of instances and proxies; never reset
  std::map<const ICloudMgr *, std::unique_ptr<FakeCloudMgr>> instances;
  std::map<const void *, ObjectBase *> objects;  // by interface address
  std::map<const void *, std::unique_ptr<Proxy>> proxies;
  std::vector<std::shared_ptr<Transfer>> transfers;
  // Threads of finished transfers, waiting to be joined outside the lock. No
  // thread of the fake is ever detached.
  std::vector<FakeThread> finished;
  std::set<std::string> signals;
  // Objects that were still live (never released, nor freed with a holder)
  // when their instance was released, since the last reset: their number,
  // and the first of them by instance, id and kind.
  std::uint64_t abandoned = 0;
  std::vector<json> abandoned_objects;
};

// The one state object; it is never destroyed, so that transfer threads still
// running at process exit find it intact.
State &S();

// Appends one journal entry. The caller holds S().mu. `extra` is an object
// whose members are added to the entry (result, out, error, ...).
void RecordLocked(const Caller &who, int inst, const std::string &op, json args,
                  json extra = json::object());

// Script values as the C types the library hands out. Integers outside the
// target range, and values of the wrong JSON type, throw.
HRESULT ToHr(const json &v);  // also "0x..." strings and unsigned 32-bit
std::int32_t ToInt32(const json &v);
UINT ToUint32(const json &v);
std::int64_t ToInt64(const json &v);
bool ToBool(const json &v);
double ToDouble(const json &v);

// Proxy handle as recorded: null, its id, or "unknown".
json ProxyJsonLocked(const void *handle);
Proxy *FindProxyLocked(const void *handle);

// One recorded call: takes the lock on construction, appends the journal
// entry when finished.
class Call {
 public:
  Call(int inst, std::string op);
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;
  ~Call();

  // The script's result for this call: "Op@inst" before "Op"; a list yields
  // one element per call, its last element repeating. {} when none. A result
  // with "signal", "wait_signal" or "delay_ms" holds the call before it
  // returns (see HoldBeforeReturn).
  json Take();
  const Caller &who() const { return who_; }

  int inst;
  std::string op;
  json args = json::object();
  json out = json::object();    // out-values written
  json result;                  // returned value
  json extra = json::object();  // further members of the entry
  std::string error;
  std::unique_lock<std::mutex> lock;
  // Run after the entry is recorded, with the lock released.
  std::vector<std::function<void()>> after;

 private:
  // After its entry is recorded and with the lock released, the call sets
  // the signal r["signal"], waits for r["wait_signal"] (at most r["wait_ms"],
  // default 10 s) and sleeps r["delay_ms"], then returns: a library call
  // that takes its time, for tests of what happens meanwhile.
  void HoldBeforeReturn(const json &r);

  Caller who_;
};

// Runs body(call) as one recorded call and returns its value; an exception
// inside is recorded as "error" and gives `fallback`. Nothing escapes.
template <class R, class F>
R Run(int inst, const char *op, R fallback, F &&body) {
  std::vector<std::function<void()>> after;
  R ret = fallback;
  try {
    Call call(inst, op);
    try {
      ret = body(call);
    } catch (const std::exception &e) {
      call.error = e.what();
      ret = fallback;
    }
    after.swap(call.after);
  } catch (...) {
    return fallback;
  }
  for (auto &f : after) {
    try {
      f();
    } catch (...) {
    }
  }
  return ret;
}

// Writes the named out-value of a script result through p (when both are
// present) and records it in call.out.
void OutInt(Call &c, const json &r, const char *key, int *p);
void OutUint(Call &c, const json &r, const char *key, UINT *p);
void OutBool(Call &c, const json &r, const char *key, bool *p);
void OutInt64(Call &c, const json &r, const char *key, __int64 *p);
void OutDouble(Call &c, const json &r, const char *key, double *p);

// Value of an in/out pointer at entry: null for a null pointer.
template <class T>
json In(const T *p) {
  if (p == nullptr) return nullptr;
  return *p;
}

HRESULT HrOf(const json &r);  // r["hr"], default S_OK

}  // namespace fakecloud
