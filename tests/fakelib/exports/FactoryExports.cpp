// The two factory exports of the cloud library. The variants of the fake
// leave one of them out (FAKECLOUD_NO_CREATE, FAKECLOUD_NO_RELEASE).
#include "cloudlib/ICloudMgr.h"
#include "tests/fakelib/FakeCloudMgr.h"

#ifndef FAKECLOUD_NO_CREATE
CLOUDMGR_EXPORT ICloudMgr *CreateOVCloudMgr() {
  return fakecloud::CreateInstance();
}
#endif

#ifndef FAKECLOUD_NO_RELEASE
CLOUDMGR_EXPORT HRESULT ReleaseOVCloudMgr(ICloudMgr *pMgr) {
  return fakecloud::ReleaseInstance(pMgr);
}
#endif
