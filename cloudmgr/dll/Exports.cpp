// The library's two exports.
#include "cloudlib/ICloudMgr.h"
#include "cloudmgr/store/CloudMgr.h"

CLOUDMGR_EXPORT ICloudMgr *CreateOVCloudMgr() {
  return cloudmgr::NewCloudMgr();
}

CLOUDMGR_EXPORT HRESULT ReleaseOVCloudMgr(ICloudMgr *instance) {
  return cloudmgr::DeleteCloudMgr(instance);
}
