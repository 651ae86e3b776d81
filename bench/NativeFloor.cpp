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
//
// read_files(files, rounds): the least that reading an UploadPreset file
// dict costs, the native floor of the upload_preset figure: `rounds` walks
// of the dict (PyDict_Next) with each key and value turned into a wide text
// (PyUnicode_AsWideChar into a buffer). The time of it, in ns.
//
// build_pages(entries, pages): the least that making a change page's result
// costs, the native floor of the change_page figure: `pages` times the same
// dict {i: (c, a, {key: value}, b, text, v64)} built from wide texts and
// integers already in native memory (a key text shared by the page's entries
// made once a page, as the module does). The time of it, in ns, and the
// last page made (None for no page).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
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

// A text of a str into `out` (reused); false with the Python error set.
bool WideOf(PyObject *text, std::wstring &out) {
  const Py_ssize_t length = PyUnicode_AsWideChar(text, nullptr, 0);
  if (length < 0) return false;
  // (the length counts the terminating null)
  out.resize(static_cast<std::size_t>(length));
  if (PyUnicode_AsWideChar(text, out.data(), length) < 0) return false;
  out.resize(static_cast<std::size_t>(length - 1));
  return true;
}

PyObject *ReadFiles(PyObject *, PyObject *args) {
  PyObject *files = nullptr;
  int rounds = 0;
  if (!PyArg_ParseTuple(args, "O!i:read_files", &PyDict_Type, &files,
                        &rounds)) {
    return nullptr;
  }
  std::wstring key, value;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    Py_ssize_t pos = 0;
    PyObject *k = nullptr;
    PyObject *v = nullptr;
    while (PyDict_Next(files, &pos, &k, &v)) {
      if (!PyUnicode_Check(k) || !PyUnicode_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "read_files needs str to str");
        return nullptr;
      }
      if (!WideOf(k, key) || !WideOf(v, value)) return nullptr;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  return PyLong_FromLongLong(
      std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
}

struct PageEntry {
  std::wstring text;
  std::vector<std::pair<std::wstring, std::wstring>> meta;
  long a = 0, b = 0, c = 0;
  long long v64 = 0;
};

// One page's result dict, or null with the Python error set.
PyObject *BuildPage(const std::vector<PageEntry> &entries) {
  PyObject *page = PyDict_New();
  if (page == nullptr) return nullptr;
  std::vector<std::pair<const std::wstring *, PyObject *>> keys;
  bool ok = true;
  for (std::size_t i = 0; ok && i < entries.size(); ++i) {
    const PageEntry &e = entries[i];
    PyObject *meta = PyDict_New();
    ok = meta != nullptr;
    for (std::size_t j = 0; ok && j < e.meta.size(); ++j) {
      PyObject *key = nullptr;
      for (const auto &[text, object] : keys) {
        if (*text == e.meta[j].first) key = object;
      }
      if (key == nullptr) {
        key = PyUnicode_FromWideChar(
            e.meta[j].first.data(),
            static_cast<Py_ssize_t>(e.meta[j].first.size()));
        if (key == nullptr) {
          ok = false;
          break;
        }
        keys.emplace_back(&e.meta[j].first, key);
      }
      PyObject *value = PyUnicode_FromWideChar(
          e.meta[j].second.data(),
          static_cast<Py_ssize_t>(e.meta[j].second.size()));
      ok = value != nullptr && PyDict_SetItem(meta, key, value) == 0;
      Py_XDECREF(value);
    }
    PyObject *row =
        ok ? Py_BuildValue("(llNlu#L)", e.c, e.a, meta, e.b, e.text.data(),
                           static_cast<Py_ssize_t>(e.text.size()), e.v64)
           : nullptr;
    if (!ok) Py_XDECREF(meta);
    PyObject *index = ok && row != nullptr ? PyLong_FromSize_t(i) : nullptr;
    ok = index != nullptr && PyDict_SetItem(page, index, row) == 0;
    Py_XDECREF(index);
    Py_XDECREF(row);
  }
  for (auto &[text, object] : keys) Py_DECREF(object);
  if (!ok) {
    Py_DECREF(page);
    return nullptr;
  }
  return page;
}

PyObject *BuildPages(PyObject *, PyObject *args) {
  PyObject *list = nullptr;
  int pages = 0;
  if (!PyArg_ParseTuple(args, "O!i:build_pages", &PyList_Type, &list, &pages)) {
    return nullptr;
  }
  // The page's data into native memory first, as the library holds it.
  std::vector<PageEntry> entries;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject *item = PyList_GET_ITEM(list, i);
    PyObject *text = PyDict_GetItemString(item, "text");
    PyObject *meta = PyDict_GetItemString(item, "meta");
    if (text == nullptr || meta == nullptr || !PyList_Check(meta)) {
      PyErr_SetString(PyExc_ValueError, "build_pages needs page entries");
      return nullptr;
    }
    PageEntry e;
    if (!WideOf(text, e.text)) return nullptr;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(meta); ++j) {
      PyObject *pair = PyList_GET_ITEM(meta, j);
      std::wstring k, v;
      if (!PySequence_Check(pair) || PySequence_Size(pair) != 2) {
        PyErr_SetString(PyExc_ValueError, "a pair is [key, value]");
        return nullptr;
      }
      PyObject *ko = PySequence_GetItem(pair, 0);
      PyObject *vo = PySequence_GetItem(pair, 1);
      const bool got =
          ko != nullptr && vo != nullptr && WideOf(ko, k) && WideOf(vo, v);
      Py_XDECREF(ko);
      Py_XDECREF(vo);
      if (!got) return nullptr;
      e.meta.emplace_back(std::move(k), std::move(v));
    }
    e.a = PyLong_AsLong(PyDict_GetItemString(item, "a"));
    e.b = PyLong_AsLong(PyDict_GetItemString(item, "b"));
    e.c = PyLong_AsLong(PyDict_GetItemString(item, "c"));
    e.v64 = PyLong_AsLongLong(PyDict_GetItemString(item, "v64"));
    if (PyErr_Occurred()) return nullptr;
    entries.push_back(std::move(e));
  }
  PyObject *last = nullptr;
  const auto start = std::chrono::steady_clock::now();
  for (int p = 0; p < pages; ++p) {
    Py_XDECREF(last);
    last = BuildPage(entries);
    if (last == nullptr) return nullptr;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if (last == nullptr) Py_RETURN_NONE;
  return Py_BuildValue(
      "(LN)",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
      last);
}

PyMethodDef kMethods[] = {
    {"deliver", DeliverEvents, METH_VARARGS,
     "deliver(callable, events, threads, path): events from native threads"},
    {"walk_pages", WalkPages, METH_VARARGS,
     "walk_pages(library, pages): ns of the library calls of change pages"},
    {"read_files", ReadFiles, METH_VARARGS,
     "read_files(files, rounds): ns of reading a file dict natively"},
    {"build_pages", BuildPages, METH_VARARGS,
     "build_pages(entries, pages): ns of building change pages natively"},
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
