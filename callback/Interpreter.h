// Questions about the interpreter's own life, asked the same way for every
// interpreter version the module is built for.
#pragma once

#include <Python.h>

namespace pcm {

// Whether the interpreter has begun to finalise. The query is public from
// 3.13 on, and 3.13 dropped the private spelling that older versions have.
inline bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace pcm
