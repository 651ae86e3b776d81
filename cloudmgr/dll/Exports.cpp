// The library's two exports. This is where the library is put together: the
// instances it makes open the backend that the settings choose.
#include "cloudlib/ICloudMgr.h"
#include "cloudmgr/adapter/CloudMgr.h"
#include "cloudmgr/local/LocalBackend.h"

namespace {

std::shared_ptr<cloudmgr::BackendProvider> ConfiguredBackends() {
  static const auto provider = cloudmgr::LocalBackendProvider();
  return provider;
}

}  // namespace

CLOUDMGR_EXPORT ICloudMgr *CreateOVCloudMgr() {
  try {
    return cloudmgr::NewCloudMgr(ConfiguredBackends());
  } catch (...) {
    return nullptr;
  }
}

CLOUDMGR_EXPORT HRESULT ReleaseOVCloudMgr(ICloudMgr *instance) {
  return cloudmgr::DeleteCloudMgr(instance);
}
