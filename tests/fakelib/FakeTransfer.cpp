/*
 * Turns scripted event lists into calls of a sink, each list on a thread of its own. A plan is
 * parsed and checked first, then started under the state lock; from then on one mutex and one
 * condition variable in the shared state carry stop requests, progress, signals and the end of a
 * transfer between its thread and the callers. Sink calls are made with that mutex free, since a
 * sink may call back into code that takes it. A finished transfer stays registered until a later
 * start, wait or stop collects it, and its thread is joined once the lock is let go.
 */
#include "tests/fakelib/FakeTransfer.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/fakelib/FakeCloudMgr.h"

namespace fakecloud {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A sink call that never returns would hang the waiting release forever;
// after this long the process is stopped with a message instead.
constexpr auto kStopGuard = std::chrono::seconds(30);
// Longest wait of WaitEntered; when it passes, the wait ends without an error.
constexpr auto kEnteredLimit = std::chrono::seconds(10);
// Used by "wait_signal" when its timeout argument is left out or null.
constexpr int kDefaultSignalWaitMs = 10000;
// Gap between two CheckCancel polls. It is spent in Pause, so a stop request ends it early.
constexpr int kCancelPollMs = 1;
// How long the exit handler waits for stopped transfers to end.
constexpr auto kExitGrace = std::chrono::seconds(2);

// The text journaled as "stopped" in transfer.end. Null for kNone becomes a JSON null there, and
// kSilent appears as "reset".
const char *ModeName(StopMode m) {
  switch (m) {
    case StopMode::kNone:
      return nullptr;
    case StopMode::kRelease:
      return "release";
    case StopMode::kSilent:
      return "reset";
    case StopMode::kCancel:
      return "cancel";
  }
  return nullptr;
}

// Element 0 of an event is its name, so arguments count from 1. ["file_begin"] asked for argument
// 1 throws; during a run, Runner::Run catches that and journals the text as "error". The reference
// points into `ev` and lives no longer than it.
const json &Arg(const json &ev, std::size_t i) {
  if (i >= ev.size()) {
    throw std::invalid_argument("event " + ev.dump() + " lacks argument " +
                                std::to_string(i));
  }
  return ev[i];
}

// A null counts as left out, so an optional argument can be passed over in place.
bool HasArg(const json &ev, std::size_t i) {
  return i < ev.size() && !ev[i].is_null();
}

// Plays one transfer on its thread. It shares ownership of the Transfer, which therefore outlives
// its removal from the registry; the sink is a plain pointer that stays usable only while the stop
// rules below are kept.
class Runner {
 public:
  // `t` has been moved from by the time sink_ is set, so sink_ reads t_, which is declared, and so
  // initialised, first.
  explicit Runner(std::shared_ptr<Transfer> t)
      : t_(std::move(t)), sink_(t_->sink) {}

  // Runs the events, decides whether a stop still owes the sink a completion, then journals the
  // end and sets `done`. An exception from an event skips the completion as well and is reported
  // in transfer.end.
  void Run() {
    std::string failure;
    try {
      // A stop during the start delay makes Pause answer false: no event runs, but the completion
      // below is still considered.
      if (t_->start_delay_ms <= 0 || Pause(t_->start_delay_ms)) {
        RunList(t_->events, true);
      }
      StopMode mode;
      bool completed;
      {
        // Both values are copied under the lock so that Complete can call the sink without it.
        std::lock_guard<std::mutex> lk(S().mu);
        mode = t_->stop;
        completed = t_->completed;
      }
      // A cancel completes unless a completion with thread id was already delivered; a release
      // does so only with "on_release": "complete". A reset, or a list that simply ran out, adds
      // no call. If wait_cancel has just completed the transfer, `completed` keeps a cancel
      // arriving then from completing it twice.
      const bool finish =
          !completed &&
          (mode == StopMode::kCancel ||
           (mode == StopMode::kRelease && t_->complete_on_release));
      if (finish) Complete(cloudresult::kCancelled, t_->thread_id);
    } catch (const std::exception &e) {
      failure = e.what();
    }
    const Caller who = WhoCalls();
    std::lock_guard<std::mutex> lk(S().mu);
    // A failure to journal is swallowed, because `done` must be set whatever happens: StopAndJoin
    // would otherwise wait until its guard aborts the process.
    try {
      json extra = json::object();
      if (!failure.empty()) extra["error"] = failure;
      const char *mode = ModeName(t_->stop);
      RecordLocked(who, t_->inst, "transfer.end",
                   {{"thread_id", t_->thread_id},
                    {"stopped", mode ? json(mode) : json(nullptr)}},
                   extra);
    } catch (...) {
    }
    // Set under the lock and after the last sink call, so a waiter that sees it may let the sink
    // go. The thread itself may still be returning; the join covers that.
    t_->done = true;
    S().cv.notify_all();
  }

