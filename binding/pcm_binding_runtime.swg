// Typemaps and runtime pieces that give the binding the 64-bit Windows
// integer widths and a safe `self`.

%include <wchar.i>
%include <typemaps/wstring.swg>

%{
#include <new>

#include "wrapper/PyCloudMgrWrapper.h"
#include "binding/LiveObjects.h"
%}

// `long` (and the names typedef'd to it: HRESULT, LONG) is 32 bits wide, as
// are `unsigned long` and DWORD: values outside 32 bits are refused with
// OverflowError, and the overload dispatch does not accept them.
%apply int { long };
%apply unsigned int { unsigned long };

// `self`: a pointer object of the class (or an object whose `this` is one)
// that refers to a live object. None is refused everywhere except by the
// destructor, which accepts it and does nothing. The object is checked once
// every argument has been converted, right before the call: converting an
// argument may run Python code (a `this` property) that deletes it.
%typemap(in, noblock=1) PyCloudMgrWrapper *self (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, $disown | 0);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
}
%typemap(check, noblock=1) PyCloudMgrWrapper *self {
  if (!pcm::CheckSelf($1, "$symname", pcm::IsDestructor("$symname"))) {
    SWIG_fail;
  }
}

// A wide-string argument: a str, or None for a null pointer. A str with an
// embedded null character is refused with ValueError: cut at that character
// it would name another item than the caller's ("/N/report\0-v2" is not
// "/N/report").
%typemap(in, noblock=1, fragment="SWIG_AsWCharPtrAndSize") wchar_t *
    (int res, wchar_t *buf = 0, size_t size = 0, int alloc = 0) {
  res = SWIG_AsWCharPtrAndSize($input, &buf, &size, &alloc);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (buf != 0 && size > 0 && wcslen(buf) + 1 < size) {  // freed at fail:
    SWIG_exception_fail(SWIG_ValueError, "in method '" "$symname" "', argument "
                        "$argnum" " of type '" "$type" "' holds a null character");
  }
  $1 = buf;
}
%typemap(freearg, noblock=1) wchar_t * {
  if (alloc$argnum == SWIG_NEWOBJ) %delete_array(buf$argnum);
}

// The destructor goes through Destroy, which defers the deletion when it is
// asked for from inside one of the object's own callbacks.
%feature("action") PyCloudMgrWrapper::~PyCloudMgrWrapper "PyCloudMgrWrapper::Destroy(arg1);"

// No C++ exception crosses into the interpreter, and an operation that set a
// Python error (an argument of the wrong type) raises it.
%exception {
  try {
    $action
    if (PyErr_Occurred()) SWIG_fail;
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
    SWIG_fail;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected failure in $symname");
    SWIG_fail;
  }
}

// The media-type constants are str objects made from the wide texts that the
// operations send.
%typemap(constcode, noblock=1, fragment="SWIG_pwchar_descriptor,SWIG_FromWCharPtrAndSize") const wchar_t * {
  SWIG_Python_SetConstant(d, "$symname", SWIG_FromWCharPtrAndSize($value, wcslen($value)));
}

// A new object is recorded as live.
%typemap(ret) PyCloudMgrWrapper * {
  pcm::RecordLive($1);
}

%header %{
#undef SWIG_Python_InitShadowInstance

// The pointer object that `obj` stands for: obj itself, or the end of its
// chain of `this` attributes. Returns a new reference, or null (with no error
// set) when there is none or the chain does not end. Unlike the stock
// lookup it holds a reference to every object it walks, so a `this` that is
// made afresh on each read is not used after it was released.
SWIGINTERN PyObject *PcmSwigThis(PyObject *obj) {
  const int kMaxDepth = 64;
  Py_INCREF(obj);
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (SwigPyObject_Check(obj)) return obj;
    PyObject *next = PyObject_GetAttr(obj, SWIG_This());
    Py_DECREF(obj);
    if (!next) {
      PyErr_Clear();
      return NULL;
    }
    obj = next;
  }
  Py_DECREF(obj);
  return NULL;
}

// Whether a pointer object's chain of further pointer objects ends.
SWIGINTERN int PcmChainEnds(SwigPyObject *sobj) {
  const int kMaxLinks = 4096;
  int links = 0;
  for (PyObject *next = sobj->next; next; next = ((SwigPyObject *)next)->next) {
    if (++links > kMaxLinks || next == (PyObject *)sobj) return 0;
  }
  return 1;
}

