// _pcmbench_floor: the floors that benchmark figures are set beside.
//
// deliver(callable, events, threads, path): the least an event from a native
// thread can cost, the baseline of the event-delivery figures. It starts
// `threads` native threads that each keep one interpreter thread state for
// their life and deliver events // threads events: take the interpreter
// lock, build the tuple that a progress event of the module carries
// ("BGUD_Progress", 4, 5, 6, 7, path) with the path made from a wide text,
// call the callable, let the lock go. It returns when every thread has
// ended; the caller times it.
//
// walk_pages(library, pages): the library calls alone that the module makes
// to read a change page, in the module's order, with the texts fetched into
// zeroed buffers and no Python object made; `pages` pages from a fresh
// instance of the cloud library at path `library` (the one the module
// loads). The time of it, in ns, part of the change-page figure.
#include <Python.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cloudlib/ICloudMgr.h"

namespace {

PyObject *StrFromWide(void *text) {
  return PyUnicode_FromWideChar(static_cast<const wchar_t *>(text), -1);
}

// One native thread's events. Errors of the callable are printed and cleared,
// as the module's channel does.
void Deliver(PyObject *callable, long long events, const std::wstring &path) {
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyThreadState *state = PyEval_SaveThread();
  for (long long i = 0; i < events; ++i) {
    PyEval_RestoreThread(state);
    PyObject *args =
        Py_BuildValue("sLLiiO&", "BGUD_Progress", 4LL, 5LL, 6, 7, &StrFromWide,
                      static_cast<void *>(const_cast<wchar_t *>(path.c_str())));
    if (args != nullptr) {
      Py_XDECREF(PyObject_CallObject(callable, args));
      Py_DECREF(args);
    }
    if (PyErr_Occurred()) PyErr_Print();
    state = PyEval_SaveThread();
  }
  PyEval_RestoreThread(state);
  PyGILState_Release(gil);
}

PyObject *DeliverEvents(PyObject *, PyObject *args) {
  PyObject *callable = nullptr;
  long long events = 0;
  int threads = 1;
  PyObject *pathObject = nullptr;
  if (!PyArg_ParseTuple(args, "OLiU:deliver", &callable, &events, &threads,
                        &pathObject)) {
    return nullptr;
  }
  if (!PyCallable_Check(callable) || events < 0 || threads < 1) {
    PyErr_SetString(PyExc_ValueError,
                    "deliver(callable, events >= 0, threads >= 1, path)");
    return nullptr;
  }
  const Py_ssize_t length = PyUnicode_AsWideChar(pathObject, nullptr, 0);
  if (length < 0) return nullptr;
  std::wstring path(static_cast<std::size_t>(length), L'\0');
  if (PyUnicode_AsWideChar(pathObject, path.data(), length) < 0) return nullptr;
  path.resize(std::wcslen(path.c_str()));

  Py_INCREF(callable);
  bool started = true;
  Py_BEGIN_ALLOW_THREADS;
  std::vector<std::thread> running;
  try {
    for (int t = 0; t < threads; ++t) {
      running.emplace_back(Deliver, callable, events / threads,
                           std::cref(path));
    }
  } catch (const std::system_error &) {
    started = false;
  }
  for (auto &thread : running) thread.join();
  Py_END_ALLOW_THREADS;
  Py_DECREF(callable);
  if (!started) {
    PyErr_SetString(PyExc_RuntimeError, "a delivering thread did not start");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Fetches a text as the module does: a zeroed buffer of the given length.
template <typename Fill>
wchar_t Fetch(std::vector<wchar_t> &buffer, int length, Fill &&fill) {
  if (length <= 0) return 0;
  if (buffer.size() < static_cast<std::size_t>(length)) buffer.resize(length);
  std::fill_n(buffer.begin(), length, L'\0');
  fill(buffer.data(), length);
  return buffer[0];
}

// The calls of one page, as the module's change-page read makes them.
long long WalkPage(ICloudMgr *mgr, std::vector<wchar_t> &key,
                   std::vector<wchar_t> &value, std::vector<wchar_t> &text) {
  long long seen = 0;
  ICloudItemList *filter = mgr->CreateItemList();
  ICloudChangeList *changes = mgr->CreateChangeList();
  int serverCode = -1;
  if (SUCCEEDED(
          mgr->GetChangePage(changes, 1, 100, filter, 0, -1, &serverCode)) &&
      changes != nullptr && changes->IsEmpty() == 0) {
    const UINT count = changes->GetCount();
    for (UINT i = 0; i < count; ++i) {
      ICloudKeyList *keys = changes->GetMetaKeys(i);
      ICloudChangeEntry *entry = changes->GetChange(i);
      if (keys == nullptr || entry == nullptr) continue;
      const UINT keyCount = keys->GetCount();
      if (keyCount != entry->GetMetaCount()) continue;
      for (UINT j = 0; j < keyCount; ++j) {
        seen += Fetch(key, keys->GetKeyLength(j),
                      [&](wchar_t *b, int n) { keys->GetKey(j, b, n); });
        const int valueLength = changes->GetMetaValueLength(i, key.data());
        seen += Fetch(value, valueLength, [&](wchar_t *b, int n) {
          changes->GetMetaValue(i, key.data(), b, n);
        });
      }
      seen += entry->GetValueA() + entry->GetValueB() + entry->GetValueC() +
              entry->GetValue64();
      seen += Fetch(text, entry->GetTextLength(),
                    [&](wchar_t *b, int n) { entry->GetText(b, n); });
    }
  }
  if (changes != nullptr) mgr->ReleaseChangeList(changes);
  if (filter != nullptr) mgr->ReleaseItemList(filter);
  return seen;
}

PyObject *WalkPages(PyObject *, PyObject *args) {
  const char *library = nullptr;
  int pages = 0;
  if (!PyArg_ParseTuple(args, "si:walk_pages", &library, &pages)) {
    return nullptr;
  }
  void *handle = dlopen(library, RTLD_NOW);
  auto *create = handle != nullptr ? reinterpret_cast<PFN_CreateOVCloudMgr>(
                                         dlsym(handle, "CreateOVCloudMgr"))
                                   : nullptr;
  auto *release = handle != nullptr ? reinterpret_cast<PFN_ReleaseOVCloudMgr>(
                                          dlsym(handle, "ReleaseOVCloudMgr"))
                                    : nullptr;
  ICloudMgr *mgr = create != nullptr ? create() : nullptr;
  if (mgr == nullptr || release == nullptr) {
    if (handle != nullptr) dlclose(handle);
    PyErr_Format(PyExc_RuntimeError, "no cloud library instance from %s",
                 library);
    return nullptr;
  }
  long long seen = 0;
  std::chrono::steady_clock::duration took{};
  Py_BEGIN_ALLOW_THREADS;
  try {
    std::vector<wchar_t> key, value, text;
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < pages; ++p) seen += WalkPage(mgr, key, value, text);
    took = std::chrono::steady_clock::now() - start;
  } catch (const std::bad_alloc &) {
    seen = -1;
  }
  release(mgr);
  Py_END_ALLOW_THREADS;
  dlclose(handle);
  if (seen < 0) return PyErr_NoMemory();
  return PyLong_FromLongLong(
      std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
}

PyMethodDef kMethods[] = {
    {"deliver", DeliverEvents, METH_VARARGS,
     "deliver(callable, events, threads, path): events from native threads"},
    {"walk_pages", WalkPages, METH_VARARGS,
     "walk_pages(library, pages): ns of the library calls of change pages"},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "_pcmbench_floor",
                       "The native-thread floor of an event delivery.",
                       -1,
                       kMethods,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__pcmbench_floor() { return PyModule_Create(&kModule); }
