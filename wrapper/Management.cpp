// Cloud file management: delete, existence checks, copy, upload-complete.
#include "wrapper/PyCloudMgrWrapper.h"

int PyCloudMgrWrapper::HandleUploadComplete(wchar_t *, wchar_t *) { return 1; }
int PyCloudMgrWrapper::DeleteCloudFolder(wchar_t *) { return 1; }
HRESULT PyCloudMgrWrapper::CheckIfCloudFileExist(LPCWSTR, bool &, __int64 *) { return E_FAIL; }
PyObject *PyCloudMgrWrapper::CheckFileExist(wchar_t *) { return Py_BuildValue("(i,{})", 1); }
int PyCloudMgrWrapper::DeleteCloudSingleFile(wchar_t *) { return 1; }
int PyCloudMgrWrapper::CopyFolderFiles(wchar_t *, wchar_t *, PyObject *) { return 1; }
