// Change feed paging of the storage and the content service.
#include "wrapper/PyCloudMgrWrapper.h"

PyObject *PyCloudMgrWrapper::GetTotalPageNum(int) { return Py_BuildValue("(i,i)", 1, 0); }
PyObject *PyCloudMgrWrapper::GetTotalPageNumHX(int const, long const) { return Py_BuildValue("(i,i)", 1, 0); }
PyObject *PyCloudMgrWrapper::GetChangesByPageIdx(PyObject *) { return Py_BuildValue("(i,{})", 1); }
