// Reading the caller's Python values, one way for every operation.
//
// Texts are copied into storage that belongs to one operation call, so a
// text stays valid for the whole call, also while the GIL is released, and is
// freed at its end; scratch texts, for the library calls that copy a text
// while they run, are read into two buffers that every read reuses. Integers
// are read as Python's own converters read them
// ("i", "b", "L"): an int or any object with __index__, within the target's
// range. A missing key, a value of the wrong type or range, or a container
// of the wrong type reads as the default (a null text, 0) and never leaves a
// Python error pending. All reads need the GIL.
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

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

  // The text of a str as Text reads it, in scratch buffer `slot` (0 or 1),
  // valid until the next ScratchText of the same slot: for a text that is
  // handed to a library call that copies it (a list entry, an item's paths;
  // see cloudlib/ICloudMgr.h), so a dict walk makes no heap text per entry.
  const wchar_t *ScratchText(PyObject *object, int slot);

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
  std::vector<wchar_t> m_scratch[2];
};

// Walks a dict's entries in insertion order, calling fn(keyObject,
// valueObject) with borrowed references; a non-dict has no entries. The walk
// reads the dict's own entries (PyDict_Next): it compares no keys, so no
// Python code runs, and fn must run none either (reading texts and calling
// the library run none), so the dict cannot change under the walk.
template <typename Fn>
void ForEachDictEntry(PyObject *dict, Fn &&fn) {
  if (dict == nullptr || !PyDict_Check(dict)) return;
  Py_ssize_t position = 0;
  PyObject *key = nullptr;
  PyObject *value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value) != 0) fn(key, value);
}
