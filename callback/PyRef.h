// An owned reference to a Python object; the interpreter lock must be held
// wherever one is created, reset or destroyed while it holds an object.
#pragma once

#include <Python.h>

#include <utility>

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef Steal(PyObject *object) { return PyRef(object); }
  // Takes a new reference to a borrowed object (may be null).
  static PyRef Borrow(PyObject *object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  ~PyRef() { Py_XDECREF(m_object); }
  PyRef(PyRef &&other) noexcept
      : m_object(std::exchange(other.m_object, nullptr)) {}
  PyRef &operator=(PyRef &&other) noexcept {
    if (this != &other) {
      Py_XDECREF(m_object);
      m_object = std::exchange(other.m_object, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef &) = delete;
  PyRef &operator=(const PyRef &) = delete;

  PyObject *get() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }
  // Hands the reference to the caller.
  PyObject *release() { return std::exchange(m_object, nullptr); }

 private:
  explicit PyRef(PyObject *object) : m_object(object) {}
  PyObject *m_object = nullptr;
};
