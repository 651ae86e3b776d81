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
// destructor, which accepts it and does nothing.
%typemap(in, noblock=1) PyCloudMgrWrapper *self (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, $disown | 0);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
  if (!pcm::CheckSelf(SWIG_Python_GetSwigThis($input), argp,
                      "$symname", pcm::IsDestructor("$symname"))) {
    SWIG_fail;
  }
}

// No C++ exception crosses into the interpreter.
%exception {
  try {
    $action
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

// A new object is recorded with the pointer object that owns it.
%typemap(ret) PyCloudMgrWrapper * {
  pcm::RecordLive($1, SWIG_Python_GetSwigThis($result));
}

%header %{
#undef SWIG_Python_InitShadowInstance
// Attaches a pointer object to a proxy instance; its count message names the
// function. Appending anything but a pointer object to an instance that
// already has one is a TypeError.
SWIGINTERN PyObject *SWIG_Python_InitShadowInstance(PyObject *args) {
  PyObject *obj[2];
  if (!SWIG_Python_UnpackTuple(args, "PyCloudMgrWrapper_swiginit", 2, 2, obj))
    return NULL;
  SwigPyObject *sthis = SWIG_Python_GetSwigThis(obj[0]);
  if (sthis) {
    PyObject *appended = SwigPyObject_append((PyObject *)sthis, obj[1]);
    if (!appended) return NULL;
    Py_DECREF(appended);
  } else {
    if (SWIG_Python_SetSwigThis(obj[0], obj[1]) != 0) return NULL;
  }
  (void)&SWIG_Python_InitShadowInstance_Stock;
  return SWIG_Py_Void();
}
%}
