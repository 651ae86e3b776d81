// The transfer registry: thread id to nMid and cancel flag; the retry
// handshake.
//
// m_csThreadMap guards the two maps and the bookkeeping below. It is held
// only around map operations, never while logging, calling Python, taking
// the GIL or calling the library, so it is always the last lock taken.
//
// Fast transfers: a transfer may finish (or ask its retry question) before
// the start call that began it has returned and registered its thread id.
// The transfer operations therefore open a TransferStartScope around the
// start call and RegisterThread; a library thread that looks up an id that
// is not registered yet waits, for a bounded time, until the starts that
// were in flight when it looked have ended or the id shows up. With no start
// in flight an unknown id answers 0 at once.
//
// Retry answers: CheckRetry marks a question pending on the asking thread.
// The callable runs on that same thread (InvokePyCallback calls it there),
// so a SetRetry made on a thread with a pending question answers that
// question alone; elsewhere SetRetry sets the shared flag m_bRetry, which a
// question takes when its own answer was not given. Every question clears
// the shared flag, as a single shared answer would be cleared.
#include <Python.h>

#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <system_error>

#include "callback/PyCallback.h"
#include "diagnostics/DbgLog.h"
#include "wrapper/PyCloudMgrWrapper.h"

namespace {

// How long a lookup waits for a start call that may register its id.
constexpr std::chrono::seconds kRegistrationWait{5};

// Whether the calling thread holds the GIL. Such a thread must never wait
// for a start call: the start's thread may need the GIL to finish.
bool CallerHoldsGil() {
  return Py_IsInitialized() && PyGILState_GetThisThreadState() != nullptr &&
         PyGILState_Check();
}

// Runs a registry step that may allocate; nothing may be thrown back into
// the library or the binding, so a failure leaves the registry as it was.
template <typename Fn>
void RegistryStep(Fn &&fn) noexcept {
  try {
    fn();
  } catch (const std::bad_alloc &) {
  } catch (const std::system_error &) {
  }
}

// Whether the calling thread is itself inside one of the start calls.
bool InStartCall(const std::map<std::uint64_t, std::thread::id> &starts) {
  const auto self = std::this_thread::get_id();
  for (const auto &start : starts) {
    if (start.second == self) return true;
  }
  return false;
}

}  // namespace

PyCloudMgrWrapper::TransferStartScope::TransferStartScope(
    PyCloudMgrWrapper &owner)
    : m_owner(owner) {
  RegistryStep([this] {
    std::lock_guard<std::mutex> lock(m_owner.m_csThreadMap.mutex);
    m_owner.m_mapStartsInFlight.emplace(++m_owner.m_nStartsBegun,
                                        std::this_thread::get_id());
  });
}

PyCloudMgrWrapper::TransferStartScope::~TransferStartScope() {
  RegistryStep([this] {
    {
      std::lock_guard<std::mutex> lock(m_owner.m_csThreadMap.mutex);
      // Scopes on one thread nest, so this scope's start is the latest one
      // of the calling thread.
      auto &starts = m_owner.m_mapStartsInFlight;
      const auto self = std::this_thread::get_id();
      for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        if (it->second == self) {
          starts.erase(std::next(it).base());
          break;
        }
      }
    }
    m_owner.m_cvThreadMap.notify_all();
  });
}

void PyCloudMgrWrapper::RegisterThread(UINT uThreadId, int nMid) {
  RegistryStep([&] {
    {
      std::lock_guard<std::mutex> lock(m_csThreadMap.mutex);
      m_mapThreadMid[uThreadId] = nMid;
      m_mapThreadCancel[uThreadId] = false;
    }
    m_cvThreadMap.notify_all();
  });
}

void PyCloudMgrWrapper::UnregisterThread(UINT uThreadId) {
  std::lock_guard<std::mutex> lock(m_csThreadMap.mutex);
  m_mapThreadMid.erase(uThreadId);
  m_mapThreadCancel.erase(uThreadId);
}

int PyCloudMgrWrapper::LookupMid(UINT uThreadId) {
  std::uint64_t nLastStart = 0;
  {
    std::lock_guard<std::mutex> lock(m_csThreadMap.mutex);
    const auto found = m_mapThreadMid.find(uThreadId);
    if (found != m_mapThreadMid.end()) return found->second;
    if (m_mapStartsInFlight.empty() || InStartCall(m_mapStartsInFlight))
      return 0;
    nLastStart = m_nStartsBegun;
  }
  if (PyCallback::ShutdownBegun() || CallerHoldsGil()) return 0;

  std::unique_lock<std::mutex> lock(m_csThreadMap.mutex);
  m_cvThreadMap.wait_for(lock, kRegistrationWait, [&] {
    return m_mapThreadMid.count(uThreadId) != 0 ||
           m_mapStartsInFlight.empty() ||
           m_mapStartsInFlight.begin()->first > nLastStart;
  });
  const auto found = m_mapThreadMid.find(uThreadId);
  return found != m_mapThreadMid.end() ? found->second : 0;
}

void PyCloudMgrWrapper::CancelThread(UINT unThreadID) {
  RegistryStep([&] {
    std::lock_guard<std::mutex> lock(m_csThreadMap.mutex);
    m_mapThreadCancel[unThreadID] = true;
  });
}

bool PyCloudMgrWrapper::CheckCancel(UINT uThreadId) {
  std::lock_guard<std::mutex> lock(m_csThreadMap.mutex);
  const auto found = m_mapThreadCancel.find(uThreadId);
  return found != m_mapThreadCancel.end() && found->second;
}

void PyCloudMgrWrapper::SetRetry(bool bRetry) {
  DbgLogW(L" (%d) ! ", bRetry ? 1 : 0);
  {
    std::lock_guard<std::mutex> lock(m_csThreadMap.mutex);
    const auto pending = m_mapPendingRetry.find(std::this_thread::get_id());
    if (pending != m_mapPendingRetry.end()) {
      pending->second->bAnswered = true;
      pending->second->bAnswer = bRetry;
      return;
    }
  }
  m_bRetry.store(bRetry);
}

bool PyCloudMgrWrapper::CheckRetry(UINT uThreadId, LPCTSTR) {
  CallbackScope callback(*this);
  DbgLogW(L" Check Retry ThreadID (%d) ! ", static_cast<int>(uThreadId));
  const int nMid = LookupMid(uThreadId);

  const auto self = std::this_thread::get_id();
  PendingRetry question;
  bool bPending = false;
  RegistryStep([&] {
    std::lock_guard<std::mutex> lock(m_csThreadMap.mutex);
    PendingRetry *&slot = m_mapPendingRetry[self];
    question.pOuter = slot;
    slot = &question;
    bPending = true;
  });

  InvokePyCallback("siii", "BGUD_Retry", static_cast<int>(E_CLOUDMGR_RETRY),
                   static_cast<int>(uThreadId), nMid);

  if (bPending) {
    std::lock_guard<std::mutex> lock(m_csThreadMap.mutex);
    const auto slot = m_mapPendingRetry.find(self);
    if (question.pOuter != nullptr) {
      slot->second = question.pOuter;
    } else {
      m_mapPendingRetry.erase(slot);
    }
  }
  // Every question clears the shared flag, whichever answer it takes.
  const bool bShared = m_bRetry.exchange(false);
  const bool bAnswer = question.bAnswered ? question.bAnswer : bShared;
  DbgLogW(L" Retry (%d) ! ", bAnswer ? 1 : 0);
  return bAnswer;
}
