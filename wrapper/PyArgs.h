// Reading the caller's Python values, one way for every operation.
//
// Texts are copied into storage that belongs to one operation call, so a
// text stays valid for the whole call, also while the GIL is released, and is
// freed at its end. Integers are read as Python's own converters read them
// ("i", "b", "L"): an int or any object with __index__, within the target's
// range. A missing key, a value of the wrong type or range, or a container
// of the wrong type reads as the default (a null text, 0) and never leaves a
// Python error pending. All reads need the GIL.
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <string>

class PyArgs {
 public:
  PyArgs() = default;
  PyArgs(const PyArgs &) = delete;
  PyArgs &operator=(const PyArgs &) = delete;

  // The text of a str object, or null for anything else, also for a str
  // with an embedded null. Lone surrogates are kept as they are.
  const wchar_t *Text(PyObject *object);
  // The text under dict[key]; null when dict is not a dict, the key is
  // missing, or the value is not a str.
  const wchar_t *Text(PyObject *dict, const char *key);

  // An integer object's value (an int, or an object with __index__), or
  // `fallback` when it is none or lies outside [min, max].
  static long long Integer(PyObject *object, long long min, long long max,
                           long long fallback);
  static std::int64_t Int64(PyObject *object, std::int64_t fallback = 0);

  // Integer values under dict[key], as "L", "i" and "b" read them. Each gives
  // `fallback` when the key is missing, the value is no integer, or it does
  // not fit the target type.
  static std::int64_t Int64(PyObject *dict, const char *key,
                            std::int64_t fallback = 0);
  static std::int32_t Int32(PyObject *dict, const char *key,
                            std::int32_t fallback);
  static unsigned char UChar(PyObject *dict, const char *key,
                             unsigned char fallback);

  // Whether `object` may stand for a dict argument: a dict, None (no
  // entries), or null (the operation's own default). Anything else sets
  // TypeError "in method 'PyCloudMgrWrapper_<function>', argument <position>
  // (<name>) must be a dict or None, not <type>" and gives false; the
  // operation then returns at once and the binding raises the error.
  static bool DictOrNone(PyObject *object, const char *function, int position,
                         const char *name);

  // The value under dict[key] (borrowed), or null; never sets an error.
  static PyObject *Item(PyObject *dict, const char *key);

  // The entries of a list (0 for anything that is not a list) and entry i
  // (borrowed; null when absent).
  static Py_ssize_t ListSize(PyObject *list);
  static PyObject *ListItem(PyObject *list, Py_ssize_t index);
  // Element i of a tuple (borrowed; null when not a tuple or out of range).
  static PyObject *TupleItem(PyObject *tuple, Py_ssize_t index);

 private:
  std::deque<std::wstring> m_texts;
};

// Walks a dict's entries in insertion order, calling fn(keyObject,
// valueObject) with borrowed references; a non-dict has no entries. The
// walk takes its own snapshot of the keys, so the callback may read freely.
template <typename Fn>
void ForEachDictEntry(PyObject *dict, Fn &&fn) {
  if (dict == nullptr || !PyDict_Check(dict)) return;
  PyObject *keys = PyDict_Keys(dict);
  if (keys == nullptr) {
    PyErr_Clear();
    return;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys); ++i) {
    PyObject *key = PyList_GET_ITEM(keys, i);
    PyObject *value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) PyErr_Clear();
    fn(key, value);
  }
  Py_DECREF(keys);
}
