// The library's two exports. This is where the library is put together: the
// instances it makes open the backend that the settings choose from the
// registry's table.
#include "cloudlib/ICloudMgr.h"
#include "cloudmgr/adapter/CloudMgr.h"
#include "cloudmgr/registry/Registry.h"

CLOUDMGR_EXPORT ICloudMgr *CreateOVCloudMgr() {
  try {
    return cloudmgr::NewCloudMgr(cloudmgr::ConfiguredBackends());
  } catch (...) {
    return nullptr;
  }
}

CLOUDMGR_EXPORT HRESULT ReleaseOVCloudMgr(ICloudMgr *instance) {
  return cloudmgr::DeleteCloudMgr(instance);
}
