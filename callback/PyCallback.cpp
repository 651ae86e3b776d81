#include "callback/PyCallback.h"

#include <pthread.h>

#include <cstdarg>
#include <memory>
#include <new>

#include "callback/GilReleaseScope.h"
#include "callback/Interpreter.h"
#include "callback/PyRef.h"

namespace {

std::atomic<bool> g_bShutdown{false};

constexpr const wchar_t kWindowClassName[] = L"Callback Window";

bool InterpreterGone() {
  return g_bShutdown.load(std::memory_order_acquire) ||
         pcm::InterpreterFinalizing() || !Py_IsInitialized();
}

// A thread the interpreter does not know (a library transfer thread) that
// delivers events keeps one interpreter thread state for its life, instead
// of having one made and destroyed for every event. It is given back when
// the thread ends, unless the interpreter is going away by then.
//
// The state is found through a thread-specific key whose destructor gives it
// back, not through a thread_local: a thread_local of a module loaded at run
// time lives in a block that the C library allocates on first use and frees
// after the thread has ended, from whichever thread next reuses or trims the
// cached thread stacks, ordered only by the C library's own lock. A race
// detector cannot see that order. The record here is made and freed by its
// own thread.
struct KeptThreadState {
  PyThreadState *saved = nullptr;
};

// Runs as the thread ends. The interpreter's own thread-specific value may
// already be cleared by then, so the state is given back directly, as
// PyGILState_Release gives back the last use of a state it made.
void GiveBackThreadState(void *value) {
  std::unique_ptr<KeptThreadState> kept(static_cast<KeptThreadState *>(value));
  if (InterpreterGone()) return;
  PyEval_RestoreThread(kept->saved);
  PyThreadState_Clear(kept->saved);
  PyThreadState_DeleteCurrent();
}

struct KeptStateKey {
  pthread_key_t key{};
  bool valid = false;
};

const KeptStateKey &KeptThreadStates() {
  static const KeptStateKey states = [] {
    KeptStateKey made;
    made.valid = pthread_key_create(&made.key, &GiveBackThreadState) == 0;
    return made;
  }();
  return states;
}

// Gives the calling thread (one the interpreter does not know) a thread
// state that it keeps; without one the event makes and drops its own.
void KeepThreadState() {
  const KeptStateKey &states = KeptThreadStates();
  if (!states.valid || pthread_getspecific(states.key) != nullptr) return;
  std::unique_ptr<KeptThreadState> kept(new (std::nothrow) KeptThreadState);
  if (!kept) return;
  PyGILState_Ensure();
  kept->saved = PyEval_SaveThread();
  if (pthread_setspecific(states.key, kept.get()) == 0) {
    static_cast<void>(kept.release());
  } else {
    GiveBackThreadState(kept.release());
  }
}

// Prints the pending error with its traceback to standard error and clears
// it. PyErr_Print would end the process for SystemExit, from whatever thread
// delivered the event; a callable's SystemExit is printed like any error.
void PrintPendingError() {
  if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_Print();
    return;
  }
  PyObject *type = nullptr;
  PyObject *value = nullptr;
  PyObject *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef ownedType = PyRef::Steal(type);
  PyRef ownedValue = PyRef::Steal(value);
  PyRef ownedTraceback = PyRef::Steal(traceback);
  PyErr_Display(type, value, traceback);
  PyErr_Clear();
}

}  // namespace

PyCallback::~PyCallback() { SetPyCallback(nullptr); }

void PyCallback::BeginShutdown() {
  g_bShutdown.store(true, std::memory_order_release);
}

bool PyCallback::ShutdownBegun() {
  return g_bShutdown.load(std::memory_order_acquire);
}

void PyCallback::SetPyCallback(PyObject *callback) {
  PyObject *old = m_pyCallback.exchange(nullptr);
  if (callback != nullptr && callback != Py_None) {
    Py_INCREF(callback);
    m_pyCallback.store(callback);
  }
  Py_XDECREF(old);
}

void PyCallback::InvokePyCallback(const char *format, ...) {
  if (m_pyCallback.load(std::memory_order_acquire) == nullptr) return;
  if (g_bShutdown.load(std::memory_order_acquire) ||
      pcm::InterpreterFinalizing()) {
    return;
  }
  // A thread the interpreter does not know yet: only while it runs.
  if (PyGILState_GetThisThreadState() == nullptr) {
    if (!Py_IsInitialized()) return;
    KeepThreadState();
  }
  GilAcquireScope gil;
  // Shutdown may have begun while this thread waited for the GIL.
  if (ShutdownBegun()) return;
  PyRef callable = PyRef::Borrow(m_pyCallback.load());
  if (!callable) return;

  PyRef args;
  bool built = true;
  if (format != nullptr && format[0] != '\0') {
    char single[4] = {};
    const char *effective = format;
    if (format[1] == '\0') {
      single[0] = '(';
      single[1] = format[0];
      single[2] = ')';
      effective = single;
    }
    va_list values;
    va_start(values, format);
    args = PyRef::Steal(Py_VaBuildValue(effective, values));
    va_end(values);
    built = static_cast<bool>(args);
  }
  if (built) {
    PyRef result =
        PyRef::Steal(PyObject_CallObject(callable.get(), args.get()));
  }
  if (PyErr_Occurred()) PrintPendingError();
}

PyCallbackWnd::PyCallbackWnd(LPCWSTR /*pwszClassName*/) {
  m_dwMagic = kMagic;
  m_hWnd = nullptr;

  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = &PyCallbackWnd::CallbackWndProc;
  wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
  wc.lpszClassName = kWindowClassName;
  RegisterClassExW(&wc);  // a second object finds the class registered

  m_hWnd = CreateWindowExW(0, kWindowClassName, kWindowClassName,
                           WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, 10, 10,
                           nullptr, nullptr, nullptr, nullptr);
  const LONG_PTR style = GetWindowLongPtrW(m_hWnd, GWL_STYLE);
  SetWindowLongPtrW(m_hWnd, GWL_STYLE,
                    style & ~static_cast<LONG_PTR>(WS_CAPTION));
  SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

PyCallbackWnd::~PyCallbackWnd() {
  SetPyCallback(nullptr);
  SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
  m_dwMagic = 0;
  DestroyWindow(m_hWnd);
}

LRESULT PyCallbackWnd::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(m_hWnd, uMsg, wParam, lParam);
}

LRESULT PyCallbackWnd::CallbackWndProc(HWND hWnd, UINT uMsg, WPARAM wParam,
                                       LPARAM lParam) {
  auto *self =
      reinterpret_cast<PyCallbackWnd *>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
  if (self != nullptr && self->m_dwMagic == kMagic) {
    return self->WindowProc(uMsg, wParam, lParam);
  }
  return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}
