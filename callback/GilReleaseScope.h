// Releases the interpreter lock for one scope, around blocking calls into the
// cloud library, and takes it back at the end of the scope. On a thread that
// does not hold the lock (or has no Python thread state) it does nothing, so
// the same code runs on a Python thread and inside a library callback.
#pragma once

#include <Python.h>

class GilReleaseScope {
 public:
  GilReleaseScope() {
    if (PyGILState_GetThisThreadState() != nullptr && PyGILState_Check()) {
      m_pThreadState = PyEval_SaveThread();
    }
  }
  ~GilReleaseScope() {
    if (m_pThreadState != nullptr) PyEval_RestoreThread(m_pThreadState);
  }
  GilReleaseScope(const GilReleaseScope &) = delete;
  GilReleaseScope &operator=(const GilReleaseScope &) = delete;

 private:
  PyThreadState *m_pThreadState = nullptr;
};

// Holds the interpreter lock for one scope on any thread (PyGILState_Ensure).
class GilAcquireScope {
 public:
  GilAcquireScope() : m_state(PyGILState_Ensure()) {}
  ~GilAcquireScope() { PyGILState_Release(m_state); }
  GilAcquireScope(const GilAcquireScope &) = delete;
  GilAcquireScope &operator=(const GilAcquireScope &) = delete;

 private:
  PyGILState_STATE m_state;
};
