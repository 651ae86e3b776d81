// Initialisation, sign-in, account information, service links and expiry.
#include "wrapper/PyCloudMgrWrapper.h"

int PyCloudMgrWrapper::InitMgr(PyObject *) { return 1; }
PyObject *PyCloudMgrWrapper::MGRAuthorization(PyObject *) { return Py_BuildValue("(i,i)", 1, -1); }
int PyCloudMgrWrapper::HXAuthorization(PyObject *) { return 0; }
PyObject *PyCloudMgrWrapper::GetAccountInfoEmail() { return Py_BuildValue("(i,{})", 1); }
PyObject *PyCloudMgrWrapper::GetAccountInfoURL() { return Py_BuildValue("(i,{})", 1); }
PyObject *PyCloudMgrWrapper::GetAccountInfoStorage() { return Py_BuildValue("(i,{})", 1); }
PyObject *PyCloudMgrWrapper::GetSubscriptionSignInURL() { return Py_BuildValue("(i,{})", 1); }
PyObject *PyCloudMgrWrapper::GetHowToURL() { return Py_BuildValue("(i,{})", 1); }
PyObject *PyCloudMgrWrapper::GetCloudUploadedPresetURL() { return Py_BuildValue("(i,{})", 1); }
PyObject *PyCloudMgrWrapper::GetCloudUploadedMediaURL() { return Py_BuildValue("(i,{})", 1); }
PyObject *PyCloudMgrWrapper::m_fnGetInfoURL(ICloudMgr::E_INFO_URL_TYPE) { return Py_BuildValue("(i,{})", 1); }
PyObject *PyCloudMgrWrapper::CheckCloudServiceExpired() { return Py_BuildValue("(i,i)", 1, 0); }
