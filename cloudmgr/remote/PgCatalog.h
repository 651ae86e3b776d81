// The remote backend's catalog: PostgreSQL, reached with libpq as the
// desktop's own role (the access token is its password) and, for the
// content service's calls, as its content role. It keeps the rules of the
// catalog in the cloud.* functions of the migrations and signs the object
// store's requests of the content it keeps keys for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "cloudmgr/backend/Catalog.h"
#include "cloudmgr/remote/RemoteBackend.h"

namespace cloudmgr {

// A catalog with these settings (their catalog, store, CA file, content
// role, timeout, connection limits and feed replica), paired with a content
// store reached as `reach` says: for kSignedUrls it signs the store's
// requests and download URLs; for kDirectory it signs none, and its
// sources have no URL. Fails with Fault::kBadSettings for settings that
// cannot be used (a password in a connection string, no user, a store that
// is not a number) and 0x80040310/503 when the server does not answer.
//
// `signedInTo`, when set, is told the store each desktop sign-in chose
// before it counts as signed in; what it throws fails the sign-in (a
// content store that belongs to another store refuses it so).
std::shared_ptr<Catalog> OpenPgCatalog(
    const RemoteSettings &settings, ContentReach reach,
    std::function<void(std::int64_t store)> signedInTo = {});

}  // namespace cloudmgr
