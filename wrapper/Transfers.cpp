// Uploads and downloads of presets, thumbnails, settings, projects and media.
#include "wrapper/PyCloudMgrWrapper.h"

namespace {
PyObject *NotStarted() { return Py_BuildValue("(i,i)", 1, 0); }
}  // namespace

PyObject *PyCloudMgrWrapper::UploadPreset(int, PyObject *, PyObject *, PyObject *, PyObject *, PyObject *) { return NotStarted(); }
PyObject *PyCloudMgrWrapper::DownloadPreset(int, PyObject *, bool) { return NotStarted(); }
PyObject *PyCloudMgrWrapper::DownloadThumbs(int, PyObject *, bool) { return NotStarted(); }
PyObject *PyCloudMgrWrapper::UploadSetting(int, PyObject *, PyObject *) { return NotStarted(); }
PyObject *PyCloudMgrWrapper::DownloadSetting(int, PyObject *) { return NotStarted(); }
PyObject *PyCloudMgrWrapper::UploadProject(int, PyObject *, PyObject *, PyObject *, wchar_t *, wchar_t *) { return NotStarted(); }
PyObject *PyCloudMgrWrapper::DownloadProject(int, PyObject *) { return NotStarted(); }
PyObject *PyCloudMgrWrapper::UploadMedia(int, PyObject *, PyObject *, PyObject *) { return NotStarted(); }
PyObject *PyCloudMgrWrapper::DownloadMedia(int, PyObject *) { return NotStarted(); }
PyObject *PyCloudMgrWrapper::DownloadMediaThumbs(int, PyObject *) { return NotStarted(); }