 private:
  bool Stopped() {
    std::lock_guard<std::mutex> lk(S().mu);
    return t_->stop != StopMode::kNone;
  }

  // Sleeps up to ms; false when the transfer was stopped meanwhile.
  bool Pause(int ms) {
    // wait_for gives the predicate's last value, true meaning stopped, hence the negation. A
    // negative time counts as 0, which only tests for a stop. ["sleep", 1] with no stop times out,
    // so Pause answers true and the list goes on.
    std::unique_lock<std::mutex> lk(S().mu);
    return !S().cv.wait_for(lk, milliseconds(std::max(ms, 0)),
                            [&] { return t_->stop != StopMode::kNone; });
  }

  // Records a sink call when the transfer journals them; the entry's
  // arguments (and extra fields) are built only then, by `args()` and
  // `extra()`, so a transfer with its journal off builds nothing per call.
  template <typename Args, typename Extra>
  void Record(const char *op, Args &&args, Extra &&extra) {
    // The flag is copied from the script when the transfer starts, so a later script does not
    // change a running one. Callers record after the sink call has returned; a sink call that
    // throws thus leaves no entry.
    if (!t_->journal_sink) return;
    const Caller who = WhoCalls();
    json entry = args();
    entry["transfer"] = t_->thread_id;
    json more = extra();
    std::lock_guard<std::mutex> lk(S().mu);
    RecordLocked(who, t_->inst, op, std::move(entry), std::move(more));
  }

  template <typename Args>
  void Record(const char *op, Args &&args) {
    Record(op, std::forward<Args>(args), [] { return json::object(); });
  }

  template <typename Args>
  void RecordAnswer(const char *op, bool answer, Args &&args) {
    // The answer goes in as an extra field, beside the entry's arguments and not among them.
    Record(op, std::forward<Args>(args), [answer] {
      return json{{"answer", answer}};
    });
  }

  // Delivers a completion with thread id, unless a release made from inside
  // one of this transfer's own sink calls may have freed the sink.
  void Complete(HRESULT hr, UINT tid) {
    {
      // Checked under the lock before the sink is touched: after a release from inside, even
      // reading the sink's vtable could reach freed memory.
      std::lock_guard<std::mutex> lk(S().mu);
      if (t_->stopped_from_inside) return;
    }
    sink_->OnBackgroundUploadComplete(hr, tid);
    {
      // The sink may have released its own proxy during the call, so from here on only the
      // Transfer is used, which this Runner keeps alive.
      std::lock_guard<std::mutex> lk(S().mu);
      t_->completed = true;
    }
    Record("sink.OnBackgroundUploadComplete", [&] {
      return json{{"hr", hr}, {"thread_id", tid}};
    });
  }

  // ["check_cancel"] reports the transfer's own id, ["check_cancel", 7] reports 7.
  UINT TidArg(const json &ev, std::size_t i) {
    return HasArg(ev, i) ? ToUint32(ev[i]) : t_->thread_id;
  }

  // Runs events in order; false when the transfer is to end.
  bool RunList(const json &events, bool top) {
    // Also called for the inner list of "repeat", with `top` false, so that nested positions do
    // not overwrite the index WaitEntered looks at.
    if (!events.is_array()) {
      throw std::invalid_argument("events must be a list: " + events.dump());
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      {
        // The stop test comes before each event, so a stop lets the current sink call finish and
        // prevents the next. `entered` is set before the event runs: a value of 2 means that
        // events 0 and 1 have returned.
        std::lock_guard<std::mutex> lk(S().mu);
        if (t_->stop != StopMode::kNone) return false;
        if (top) {
          t_->entered = static_cast<int>(i);
          S().cv.notify_all();
        }
      }
      if (!Exec(events[i])) return false;
    }
    return true;
  }

