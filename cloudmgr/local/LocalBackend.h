// The local backend: a cloud kept in a directory on this machine (the
// store), with an SQLite catalog and content blobs named by random ids.
#pragma once

#include <memory>
#include <string>

#include "cloudmgr/backend/Backend.h"

namespace cloudmgr {

// Opens the store at `root` when it is not empty, else at the location the
// environment names (CLOUDMGR_ROOT, else $XDG_DATA_HOME/CloudMgr, else
// ~/.local/share/CloudMgr), resolved at each Open().
std::shared_ptr<BackendProvider> LocalBackendProvider(std::string root = {});

}  // namespace cloudmgr
