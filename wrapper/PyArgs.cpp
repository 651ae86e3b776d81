/*
 * Turns Python values into C++ ones without letting a bad value raise. Dict reads go through Item
 * and then through Text or Integer; both kinds of text storage share ReadText, and the fixed-width
 * integer reads are calls of Integer with the target's range. A failed Python call has its error
 * cleared on the spot, so callers see just a null text or the fallback. DictOrNone is the
 * exception: it sets a TypeError for the operation to return with.
 */
#include "wrapper/PyArgs.h"

#include <climits>
#include <cstdint>
#include <cwchar>

#include "callback/PyRef.h"

namespace {

// Reads a str as Python's "u" converter reads it into `buffer` (grown when
// too small, never shrunk): its length, or -1 for anything but a str and for
// a str with an embedded null (it would stand for a shorter text). Lone
// surrogates are kept as they are.
template <typename Buffer>
Py_ssize_t ReadText(PyObject *object, Buffer &buffer) {
  if (object == nullptr || !PyUnicode_Check(object)) return -1;
  // `size` counts the terminator.
  const Py_ssize_t size = PyUnicode_AsWideChar(object, nullptr, 0);
  // An empty str has size 1, for its terminator, so it does not land here; a failed call does.
  if (size <= 0) {
    PyErr_Clear();
    return -1;
  }
  if (buffer.size() < static_cast<std::size_t>(size)) {
    buffer.resize(static_cast<std::size_t>(size));
  }
  const Py_ssize_t length = PyUnicode_AsWideChar(object, buffer.data(), size);
  if (length < 0) {
    PyErr_Clear();
    return -1;
  }
  // Searches just the characters read now, since a reused buffer may hold older text behind them.
  // For the three characters a, null, b the null at index 1 gives -1.
  if (std::wmemchr(buffer.data(), L'\0', static_cast<std::size_t>(length)) !=
      nullptr) {
    return -1;
  }
  buffer[static_cast<std::size_t>(length)] = L'\0';
  return length;
}

}  // namespace

// A deque keeps its elements in place as it grows at the end, so pointers returned earlier stay
// valid, even for short texts stored inside the string object itself.
const wchar_t *PyArgs::Text(PyObject *object) {
  std::wstring &text = m_texts.emplace_back();
  const Py_ssize_t length = ReadText(object, text);
  if (length < 0) {
    m_texts.pop_back();
    return nullptr;
  }
  // Cuts off the terminator's slot: "abc" was read into 4 characters and keeps 3.
  text.resize(static_cast<std::size_t>(length));
  return text.c_str();
}

const wchar_t *PyArgs::ScratchText(PyObject *object, int slot) {
  std::vector<wchar_t> &buffer = m_scratch[slot != 0 ? 1 : 0];
  return ReadText(object, buffer) >= 0 ? buffer.data() : nullptr;
}

const wchar_t *PyArgs::Text(PyObject *dict, const char *key) {
  return Text(Item(dict, key));
}

PyObject *PyArgs::Item(PyObject *dict, const char *key) {
  if (dict == nullptr || key == nullptr || !PyDict_Check(dict)) return nullptr;
  PyObject *name = PyUnicode_FromString(key);
  if (name == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject *value = PyDict_GetItemWithError(dict, name);
  Py_DECREF(name);
  if (value == nullptr && PyErr_Occurred()) PyErr_Clear();
  return value;
}

long long PyArgs::Integer(PyObject *object, long long min, long long max,
                          long long fallback) {
  if (object == nullptr) return fallback;
  // __index__ may run any Python code: the object is held meanwhile.
  PyRef held = PyRef::Borrow(object);
  PyRef index = PyRef::Steal(PyNumber_Index(held.get()));
  if (!index) {
    PyErr_Clear();
    return fallback;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is both a real value and the error mark; a pending error tells them apart.
  if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return fallback;
  }
  return value < min || value > max ? fallback : value;
}

std::int64_t PyArgs::Int64(PyObject *object, std::int64_t fallback) {
  return Integer(object, INT64_MIN, INT64_MAX, fallback);
}

std::int64_t PyArgs::Int64(PyObject *dict, const char *key,
                           std::int64_t fallback) {
  return Int64(Item(dict, key), fallback);
}

std::int32_t PyArgs::Int32(PyObject *dict, const char *key,
                           std::int32_t fallback) {
  return static_cast<std::int32_t>(
      Integer(Item(dict, key), INT32_MIN, INT32_MAX, fallback));
}

// 256 lies outside 0 to 255 and gives the fallback, where the cast alone would wrap it to 0.
unsigned char PyArgs::UChar(PyObject *dict, const char *key,
                            unsigned char fallback) {
  return static_cast<unsigned char>(
      Integer(Item(dict, key), 0, UCHAR_MAX, fallback));
}

bool PyArgs::DictOrNone(PyObject *object, const char *function, int position,
                        const char *name) {
  if (object == nullptr || object == Py_None || PyDict_Check(object)) {
    return true;
  }
  PyErr_Format(PyExc_TypeError,
               "in method 'PyCloudMgrWrapper_%s', argument %d (%s) must be a "
               "dict or None, not %.200s",
               function, position, name, Py_TYPE(object)->tp_name);
  return false;
}

Py_ssize_t PyArgs::ListSize(PyObject *list) {
  if (list == nullptr || !PyList_Check(list)) return 0;
  return PyList_GET_SIZE(list);
}

PyObject *PyArgs::ListItem(PyObject *list, Py_ssize_t index) {
  if (list == nullptr || !PyList_Check(list)) return nullptr;
  // The size is read afresh because PyList_GET_ITEM does no bounds check: an index taken from an
  // earlier ListSize call may lie past the end of a list that has shrunk.
  if (index < 0 || index >= PyList_GET_SIZE(list)) return nullptr;
  return PyList_GET_ITEM(list, index);
}

PyObject *PyArgs::TupleItem(PyObject *tuple, Py_ssize_t index) {
  if (tuple == nullptr || !PyTuple_Check(tuple)) return nullptr;
  if (index < 0 || index >= PyTuple_GET_SIZE(tuple)) return nullptr;
  return PyTuple_GET_ITEM(tuple, index);
}
