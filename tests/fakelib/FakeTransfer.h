// Scripted transfers: each runs an event list on a thread of its own and
// calls the sink of a progress proxy. The state lock is never held during a
// sink call.
#pragma once

#include <pthread.h>

#include <memory>

#include "tests/fakelib/FakeState.h"

namespace fakecloud {

enum class StopMode {
  kNone,
  kRelease,  // proxy or instance released: completes only if "on_release"
  kSilent,   // reset: no further sink call
  kCancel,   // CancelAllTransfers: completes with the user-cancel HRESULT
};

struct Transfer {
  std::uint64_t serial = 0;
  UINT thread_id = 0;  // the id reported to the sink
  int inst = 0;        // number of the instance that started it
  const FakeCloudMgr *starter = nullptr;
  std::uint64_t proxy_id = 0;
  const void *proxy = nullptr;
  BackgroundUploadProgress *sink = nullptr;
  json events = json::array();
  int start_delay_ms = 0;
  bool complete_on_release = false;
  bool journal_sink = true;

  // Guarded by S().mu.
  StopMode stop = StopMode::kNone;
  bool completed = false;  // a completion with thread id was delivered
  bool done = false;       // no further sink call will be made
  // Stopped by a release (or reset) made from inside one of its own sink
  // calls: the sink may be gone once that call returns, so the transfer makes
  // no further sink call at all, not even the completion of "on_release".
  bool stopped_from_inside = false;
  int entered = -1;  // top-level event index being run
  FakeThread thread;
  pthread_t thread_key{};  // the thread's handle, kept after the join
};

// Parses a transfer plan: an event list, or an object with "events",
// "start_delay_ms", "return_after_event", "return_delay_ms", "on_release"
// ("complete" or "silent"). `defaults` supplies those keys from the enclosing
// script result.
struct TransferPlan {
  json events = json::array();
  int start_delay_ms = 0;
  int return_after_event = -1;
  int return_delay_ms = 0;
  bool complete_on_release = false;
};
TransferPlan ParseTransferPlan(const json &plan, const json &defaults);

// Starts a transfer on a new thread (lock held). Returns null, with a
// "transfer.skipped" entry, when the proxy is unknown or has no sink.
// Threads of finished transfers are handed to S().finished; the caller joins
// them with JoinFinished() once it has let go of the lock.
std::shared_ptr<Transfer> StartTransferLocked(const Caller &who, int inst,
                                              const FakeCloudMgr *starter,
                                              const void *proxy, UINT thread_id,
                                              const TransferPlan &plan,
                                              const std::string &source);

// Waits (lock not held) until the transfer has entered top-level event
// `index` (every earlier event has returned; this one is about to be called)
// or has finished, bounded to a few seconds; then waits `delay_ms` more.
void WaitEntered(const std::shared_ptr<Transfer> &t, int index, int delay_ms);

// Stops the transfers that `match` selects and waits until none of them will
// call its sink again; joins their threads (not the calling thread's own).
// Lock not held.
void StopAndJoin(const std::function<bool(const Transfer &)> &match,
                 StopMode mode);

// Joins the threads of every finished transfer (never the caller's own) and
// drops those transfers. Lock not held.
void JoinFinished();

// Asks the selected transfers to stop without waiting (lock held).
void RequestStopLocked(const std::function<bool(const Transfer &)> &match,
                       StopMode mode);

// Waits until every transfer has finished and joins their threads; false on
// timeout (negative: no limit). Lock not held.
bool WaitIdle(int timeout_ms);

}  // namespace fakecloud
