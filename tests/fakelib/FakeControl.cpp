// The control API through which tests reset, script and read the fake.
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "tests/fakelib/FakeCloudMgr.h"
#include "tests/fakelib/FakeState.h"
#include "tests/fakelib/FakeTransfer.h"

namespace fakecloud {
namespace {

// Duplicates collapse, so [2, 2, 5] gives {2, 5}. An empty list gives an empty set, which is how a
// script clears an earlier setting.
std::set<int> IntSet(const json &v, const char *key) {
  if (!v.is_array())
    throw std::invalid_argument(std::string(key) + " must be a list");
  std::set<int> out;
  for (const auto &x : v) out.insert(ToInt32(x));
  return out;
}

// Runs the converters only for the exceptions they raise and drops the values, so a malformed
// answer is refused when the script is loaded and not in the middle of a later call.
void CheckOne(const std::string &key, const json &r) {
  // Reached only for a null inside a list of answers; Merge handles a null given for the whole
  // operation before it calls CheckResult.
  if (r.is_null()) return;
  if (!r.is_object()) {
    throw std::invalid_argument("results." + key + ": " + r.dump());
  }
  if (r.contains("hr")) ToHr(r["hr"]);
  if (r.contains("result")) ToInt32(r["result"]);
  if (r.contains("text")) TextOf(r["text"]);
  if (r.contains("throw")) ToBool(r["throw"]);
  for (const char *name : {"signal", "wait_signal"}) {
    if (r.contains(name) && !r[name].is_string()) {
      throw std::invalid_argument("results." + key + "." + name +
                                  " must be a string");
    }
  }
  if (r.contains("wait_ms")) ToInt32(r["wait_ms"]);
  if (r.contains("delay_ms")) ToInt32(r["delay_ms"]);
  if (r.contains("out") && !r["out"].is_object()) {
    throw std::invalid_argument("results." + key + ".out must be an object");
  }
  if (r.contains("page") && !r["page"].is_object()) {
    throw std::invalid_argument("results." + key + ".page must be an object");
  }
  // The parsed plan is thrown away here. The whole answer goes along as the second argument, where
  // FakeCloud_StartThread passes an empty object.
  if (r.contains("transfer") && !r["transfer"].is_null()) {
    ParseTransferPlan(r["transfer"], r);
  }
}

// An operation may have one answer or a list of them; an empty list passes.
void CheckResult(const std::string &key, const json &v) {
  if (v.is_array()) {
    for (const auto &r : v) CheckOne(key, r);
  } else {
    CheckOne(key, v);
  }
}

// Applies a script to `sc`; throws on a malformed one.
void Merge(Script &sc, const json &j) {
  // Keys that the script leaves out keep their present value. The two number sets are replaced as
  // a whole, while results, urls and error_texts are merged entry by entry.
  if (!j.is_object()) throw std::invalid_argument("script must be an object");
  for (const auto &[key, v] : j.items()) {
    if (key == "factory_fail") {
      sc.factory_fail = IntSet(v, "factory_fail");
    } else if (key == "proxy_null") {
      sc.proxy_null = IntSet(v, "proxy_null");
    } else if (key == "results") {
      if (!v.is_object())
        throw std::invalid_argument("results must be an object");
      for (const auto &[op, r] : v.items()) {
        // Done before either branch, so neither a new answer nor a later one after removal
        // inherits the usage record of the old answer.
        sc.used.erase(op);
        if (r.is_null()) {
          sc.results.erase(op);
          continue;
        }
        CheckResult(op, r);
        sc.results[op] = r;
      }
    } else if (key == "urls" || key == "error_texts") {
      if (!v.is_object())
        throw std::invalid_argument(key + " must be an object");
      json &table = key == "urls" ? sc.urls : sc.error_texts;
      for (const auto &[k, text] : v.items()) {
        // Keys are numbers: decimal, or hexadecimal with "0x".
        const std::string norm = std::to_string(ToHr(json(k)));
        // Because the key was normalised, "0x10" and "16" both address the entry "16", and a null
        // under either spelling removes it.
        if (text.is_null()) {
          table.erase(norm);
        } else {
          // Called only to reject bad text; the table keeps the JSON value itself.
          TextOf(text);
          table[norm] = text;
        }
      }
    } else if (key == "journal_sink") {
      sc.journal_sink = ToBool(v);
    } else {
      // A misspelt key fails the whole script instead of being ignored.
      throw std::invalid_argument("unknown script key " + key);
    }
  }
}

// Numbers can repeat, so the newest wins: with serials 3 and 7 both numbered 1, a lookup of 1
// returns serial 7. Returns null when none matches.
const FakeCloudMgr *FindInstanceLocked(int number) {
  const FakeCloudMgr *best = nullptr;
  for (auto &[p, inst] : S().instances) {
    if (inst->number() == number && (!best || inst->serial > best->serial)) {
      best = inst.get();
    }
  }
  return best;
}

// Returns the address of the Proxy object, not its handle, or null if the instance has no
// unreleased proxy.
const void *NewestProxyLocked(const FakeCloudMgr *inst) {
  const Proxy *best = nullptr;
  for (auto &[h, p] : S().proxies) {
    if (p->creator == inst && !p->released &&
        (!best || p->serial > best->serial)) {
      best = p.get();
    }
  }
  return best;
}

// Invalid UTF-8 is replaced by a substitute character; with the library's default handler dump
// would throw and the caller would lose the whole text.
std::string Dump(const json &j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace
}  // namespace fakecloud

using namespace fakecloud;

FAKECLOUD_EXPORT void FakeCloud_Reset(void) {
  try {
    // Must come first and without the lock: a transfer thread that needs S().mu could never finish
    // while we held it and joined. With the threads gone, none can write to the journal after it
    // is cleared.
    StopAndJoin([](const Transfer &) { return true; }, StopMode::kSilent);
    std::lock_guard<std::mutex> lk(S().mu);
    State &s = S();
    s.journal.clear();
    s.seq = 0;
    // Counters and script start afresh, but instances, objects and proxies that still exist are
    // left alone.
    s.script = Script{};
    s.factory_calls = 0;
    s.next_thread_id = kFirstThreadId;
    s.next_object_id = 0;
    s.next_proxy_id = 0;
    s.signals.clear();
    s.abandoned = 0;
    s.abandoned_objects.clear();
  } catch (...) {
  }
}

FAKECLOUD_EXPORT int FakeCloud_Script(const char *text) {
  if (text == nullptr) return -1;
  try {
    const json j = json::parse(text);
    std::lock_guard<std::mutex> lk(S().mu);
    // Merge works on a copy, so a script that throws halfway changes nothing: with
    // {"factory_fail": [1], "zzz": 0} the unknown key also discards the factory_fail setting.
    Script next = S().script;
    Merge(next, j);
    S().script = std::move(next);
    return 0;
  } catch (...) {
    return -1;
  }
}

FAKECLOUD_EXPORT const char *FakeCloud_Journal(void) {
  // FakeCloud_State uses the same per-thread string type, so copy the returned text before calling
  // either function again on this thread.
  std::string &text = PerThread<std::string>();
  try {
    std::lock_guard<std::mutex> lk(S().mu);
    text = Dump(json(S().journal));
  } catch (...) {
    text = "[]";
  }
  return text.c_str();
}

// Starts a transfer without a manager call, on the newest live proxy of the instance. Returns the
// thread id, or 0 on failure.
FAKECLOUD_EXPORT unsigned FakeCloud_StartThread(int inst,
                                                const char *events_json) {
  std::shared_ptr<Transfer> t;
  int wait_for = -1, wait_delay = 0;
  try {
    const json plan_json = json::parse(events_json ? events_json : "null");
    const TransferPlan plan = ParseTransferPlan(plan_json, json::object());
    const Caller who = WhoCalls();
    std::lock_guard<std::mutex> lk(S().mu);
    State &s = S();
    const FakeCloudMgr *mgr = FindInstanceLocked(inst);
    const void *proxy = mgr ? NewestProxyLocked(mgr) : nullptr;
    // The failure is journaled with its reason, since the 0 returned to the caller can't tell a
    // missing instance from a missing proxy.
    if (proxy == nullptr) {
      RecordLocked(who, inst, "FakeCloud_StartThread",
                   {{"events", plan.events}},
                   json{{"error", mgr ? "instance has no live proxy"
                                      : "no such instance"}});
      return 0;
    }
    UINT tid = 0;
    // An id given in the plan is used as it is and does not advance the counter.
    if (plan_json.is_object() && plan_json.contains("thread_id")) {
      tid = ToUint32(plan_json["thread_id"]);
    } else {
      tid = s.next_thread_id++;
      // Zero means failure to the caller, so if the counter wraps and hands out 0, the next value,
      // 1, is taken.
      if (tid == 0) tid = s.next_thread_id++;
    }
    t = StartTransferLocked(who, inst, mgr, proxy, tid, plan,
                            "FakeCloud_StartThread");
    wait_for = plan.return_after_event;
    wait_delay = plan.return_delay_ms;
  } catch (...) {
    return 0;
  }
  // The lock has been released by now. An exception while joining old threads is swallowed,
  // because the new transfer already runs and its id must still be returned.
  try {
    JoinFinished();
  } catch (...) {
  }
  if (!t) return 0;
  // A negative index means return at once. The wait is outside the lock so that the transfer can
  // make progress.
  if (wait_for >= 0) WaitEntered(t, wait_for, wait_delay);
  return t->thread_id;
}

FAKECLOUD_EXPORT int FakeCloud_WaitIdle(int timeout_ms) {
  try {
    return WaitIdle(timeout_ms) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

FAKECLOUD_EXPORT void FakeCloud_Signal(const char *name) {
  if (name == nullptr) return;
  try {
    std::lock_guard<std::mutex> lk(S().mu);
    // Signals stay set until FakeCloud_Reset, so a signal raised before anyone waits is not lost.
    // All waiters are woken because they share one condition variable but wait for different
    // names.
    S().signals.insert(name);
    S().cv.notify_all();
  } catch (...) {
  }
}

// A negative timeout waits without limit and 0 just tests the signal. Waiting does not consume it,
// so several waiters can pass on one signal.
FAKECLOUD_EXPORT int FakeCloud_WaitSignal(const char *name, int timeout_ms) {
  if (name == nullptr) return -1;
  try {
    const std::string n = name;
    std::unique_lock<std::mutex> lk(S().mu);
    auto seen = [&] { return S().signals.count(n) > 0; };
    if (timeout_ms < 0) {
      S().cv.wait(lk, seen);
      return 0;
    }
    return S().cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), seen)
               ? 0
               : -1;
  } catch (...) {
    return -1;
  }
}

FAKECLOUD_EXPORT const char *FakeCloud_State(void) {
  std::string &text = PerThread<std::string>();
  try {
    std::lock_guard<std::mutex> lk(S().mu);
    State &s = S();
    std::vector<const FakeCloudMgr *> order;
    for (auto &[p, inst] : s.instances) order.push_back(inst.get());
    // The map is ordered by its keys, not by age; sorting by serial lists instances in creation
    // order.
    std::sort(order.begin(), order.end(),
              [](auto *x, auto *y) { return x->serial < y->serial; });
    json instances = json::array();
    for (const FakeCloudMgr *inst : order) {
      std::size_t count = 0;
      for (auto &[a, o] : s.objects) {
        // Compares owners by address, not by number, so instances sharing a number are counted
        // apart. A list held by another object still counts, as TakeOver leaves owner unchanged.
        if (o->owner == inst) ++count;
      }
      instances.push_back({{"inst", inst->number()}, {"objects", count}});
    }
    json proxies = json::array();
    for (auto &[h, p] : s.proxies) {
      proxies.push_back({{"proxy", p->id}, {"inst", p->inst}});
    }
    json transfers = json::array();
    for (auto &t : s.transfers) {
      transfers.push_back(
          {{"thread_id", t->thread_id}, {"inst", t->inst}, {"done", t->done}});
    }
    text = Dump({{"instances", instances},
                 {"proxies", proxies},
                 {"transfers", transfers},
                 {"factory_calls", s.factory_calls},
                 {"abandoned", s.abandoned},
                 {"abandoned_objects", s.abandoned_objects}});
  } catch (...) {
    text = "{}";
  }
  return text.c_str();
}
