#include "binding/ModuleExit.h"

#include <Python.h>

#include "callback/PyCallback.h"
#include "callback/PyRef.h"
#include "wrapper/PyCloudMgrWrapper.h"

namespace pcm {
namespace {

// Runs from the interpreter's exit handlers, while threads can still take
// the GIL: from here on no event is delivered, and every live object gives
// its library back (the library cancels and joins its transfers).
PyObject *OnInterpreterExit(PyObject *, PyObject *) {
  PyCallback::BeginShutdown();
  PyCloudMgrWrapper::UninitializeAll();
  Py_RETURN_NONE;
}

PyMethodDef g_exitHandler = {"_pcm_interpreter_exit", OnInterpreterExit,
                             METH_NOARGS, nullptr};

}  // namespace

bool RegisterExitHandler() {
  PyRef atexit = PyRef::Steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef handler = PyRef::Steal(PyCFunction_New(&g_exitHandler, nullptr));
  if (!handler) return false;
  PyRef result = PyRef::Steal(
      PyObject_CallMethod(atexit.get(), "register", "O", handler.get()));
  return static_cast<bool>(result);
}

}  // namespace pcm
