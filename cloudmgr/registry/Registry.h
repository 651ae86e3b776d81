// The one table of the backends the library can open: each a catalog with
// a content store, named by the value of the setting CLOUDMGR_BACKEND that
// chooses it. The library's composition root, the store test harnesses
// and `cloudmgr-store config` read it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloudmgr/backend/Backend.h"
#include "cloudmgr/remote/RemoteBackend.h"

namespace cloudmgr {

struct BackendEntry {
  const char *name;     // the value of CLOUDMGR_BACKEND
  const char *catalog;  // the catalog's kind
  const char *content;  // the content store's kind
  const char *summary;
  // Opens backends of this kind with the library's settings.
  std::shared_ptr<BackendProvider> (*provider)();
};

// Every backend, in the table's order.
const std::vector<BackendEntry> &RegisteredBackends();

// The backend the settings choose, and why.
struct BackendChoice {
  const BackendEntry *entry = nullptr;  // null: the value names none
  std::string value;                    // CLOUDMGR_BACKEND's, or the default
  std::string reason;
};
// CLOUDMGR_BACKEND when it is set (and not empty); else the rule for
// stores configured before it: "remote" when CLOUDMGR_CATALOG is set,
// "local" otherwise.
BackendChoice ChooseBackend();

// The names of the backends, "a, b or c", for messages.
std::string BackendNames();

// Opens backends of the PostgreSQL catalog with these settings over the
// content directory `contentDir` a mount's group shares (StoreDir's
// DirSharing::kGroup). Open() fails with 0x80040307 when the directory is
// missing or not setgid, when the catalog's store keeps its content in the
// object store (at sign-in), and as the remote backend's for the catalog.
std::shared_ptr<BackendProvider> SharedBackendProvider(RemoteSettings settings,
                                                       std::string contentDir);

// A provider that chooses at each Open (SetInitInfo): an unknown
// CLOUDMGR_BACKEND fails it with 0x80040307/400.
std::shared_ptr<BackendProvider> ConfiguredBackends();

}  // namespace cloudmgr
