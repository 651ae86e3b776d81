// A critical section: a plain, non-recursive mutex.
#pragma once

#include <mutex>

struct CRITICAL_SECTION {
  std::mutex mutex;
};

// Nothing to do here or in the delete function: the std::mutex is set up and torn down with the
// struct.
inline void InitializeCriticalSection(CRITICAL_SECTION *) {}
inline void DeleteCriticalSection(CRITICAL_SECTION *) {}
// A thread must not enter a section it already holds, as std::mutex does not allow relocking.
inline void EnterCriticalSection(CRITICAL_SECTION *cs) { cs->mutex.lock(); }
inline void LeaveCriticalSection(CRITICAL_SECTION *cs) { cs->mutex.unlock(); }

// Holds a critical section for one scope.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CRITICAL_SECTION &cs) : m_cs(cs) {
    EnterCriticalSection(&m_cs);
  }
  ~CriticalSectionLock() { LeaveCriticalSection(&m_cs); }
  // A copy would leave the section a second time.
  CriticalSectionLock(const CriticalSectionLock &) = delete;
  CriticalSectionLock &operator=(const CriticalSectionLock &) = delete;

 private:
  CRITICAL_SECTION &m_cs;
};
