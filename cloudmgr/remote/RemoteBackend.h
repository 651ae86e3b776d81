// The remote backend: the catalog in PostgreSQL, reached with libpq as the
// desktop's own role (the access token is its password), and the content in
// an S3-compatible object store, reached with the URLs the catalog presigns.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "cloudmgr/backend/Backend.h"
#include "cloudmgr/remote/Pg.h"

namespace cloudmgr {

struct RemoteSettings {
  // A libpq connection string naming the desktop's role (user=), without a
  // password.
  std::string catalog;
  // The store's id; empty: the role's only store.
  std::string store;
  // The CA certificate file that verifies both engines; empty: the
  // system's.
  std::string caFile;
  // The content service's role; empty: the desktop role's name + "_content".
  std::string contentUser;
  // Connecting, and the longest wait for an answer or a stalled transfer.
  int timeoutSeconds = 30;
  // Catalog connections the process holds at most.
  int maxConnections = 8;
  // Parts of a multipart upload sent at once.
  std::size_t parallelParts = 4;
  // Seconds a catalog connection nobody uses stays open.
  int idleTimeoutSeconds = remote::kDefaultIdleTimeoutSeconds;
};

// The settings from the library's configuration (CLOUDMGR_CATALOG,
// CLOUDMGR_STORE, CLOUDMGR_CA_FILE, CLOUDMGR_CONTENT_USER,
// CLOUDMGR_NET_TIMEOUT, CLOUDMGR_MAX_TRANSFERS, CLOUDMGR_IDLE_TIMEOUT,
// CLOUDMGR_PARALLEL_PARTS); nullopt when CLOUDMGR_CATALOG is not set.
std::optional<RemoteSettings> ConfiguredRemoteSettings();

// Opens remote backends with these settings. Open() fails with 0x80040307
// for settings that cannot be used (a password in the connection string, no
// user, a store that is not a number) and 0x80040310/503 when the catalog's
// server does not answer.
std::shared_ptr<BackendProvider> RemoteBackendProvider(RemoteSettings settings);

}  // namespace cloudmgr