  // Runs one event. Arguments are converted before the sink is called, so a bad value throws
  // without a half-made call. False comes from the waits, pauses and nested lists when the
  // transfer is to end.
  bool Exec(const json &ev) {
    if (!ev.is_array() || ev.empty() || !ev[0].is_string()) {
      throw std::invalid_argument("bad event " + ev.dump());
    }
    const std::string name = ev[0].get<std::string>();
    // The pointer from `cstr` belongs to the optional text it was given, which is why each branch
    // keeps the text in a local until after the sink call and its record.
    auto text = [&](std::size_t i) { return TextOf(Arg(ev, i)); };
    auto cstr = [](const OptText &s) { return s ? s->c_str() : nullptr; };

    if (name == "begin") {
      sink_->OnBackgroundUploadBegin();
      Record("sink.OnBackgroundUploadBegin", [] { return json::object(); });
    } else if (name == "file_begin") {
      const OptText p = text(1);
      sink_->OnFileBegin(cstr(p));
      Record("sink.OnFileBegin", [&] { return json{{"path", TextJson(p)}}; });
    } else if (name == "progress64") {
      const OptText p = text(1);
      // The __int64 sizes select the 64-bit overload of OnFileProgress; "progress32" passes only
      // DWORDs and so reaches the other one.
      const __int64 fs = ToInt64(Arg(ev, 2)), ft = ToInt64(Arg(ev, 3));
      const DWORD fsec = ToUint32(Arg(ev, 4));
      const __int64 os = ToInt64(Arg(ev, 5)), ot = ToInt64(Arg(ev, 6));
      const DWORD osec = ToUint32(Arg(ev, 7)), bps = ToUint32(Arg(ev, 8));
      sink_->OnFileProgress(cstr(p), fs, ft, fsec, os, ot, osec, bps);
      Record("sink.OnFileProgress64", [&] {
        return json{{"path", TextJson(p)}, {"file_sent", fs},
                    {"file_total", ft},    {"file_seconds", fsec},
                    {"sent", os},          {"total", ot},
                    {"seconds", osec},     {"rate", bps}};
      });
    } else if (name == "progress32") {
      const OptText p = text(1);
      DWORD v[7];
      // The path is argument 1, so v[0] is argument 2 and v[6] is argument 8.
      for (std::size_t i = 0; i < 7; ++i) v[i] = ToUint32(Arg(ev, i + 2));
      sink_->OnFileProgress(cstr(p), v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
      Record("sink.OnFileProgress32", [&] {
        return json{{"path", TextJson(p)}, {"file_sent", v[0]},
                    {"file_total", v[1]},  {"file_seconds", v[2]},
                    {"sent", v[3]},        {"total", v[4]},
                    {"seconds", v[5]},     {"rate", v[6]}};
      });
    } else if (name == "file_complete") {
      const OptText p = text(1);
      const HRESULT hr = ToHr(Arg(ev, 2));
      sink_->OnFileComplete(cstr(p), hr);
      Record("sink.OnFileComplete", [&] {
        return json{{"path", TextJson(p)}, {"hr", hr}};
      });
    } else if (name == "check_cancel") {
      const UINT tid = TidArg(ev, 1);
      const bool answer = sink_->CheckCancel(tid);
      RecordAnswer("sink.CheckCancel", answer, [&] {
        return json{{"thread_id", tid}};
      });
    } else if (name == "check_cancel0") {
      const bool answer = sink_->CheckCancel();
      RecordAnswer("sink.CheckCancel0", answer, [] { return json::object(); });
    } else if (name == "wait_cancel") {
      return WaitCancel(ToInt32(Arg(ev, 1)));
    } else if (name == "check_retry") {
      const OptText p = text(1);
      const UINT tid = TidArg(ev, 2);
      const bool answer = sink_->CheckRetry(tid, cstr(p));
      RecordAnswer("sink.CheckRetry", answer, [&] {
        return json{{"thread_id", tid}, {"path", TextJson(p)}};
      });
    } else if (name == "complete") {
      Complete(ToHr(Arg(ev, 1)), TidArg(ev, 2));
    } else if (name == "complete1") {
      // Calls the overload without a thread id directly and leaves `completed` unset, so a later
      // cancel still delivers the completion with thread id.
      const HRESULT hr = ToHr(Arg(ev, 1));
      sink_->OnBackgroundUploadComplete(hr);
      Record("sink.OnBackgroundUploadComplete1", [&] {
        return json{{"hr", hr}};
      });
    } else if (name == "resolving_name" || name == "name_resolved" ||
               name == "connecting" || name == "connected") {
      // Four events with one text argument differ only in the sink method and the journal name, so
      // they share the conversion and the record.
      const OptText s = text(1);
      const char *op = nullptr;
      if (name == "resolving_name") {
        sink_->OnResolvingName(cstr(s));
        op = "sink.OnResolvingName";
      } else if (name == "name_resolved") {
        sink_->OnNameResolved(cstr(s));
        op = "sink.OnNameResolved";
      } else if (name == "connecting") {
        sink_->OnConnectingToServer(cstr(s));
        op = "sink.OnConnectingToServer";
      } else {
        sink_->OnConnectedToServer(cstr(s));
        op = "sink.OnConnectedToServer";
      }
      Record(op, [&] { return json{{"text", TextJson(s)}}; });
    } else if (name == "sending_request") {
      sink_->OnSendingRequest();
      Record("sink.OnSendingRequest", [] { return json::object(); });
    } else if (name == "request_sent") {
      const DWORD n = ToUint32(Arg(ev, 1));
      sink_->OnRequestSent(n);
      Record("sink.OnRequestSent", [&] { return json{{"bytes", n}}; });
    } else if (name == "receiving_response") {
      sink_->OnReceivingResponse();
      Record("sink.OnReceivingResponse", [] { return json::object(); });
    } else if (name == "response_received") {
      const DWORD n = ToUint32(Arg(ev, 1));
      sink_->OnResponseReceived(n);
      Record("sink.OnResponseReceived", [&] { return json{{"bytes", n}}; });
    } else if (name == "closing_connection") {
      sink_->OnClosingConnection();
      Record("sink.OnClosingConnection", [] { return json::object(); });
    } else if (name == "connection_closed") {
      sink_->OnConnectionClosed();
      Record("sink.OnConnectionClosed", [] { return json::object(); });
    } else if (name == "extension_url") {
      const OptText e = text(1), u = text(2);
      sink_->OnExtensionURLHandle(cstr(e), cstr(u));
      Record("sink.OnExtensionURLHandle", [&] {
        return json{{"event", TextJson(e)}, {"url", TextJson(u)}};
      });
    } else if (name == "sleep") {
      return Pause(ToInt32(Arg(ev, 1)));
    } else if (name == "signal") {
      // The name stays in the set, so a wait that begins after the signal is satisfied at once.
      const std::string n = Arg(ev, 1).get<std::string>();
      std::lock_guard<std::mutex> lk(S().mu);
      S().signals.insert(n);
      S().cv.notify_all();
    } else if (name == "wait_signal") {
      return WaitSignal(Arg(ev, 1).get<std::string>(),
                        HasArg(ev, 2) ? ToInt32(ev[2]) : kDefaultSignalWaitMs);
    } else if (name == "repeat") {
      // A negative count repeats until a stop, 0 runs nothing, and 2 runs the list for k = 0 and
      // 1.
      const long long n = ToInt64(Arg(ev, 1));
      const json &inner = Arg(ev, 2);
      for (long long k = 0; n < 0 || k < n; ++k) {
        if (!RunList(inner, false)) return false;
        // RunList looks for a stop only before an event, so an endless repeat of an empty list
        // would never notice one without this test.
        if (Stopped()) return false;
      }
    } else {
      // Reached when a name is in EventNames but has no branch here; the two must be kept in step.
      throw std::invalid_argument("unknown event " + ev.dump());
    }
    return true;
  }

  // Polls CheckCancel until it answers true (then completes as cancelled and
  // ends) or the timeout passes (then goes on with the next event).
  bool WaitCancel(int timeout_ms) {
    // The deadline is tested after a poll, so a timeout of 0 still asks the sink once.
    const auto deadline = Clock::now() + milliseconds(std::max(timeout_ms, 0));
    long long polls = 0;
    for (;;) {
      const bool answer = sink_->CheckCancel(t_->thread_id);
      ++polls;
      if (answer || Clock::now() >= deadline) {
        // One entry stands for all the polls, with their number, instead of one per millisecond.
        // An answer of true counts even if the deadline has passed too.
        RecordAnswer("sink.CheckCancel", answer, [&] {
          return json{{"thread_id", t_->thread_id}, {"polls", polls}};
        });
        if (answer) {
          Complete(cloudresult::kCancelled, t_->thread_id);
          return false;
        }
        return true;
      }
      // A stop ends the wait without an entry for the polls; Run then decides about the
      // completion.
      if (!Pause(kCancelPollMs)) return false;
    }
  }

  // A timeout is not a failure: it is journaled with "signalled" false and the list goes on. Only
  // a stop ends the transfer.
  bool WaitSignal(const std::string &name, int timeout_ms) {
    bool signalled;
    {
      std::unique_lock<std::mutex> lk(S().mu);
      signalled =
          S().cv.wait_for(lk, milliseconds(std::max(timeout_ms, 0)), [&] {
            return S().signals.count(name) > 0 || t_->stop != StopMode::kNone;
          });
      // The wait also ends on a stop, so the name is looked up again to tell the two apart.
      signalled = signalled && S().signals.count(name) > 0;
    }
    const auto args = [&] { return json{{"name", name}}; };
    const auto extra = [&] { return json{{"signalled", signalled}}; };
    Record("transfer.wait_signal", args, extra);
    return !Stopped();
  }

  std::shared_ptr<Transfer> t_;
  BackgroundUploadProgress *sink_;
};

void TransferMain(std::shared_ptr<Transfer> t) {
  // Done before any journaling, so that entries made on this thread are marked as coming from a
  // transfer.
  MarkFakeThread();
  Runner(std::move(t)).Run();
}

// The names accepted when a plan is parsed. Built on first use, which C++ makes thread-safe for a
// local static.
const std::set<std::string> &EventNames() {
  static const std::set<std::string> names{"begin",
                                           "file_begin",
                                           "progress64",
                                           "progress32",
                                           "file_complete",
                                           "check_cancel",
                                           "check_cancel0",
                                           "wait_cancel",
                                           "check_retry",
                                           "complete",
                                           "complete1",
                                           "resolving_name",
                                           "name_resolved",
                                           "connecting",
                                           "connected",
                                           "sending_request",
                                           "request_sent",
                                           "receiving_response",
                                           "response_received",
                                           "closing_connection",
                                           "connection_closed",
                                           "extension_url",
                                           "sleep",
                                           "signal",
                                           "wait_signal",
                                           "repeat"};
  return names;
}

// Checks the shape of an event list: known names, nested lists of "repeat".
// Argument values are converted (and refused) when the event runs.
void CheckEvents(const json &events) {
  // Runs while the plan is parsed, so a misspelt name is refused to the caller instead of failing
  // later on a thread. ["repeat", 2, [["nope"]]] is caught by the recursion.
  if (!events.is_array()) {
    throw std::invalid_argument("events must be a list: " + events.dump());
  }
  for (const auto &ev : events) {
    if (!ev.is_array() || ev.empty() || !ev[0].is_string() ||
        EventNames().count(ev[0].get<std::string>()) == 0) {
      throw std::invalid_argument("bad event " + ev.dump());
    }
    // Arg throws when the inner list is left out, so a "repeat" that gets past here has one.
    if (ev[0] == "repeat") CheckEvents(Arg(ev, 2));
  }
}

// Hands the threads of finished transfers (never the caller's own) to
// S().finished and drops those transfers. Lock held.
void CollectFinishedLocked() {
  // Both passes run under one lock with the same test, so no transfer can become `done` between
  // them. This matters because destroying a Transfer whose thread is still joinable ends the
  // process.
  State &s = S();
  auto finished = [&](const std::shared_ptr<Transfer> &t) {
    // thread_key is compared rather than the thread's own handle, because `thread` may already
    // have been moved out.
    return t->done && !IsCallingThread(t->thread_key);
  };
  for (auto &t : s.transfers) {
    if (finished(t) && t->thread.joinable()) {
      s.finished.push_back(std::move(t->thread));
    }
  }
  s.transfers.erase(
      std::remove_if(s.transfers.begin(), s.transfers.end(), finished),
      s.transfers.end());
}

// Takes the collected threads out of the state (lock held), to be joined
// once the lock is let go.
std::vector<FakeThread> TakeFinishedLocked() {
  // The result also holds threads that earlier starts put aside in S().finished. The swap empties
  // that list, so no thread is handed out twice.
  CollectFinishedLocked();
  std::vector<FakeThread> out;
  out.swap(S().finished);
  return out;
}

void JoinAll(std::vector<FakeThread> &threads) {
  for (auto &th : threads) th.join();
  threads.clear();
}

std::atomic<bool> g_forked_child{false};

// At process exit, transfers still running are stopped (no further sink
// call: the sinks may be gone) and every thread that has ended is joined.
// A transfer that does not end within a short grace is left to the exit. A
// child made by fork() has none of these threads and leaves them alone.
class ExitJoiner {
 public:
  ExitJoiner() {
    // Only the child handler is given; it runs in the new process, where the destructor then does
    // nothing.
    pthread_atfork(nullptr, nullptr, [] { g_forked_child.store(true); });
  }
  ExitJoiner(const ExitJoiner &) = delete;
  ExitJoiner &operator=(const ExitJoiner &) = delete;
  ~ExitJoiner() {
    if (g_forked_child.load()) return;
    try {
      State &s = S();
      std::vector<FakeThread> joins;
      {
        std::unique_lock<std::mutex> lk(s.mu);
        // kSilent replaces a release or cancel already requested, so transfers that would still
        // have completed stay quiet too.
        RequestStopLocked([](const Transfer &) { return true; },
                          StopMode::kSilent);
        // The result is not looked at: whether or not the grace ran out, only transfers that are
        // done are collected and joined.
        s.cv.wait_for(lk, kExitGrace, [&] {
          return std::all_of(s.transfers.begin(), s.transfers.end(),
                             [&](const auto &t) {
                               return t->done || IsCallingThread(t->thread_key);
                             });
        });
        joins = TakeFinishedLocked();
      }
      JoinAll(joins);
    } catch (...) {
    }
  }
};

// Its constructor registers the fork handler when the library is loaded, and its destructor is the
// exit handler.
ExitJoiner g_exit_joiner;

}  // namespace

TransferPlan ParseTransferPlan(const json &plan, const json &defaults) {
  TransferPlan out;
  // Applied to the defaults first and then to the plan, so the plan wins: a default
  // "return_delay_ms" of 50 and a plan value of 10 give 10. Anything that is not an object is
  // passed over.
  auto options = [&](const json &o) {
    if (!o.is_object()) return;
    if (o.contains("start_delay_ms")) {
      out.start_delay_ms = ToInt32(o["start_delay_ms"]);
    }
    if (o.contains("return_after_event")) {
      out.return_after_event = ToInt32(o["return_after_event"]);
    }
    if (o.contains("return_delay_ms")) {
      out.return_delay_ms = ToInt32(o["return_delay_ms"]);
    }
    if (o.contains("on_release")) {
      const std::string v = o["on_release"].get<std::string>();
      if (v != "complete" && v != "silent") {
        throw std::invalid_argument("on_release must be complete or silent");
      }
      out.complete_on_release = v == "complete";
    }
  };
  options(defaults);
  if (plan.is_array()) {
    out.events = plan;
  } else if (plan.is_object()) {
    // Only the plan's own keys are checked, not those of the defaults. "thread_id" is accepted but
    // not read here.
    for (const auto &[k, v] : plan.items()) {
      if (k != "events" && k != "start_delay_ms" && k != "return_after_event" &&
          k != "return_delay_ms" && k != "on_release" && k != "thread_id") {
        throw std::invalid_argument("unknown transfer key " + k);
      }
    }
    options(plan);
    // An object without "events" keeps the empty list and gives a transfer that starts and ends
    // without an event.
    if (plan.contains("events")) out.events = plan["events"];
  } else {
    throw std::invalid_argument("transfer must be an event list or object");
  }
  CheckEvents(out.events);
  return out;
}

std::shared_ptr<Transfer> StartTransferLocked(const Caller &who, int inst,
                                              const FakeCloudMgr *starter,
                                              const void *proxy, UINT thread_id,
                                              const TransferPlan &plan,
                                              const std::string &source) {
  State &s = S();
  // Finished transfers are dropped here, so the registry stays small; their
  // threads are joined by the caller through JoinFinished().
  CollectFinishedLocked();

  json args{{"thread_id", thread_id},
            {"proxy", ProxyJsonLocked(proxy)},
            {"source", source},
            {"events", plan.events}};
  // The pointer is used only within this call, while the caller's lock keeps the proxy table
  // still.
  Proxy *p = FindProxyLocked(proxy);
  if (p == nullptr || p->sink == nullptr) {
    RecordLocked(who, inst, "transfer.skipped", std::move(args),
                 json{{"reason", p == nullptr ? "no proxy" : "no sink"}});
    return nullptr;
  }
  auto t = std::make_shared<Transfer>();
  t->serial = s.transfers.size() + 1;
  t->thread_id = thread_id;
  t->inst = inst;
  t->starter = starter;
  t->proxy_id = p->id;
  t->proxy = proxy;
  t->sink = static_cast<BackgroundUploadProgress *>(p->sink);
  t->events = plan.events;
  t->start_delay_ms = plan.start_delay_ms;
  t->complete_on_release = plan.complete_on_release;
  t->journal_sink = s.script.journal_sink;
  // The entry is made before the thread exists, so it precedes whatever the transfer records.
  RecordLocked(who, inst, "transfer.start", std::move(args));
  // The closure holds its own reference, so the Transfer lives as long as its thread runs. The
  // thread may start at once but stops at its first use of the state lock, which the caller holds.
  t->thread = FakeThread([t] { TransferMain(t); });
  t->thread_key = t->thread.handle();
  // Registered last: if the thread cannot be had, the exception leaves no transfer that others
  // would wait for.
  s.transfers.push_back(t);
  return t;
}

void WaitEntered(const std::shared_ptr<Transfer> &t, int index, int delay_ms) {
  {
    std::unique_lock<std::mutex> lk(S().mu);
    // `entered` starts at -1, so the default index of -1 does not wait at all. An index beyond the
    // list is met when the transfer is done.
    S().cv.wait_for(lk, kEnteredLimit,
                    [&] { return t->entered >= index || t->done; });
  }
  if (delay_ms > 0) std::this_thread::sleep_for(milliseconds(delay_ms));
}

void RequestStopLocked(const std::function<bool(const Transfer &)> &match,
                       StopMode mode) {
  for (auto &t : S().transfers) {
    if (!match(*t)) continue;
    // The first request stands, except that a reset overrides it. A release after a cancel leaves
    // kCancel, so the transfer still completes as cancelled; a reset after a release turns it
    // silent.
    if (t->stop == StopMode::kNone || mode == StopMode::kSilent) t->stop = mode;
  }
  // Wakes transfers in a sleep, a start delay or a signal wait, so they need not run out their
  // time.
  S().cv.notify_all();
}

void StopAndJoin(const std::function<bool(const Transfer &)> &match,
                 StopMode mode) {
  State &s = S();
  std::vector<FakeThread> joins;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    // These references keep the selected transfers alive while the wait lets go of the lock, when
    // another thread may drop them from the registry.
    std::vector<std::shared_ptr<Transfer>> mine;
    for (auto &t : s.transfers) {
      if (!match(*t)) continue;
      mine.push_back(t);
      // A stop made from inside one of the transfer's own sink calls cannot
      // wait for it; once that call returns the transfer calls nothing more.
      if (IsCallingThread(t->thread_key)) t->stopped_from_inside = true;
    }
    RequestStopLocked(match, mode);
    auto finished = [&] {
      // The calling thread's own transfer is left out; waiting for it from inside its sink call
      // would never end.
      return std::all_of(mine.begin(), mine.end(), [&](const auto &t) {
        return t->done || IsCallingThread(t->thread_key);
      });
    };
    if (!s.cv.wait_for(lk, kStopGuard, finished)) {
      std::fprintf(stderr,
                   "fakecloud: a transfer thread did not stop within 30 s "
                   "(its sink call does not return); aborting\n");
      std::abort();
    }
    // Every selected transfer but the caller's own has now finished.
    joins = TakeFinishedLocked();
  }
  JoinAll(joins);
}

void JoinFinished() {
  std::vector<FakeThread> joins;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    // Meant to follow StartTransferLocked, which puts finished threads aside because its caller
    // holds the lock.
    joins = TakeFinishedLocked();
  }
  JoinAll(joins);
}

bool WaitIdle(int timeout_ms) {
  State &s = S();
  std::vector<FakeThread> joins;
  {
    std::unique_lock<std::mutex> lk(s.mu);
    // Waits for transfers to end by themselves and asks none to stop. Called from a sink, it does
    // not wait for that sink's own transfer.
    auto idle = [&] {
      return std::all_of(s.transfers.begin(), s.transfers.end(),
                         [&](const auto &t) {
                           return t->done || IsCallingThread(t->thread_key);
                         });
    };
    if (timeout_ms < 0) {
      s.cv.wait(lk, idle);
    } else if (!s.cv.wait_for(lk, milliseconds(timeout_ms), idle)) {
      // On a timeout no thread is collected; a later wait, start or stop does that.
      return false;
    }
    joins = TakeFinishedLocked();
  }
  JoinAll(joins);
  return true;
}

}  // namespace fakecloud
