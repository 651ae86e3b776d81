#include "cloudmgr/registry/Registry.h"

#include "cloudmgr/common/Config.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/local/LocalBackend.h"
#include "cloudmgr/remote/RemoteBackend.h"

namespace cloudmgr {
namespace {

std::shared_ptr<BackendProvider> LocalProvider() {
  return LocalBackendProvider();
}

// Opens with the remote settings as they are at Open.
class ConfiguredRemoteProvider final : public BackendProvider {
 public:
  std::shared_ptr<Backend> Open() override {
    auto settings = ConfiguredRemoteSettings();
    if (!settings) {
      Fail(Fault::kUnavailable,
           "the remote cloud is chosen but CLOUDMGR_CATALOG is not set");
    }
    return RemoteBackendProvider(std::move(*settings))->Open();
  }
};

std::shared_ptr<BackendProvider> RemoteProvider() {
  return std::make_shared<ConfiguredRemoteProvider>();
}

class ChoosingProvider final : public BackendProvider {
 public:
  std::shared_ptr<Backend> Open() override {
    const BackendChoice choice = ChooseBackend();
    if (choice.entry == nullptr) Fail(Fault::kBadSettings, choice.reason);
    return choice.entry->provider()->Open();
  }
};

}  // namespace

const std::vector<BackendEntry> &RegisteredBackends() {
  static const std::vector<BackendEntry> table{
      {"local", "sqlite", "directory",
       "a store in a directory on this machine: an SQLite catalog and the "
       "content beside it",
       LocalProvider},
      {"remote", "postgresql", "s3",
       "the remote cloud: a PostgreSQL catalog and an S3-compatible object "
       "store reached with the URLs it signs",
       RemoteProvider},
  };
  return table;
}

std::string BackendNames() {
  const auto &table = RegisteredBackends();
  std::string names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i > 0) names += i + 1 == table.size() ? " or " : ", ";
    names += table[i].name;
  }
  return names;
}

BackendChoice ChooseBackend() {
  BackendChoice choice;
  const auto value = ConfigValue("CLOUDMGR_BACKEND");
  if (value && !value->empty()) {
    choice.value = *value;
    choice.reason = "CLOUDMGR_BACKEND is " + *value;
  } else if (ConfiguredRemoteSettings()) {  // set, and not set empty
    choice.value = "remote";
    choice.reason = "CLOUDMGR_CATALOG is set";
  } else {
    choice.value = "local";
    choice.reason = "CLOUDMGR_CATALOG is not set";
  }
  for (const BackendEntry &entry : RegisteredBackends()) {
    if (choice.value == entry.name) {
      choice.entry = &entry;
      return choice;
    }
  }
  choice.reason = "CLOUDMGR_BACKEND is \"" + choice.value +
                  "\", which names no backend (it is one of " + BackendNames() +
                  ")";
  return choice;
}

std::shared_ptr<BackendProvider> ConfiguredBackends() {
  static const auto provider = std::make_shared<ChoosingProvider>();
  return provider;
}

}  // namespace cloudmgr
