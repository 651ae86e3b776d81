#include "callback/PyCallback.h"

#include <cstdarg>
#include <cstring>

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
class KeptThreadState {
 public:
  void Keep() {
    if (m_kept) return;
    m_state = PyGILState_Ensure();
    m_saved = PyEval_SaveThread();
    m_kept = true;
  }
  ~KeptThreadState() {
    if (!m_kept || InterpreterGone()) return;
    PyEval_RestoreThread(m_saved);
    PyGILState_Release(m_state);
  }

 private:
  bool m_kept = false;
  PyGILState_STATE m_state = PyGILState_UNLOCKED;
  PyThreadState *m_saved = nullptr;
};

thread_local KeptThreadState t_keptThreadState;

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
  if (InterpreterGone()) return;

  if (PyGILState_GetThisThreadState() == nullptr) t_keptThreadState.Keep();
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
    if (std::strlen(format) == 1) {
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
