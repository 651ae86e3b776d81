// The library's two exports. This is where the library is put together: the
// instances it makes open the backend that the settings choose.
#include "cloudlib/ICloudMgr.h"
#include "cloudmgr/adapter/CloudMgr.h"
#include "cloudmgr/local/LocalBackend.h"
#include "cloudmgr/remote/RemoteBackend.h"

namespace {

// Chooses at each Open (SetInitInfo): the remote cloud when CLOUDMGR_CATALOG
// is set, whatever a local store's location says, else the local store.
class ConfiguredProvider final : public cloudmgr::BackendProvider {
 public:
  std::shared_ptr<cloudmgr::Backend> Open() override {
    if (auto remote = cloudmgr::ConfiguredRemoteSettings()) {
      return cloudmgr::RemoteBackendProvider(std::move(*remote))->Open();
    }
    return local_->Open();
  }

 private:
  const std::shared_ptr<cloudmgr::BackendProvider> local_ =
      cloudmgr::LocalBackendProvider();
};

std::shared_ptr<cloudmgr::BackendProvider> ConfiguredBackends() {
  static const auto provider = std::make_shared<ConfiguredProvider>();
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
