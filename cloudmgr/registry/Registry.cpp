/*
 * Holds the table of backends and turns the process's settings into an opened one. The provider
 * from ConfiguredBackends calls ChooseBackend, asks the chosen table entry for its own provider
 * and opens that. The remote and shared entries read their settings during that same call, so a
 * changed setting takes effect at the next Open. SharedBackendProvider bypasses the choice and
 * works with settings its caller supplies.
 */
#include "cloudmgr/registry/Registry.h"

#include <sys/stat.h>

#include <utility>

#include "cloudmgr/backend/ComposedBackend.h"
#include "cloudmgr/common/Config.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/local/DirectoryContent.h"
#include "cloudmgr/local/LocalBackend.h"
#include "cloudmgr/local/StoreDir.h"
#include "cloudmgr/remote/PgCatalog.h"
#include "cloudmgr/remote/RemoteBackend.h"

namespace cloudmgr {
namespace {

std::shared_ptr<BackendProvider> LocalProvider() {
  return LocalBackendProvider();
}

// The remote settings, or why the chosen backend cannot open.
RemoteSettings ConfiguredCatalog(const char *backend) {
  auto settings = ConfiguredRemoteSettings();
  // Reached when CLOUDMGR_BACKEND names the backend outright; the default picks "remote" only once
  // these settings exist.
  if (!settings) {
    Fail(Fault::kUnavailable, std::string("the ") + backend +
                                  " cloud is chosen but CLOUDMGR_CATALOG is "
                                  "not set");
  }
  return std::move(*settings);
}

// Opens with the remote settings as they are at Open.
class ConfiguredRemoteProvider final : public BackendProvider {
 public:
  std::shared_ptr<Backend> Open() override {
    return RemoteBackendProvider(ConfiguredCatalog("remote"))->Open();
  }
};

std::shared_ptr<BackendProvider> RemoteProvider() {
  return std::make_shared<ConfiguredRemoteProvider>();
}

// Joins a PostgreSQL catalog to a content directory. Both settings are fixed at construction, and
// each Open checks the directory afresh.
class SharedProvider final : public BackendProvider {
 public:
  SharedProvider(RemoteSettings settings, std::string contentDir)
      : settings_(std::move(settings)), contentDir_(std::move(contentDir)) {}
  std::shared_ptr<Backend> Open() override {
    struct stat st;
    if (contentDir_.empty()) {
      Fail(Fault::kBadSettings,
           "the shared cloud is chosen but CLOUDMGR_CONTENT_DIR is not set");
    }
    // Checked ahead of StoreDir, which would report a missing directory as kUnavailable instead of
    // a bad setting.
    if (Sys().stat(contentDir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Fail(Fault::kBadSettings,
           "CLOUDMGR_CONTENT_DIR names no directory: " + contentDir_);
    }
    // Throws on wrong permissions before the catalog is opened. The callback below captures the
    // pointer by value, so the directory stays open for as long as the callback is kept.
    auto dir =
        std::make_shared<const StoreDir>(contentDir_, DirSharing::kGroup);
    auto content = DirectoryContentStore(dir);
    return ComposeBackend(OpenPgCatalog(settings_, ContentReach::kDirectory,
                                        [dir](std::int64_t store) {
                                          ClaimContentDir(*dir, store);
                                        }),
                          std::move(content));
  }

 private:
  const RemoteSettings settings_;
  const std::string contentDir_;
};

// Opens with the settings as they are at Open.
class ConfiguredSharedProvider final : public BackendProvider {
 public:
  std::shared_ptr<Backend> Open() override {
    // Read first, so a missing catalog setting is reported before a missing content directory.
    RemoteSettings settings = ConfiguredCatalog("shared");
    // An unset directory becomes "", which SharedProvider::Open refuses with its own message.
    return SharedProvider(std::move(settings),
                          ConfigValue("CLOUDMGR_CONTENT_DIR").value_or(""))
        .Open();
  }
};

std::shared_ptr<BackendProvider> SharedProviderOfSettings() {
  return std::make_shared<ConfiguredSharedProvider>();
}

class ChoosingProvider final : public BackendProvider {
 public:
  std::shared_ptr<Backend> Open() override {
    const BackendChoice choice = ChooseBackend();
    // The reason then already lists the valid names, as ChooseBackend composed it.
    if (choice.entry == nullptr) Fail(Fault::kBadSettings, choice.reason);
    return choice.entry->provider()->Open();
  }
};

}  // namespace

const std::vector<BackendEntry> &RegisteredBackends() {
  // Built at the first call and kept until the program ends, so pointers into it, such as
  // BackendChoice::entry, stay valid. Names have to be unique, since ChooseBackend takes the first
  // match.
  static const std::vector<BackendEntry> table{
      {"local", "sqlite", "directory",
       "a store in a directory on this machine: an SQLite catalog and the "
       "content beside it",
       LocalProvider},
      {"remote", "postgresql", "s3",
       "the remote cloud: a PostgreSQL catalog and an S3-compatible object "
       "store reached with the URLs it signs",
       RemoteProvider},
      {"shared", "postgresql", "directory",
       "a PostgreSQL catalog shared by many desktops with the content in a "
       "directory every one of them mounts (CLOUDMGR_CONTENT_DIR on a file "
       "server)",
       SharedProviderOfSettings},
  };
  return table;
}

std::string BackendNames() {
  const auto &table = RegisteredBackends();
  std::string names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // With three rows the separators are ", " before the second and " or " before the last:
    // "local, remote or shared".
    if (i > 0) names += i + 1 == table.size() ? " or " : ", ";
    names += table[i].name;
  }
  return names;
}

BackendChoice ChooseBackend() {
  BackendChoice choice;
  const auto value = ConfigValue("CLOUDMGR_BACKEND");
  // A value set to nothing counts as unset and falls through to the defaults.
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
  // The defaults are looked up here as well, so "remote" and "local" must remain names in the
  // table. The match is exact: "Local" finds nothing.
  for (const BackendEntry &entry : RegisteredBackends()) {
    if (choice.value == entry.name) {
      choice.entry = &entry;
      return choice;
    }
  }
  // Replaces the earlier reason; only an explicit CLOUDMGR_BACKEND gets here, because both
  // defaults are in the table.
  choice.reason = "CLOUDMGR_BACKEND is \"" + choice.value +
                  "\", which names no backend (it is one of " + BackendNames() +
                  ")";
  return choice;
}

std::shared_ptr<BackendProvider> SharedBackendProvider(RemoteSettings settings,
                                                       std::string contentDir) {
  return std::make_shared<SharedProvider>(std::move(settings),
                                          std::move(contentDir));
}

std::shared_ptr<BackendProvider> ConfiguredBackends() {
  // One instance serves all callers, which works because the provider holds no state between
  // opens.
  static const auto provider = std::make_shared<ChoosingProvider>();
  return provider;
}

}  // namespace cloudmgr
