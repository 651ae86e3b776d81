#include "wrapper/PyArgs.h"

#include <climits>

const wchar_t *PyArgs::Text(PyObject *object) {
  if (object == nullptr || !PyUnicode_Check(object)) return nullptr;
  const Py_ssize_t length = PyUnicode_AsWideChar(object, nullptr, 0);
  if (length < 0) {
    PyErr_Clear();
    return nullptr;
  }
  // `length` counts the terminator.
  std::wstring &text =
      m_texts.emplace_back(static_cast<std::size_t>(length), L'\0');
  if (PyUnicode_AsWideChar(object, text.data(), length) < 0) {
    PyErr_Clear();
    m_texts.pop_back();
    return nullptr;
  }
  text.resize(static_cast<std::size_t>(length) - 1);
  // As Python's "u" converter: a str with an embedded null is no text (it
  // would stand for a shorter one).
  if (text.find(L'\0') != std::wstring::npos) {
    m_texts.pop_back();
    return nullptr;
  }
  return text.c_str();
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

std::int64_t PyArgs::Int64(PyObject *dict, const char *key,
                           std::int64_t fallback) {
  PyObject *value = Item(dict, key);
  if (value == nullptr || !PyLong_Check(value)) return fallback;
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow != 0 || (result == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return fallback;
  }
  return result;
}

std::int32_t PyArgs::Int32(PyObject *dict, const char *key,
                           std::int32_t fallback) {
  constexpr std::int64_t kNone = INT64_MIN;
  const std::int64_t value = Int64(dict, key, kNone);
  if (value == kNone || value < INT32_MIN || value > INT32_MAX) return fallback;
  return static_cast<std::int32_t>(value);
}

unsigned char PyArgs::UChar(PyObject *dict, const char *key,
                            unsigned char fallback) {
  constexpr std::int64_t kNone = INT64_MIN;
  const std::int64_t value = Int64(dict, key, kNone);
  if (value == kNone || value < 0 || value > UCHAR_MAX) return fallback;
  return static_cast<unsigned char>(value);
}

Py_ssize_t PyArgs::ListSize(PyObject *list) {
  if (list == nullptr || !PyList_Check(list)) return 0;
  return PyList_GET_SIZE(list);
}

PyObject *PyArgs::ListItem(PyObject *list, Py_ssize_t index) {
  if (list == nullptr || !PyList_Check(list)) return nullptr;
  if (index < 0 || index >= PyList_GET_SIZE(list)) return nullptr;
  return PyList_GET_ITEM(list, index);
}

PyObject *PyArgs::TupleItem(PyObject *tuple, Py_ssize_t index) {
  if (tuple == nullptr || !PyTuple_Check(tuple)) return nullptr;
  if (index < 0 || index >= PyTuple_GET_SIZE(tuple)) return nullptr;
  return PyTuple_GET_ITEM(tuple, index);
}
