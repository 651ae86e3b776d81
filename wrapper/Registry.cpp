// The transfer registry: thread id to nMid and cancel flag; the retry
// handshake.
#include "wrapper/PyCloudMgrWrapper.h"

void PyCloudMgrWrapper::RegisterThread(UINT, int) {}
void PyCloudMgrWrapper::UnregisterThread(UINT) {}
int PyCloudMgrWrapper::LookupMid(UINT) { return 0; }
void PyCloudMgrWrapper::CancelThread(UINT) {}
void PyCloudMgrWrapper::SetRetry(bool) {}
bool PyCloudMgrWrapper::CheckCancel(UINT) { return false; }
bool PyCloudMgrWrapper::CheckRetry(UINT, LPCTSTR) { return false; }
PyCloudMgrWrapper::TransferStartScope::TransferStartScope(PyCloudMgrWrapper &owner) : m_owner(owner) {}
PyCloudMgrWrapper::TransferStartScope::~TransferStartScope() {}