// Every conversion of a wrapper argument goes through here: the stock one
// recurses without end on a looping `this` and loops on a looping chain.
SWIGINTERN int PcmConvertPtr(PyObject *obj, void **ptr, swig_type_info *ty,
                             int flags) {
  if (obj == Py_None) return SWIG_Python_ConvertPtrAndOwn(obj, ptr, ty, flags, 0);
  // A pointer object is used as it is, without touching its reference
  // count: the destructor receives the pointer object that is being
  // deallocated.
  if (SwigPyObject_Check(obj)) {
    if (!PcmChainEnds((SwigPyObject *)obj)) return SWIG_ERROR;
    return SWIG_Python_ConvertPtrAndOwn(obj, ptr, ty, flags, 0);
  }
  PyObject *sthis = PcmSwigThis(obj);
  if (!sthis) return SWIG_ERROR;
  int res = SWIG_ERROR;
  if (PcmChainEnds((SwigPyObject *)sthis)) {
    res = SWIG_Python_ConvertPtrAndOwn(sthis, ptr, ty, flags, 0);
  }
  Py_DECREF(sthis);
  return res;
}
#undef SWIG_ConvertPtr
#define SWIG_ConvertPtr(obj, pptr, type, flags) PcmConvertPtr(obj, pptr, type, flags)

// Attaches a pointer object to a proxy instance; its count message names the
// function. Appending anything but a pointer object to an instance that
// already has one is a TypeError, and so is an append that would make the
// chain loop.
SWIGINTERN PyObject *SWIG_Python_InitShadowInstance(PyObject *args) {
  PyObject *obj[2];
  if (!SWIG_Python_UnpackTuple(args, "PyCloudMgrWrapper_swiginit", 2, 2, obj))
    return NULL;
  PyObject *sthis = PcmSwigThis(obj[0]);
  if (sthis) {
    if (SwigPyObject_Check(obj[1])) {
      for (PyObject *p = sthis; p; p = ((SwigPyObject *)p)->next) {
        if (p == obj[1]) {
          Py_DECREF(sthis);
          PyErr_SetString(PyExc_TypeError,
                          "Attempt to append a SwigPyObject already in the chain");
          return NULL;
        }
      }
      if (!PcmChainEnds((SwigPyObject *)obj[1])) {
        Py_DECREF(sthis);
        PyErr_SetString(PyExc_TypeError, "Attempt to append a looping SwigPyObject chain");
        return NULL;
      }
      for (PyObject *p = ((SwigPyObject *)obj[1])->next; p; p = ((SwigPyObject *)p)->next) {
        if (p == sthis) {
          Py_DECREF(sthis);
          PyErr_SetString(PyExc_TypeError,
                          "Attempt to append a SwigPyObject already in the chain");
          return NULL;
        }
      }
    }
    PyObject *appended = SwigPyObject_append(sthis, obj[1]);
    Py_DECREF(sthis);
    if (!appended) return NULL;
    Py_DECREF(appended);
  } else {
    if (PyErr_Occurred()) return NULL;
    if (SWIG_Python_SetSwigThis(obj[0], obj[1]) != 0) return NULL;
  }
  (void)&SWIG_Python_InitShadowInstance_Stock;
  return SWIG_Py_Void();
}

// The proxy registration checks its argument before the stock one keeps it:
// the stock code takes any object as a class and reads `__swig_destroy__` as
// a C function without looking.
static PyCFunction g_pcmStockSwigRegister = NULL;

SWIGINTERN PyObject *PcmCheckedSwigRegister(PyObject *self, PyObject *obj) {
  if (!PyType_Check(obj)) {
    PyErr_SetString(PyExc_TypeError,
                    "PyCloudMgrWrapper_swigregister expects a class");
    return NULL;
  }
  PyObject *destroy = PyObject_GetAttrString(obj, "__swig_destroy__");
  if (destroy) {
    const int builtin = PyCFunction_Check(destroy);
    Py_DECREF(destroy);
    if (!builtin) {
      PyErr_SetString(PyExc_TypeError,
                      "PyCloudMgrWrapper_swigregister: __swig_destroy__ must be a "
                      "built-in function such as delete_PyCloudMgrWrapper");
      return NULL;
    }
  } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
  } else {
    return NULL;
  }
  // The stock registration replaces the type's client data without freeing
  // the record an earlier registration made.
  swig_type_info *type = SWIGTYPE_p_PyCloudMgrWrapper;
  SwigPyClientData *previous =
      type->owndata ? (SwigPyClientData *)type->clientdata : NULL;
  PyObject *result = g_pcmStockSwigRegister(self, obj);
  if (result && previous && previous != type->clientdata) {
    SwigPyClientData_Del(previous);
  }
  return result;
}

// Puts the checked registration into the method table; called at import.
// The module's function objects read their entry at each call.
SWIGINTERN void PcmInstallCheckedSwigRegister(PyMethodDef *methods) {
  for (PyMethodDef *m = methods; m->ml_name; ++m) {
    if (strcmp(m->ml_name, "PyCloudMgrWrapper_swigregister") == 0 &&
        m->ml_meth != (PyCFunction)PcmCheckedSwigRegister) {
      g_pcmStockSwigRegister = m->ml_meth;
      m->ml_meth = (PyCFunction)PcmCheckedSwigRegister;
    }
  }
}
%}
