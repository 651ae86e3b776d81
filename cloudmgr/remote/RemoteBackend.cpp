/*
 * Turns the library's configuration into settings, and the settings into a provider whose Open()
 * joins a PostgreSQL catalog to an S3 content store. A number that is unparsable or out of range
 * is dropped without an error, so its default stays.
 */
#include "cloudmgr/remote/RemoteBackend.h"

#include <utility>

#include "cloudmgr/backend/ComposedBackend.h"
#include "cloudmgr/common/Config.h"
#include "cloudmgr/remote/PgCatalog.h"
#include "cloudmgr/remote/S3ContentStore.h"

namespace cloudmgr {
namespace {

class RemoteProvider final : public BackendProvider {
 public:
  explicit RemoteProvider(RemoteSettings settings)
      : settings_(std::move(settings)) {}
  std::shared_ptr<Backend> Open() override {
    // The store gets no address or credentials here: the catalog, opened with kSignedUrls, signs
    // its requests.
    S3Settings content;
    content.caFile = settings_.caFile;
    content.timeoutSeconds = settings_.timeoutSeconds;
    content.parallelParts = settings_.parallelParts;
    return ComposeBackend(OpenPgCatalog(settings_, ContentReach::kSignedUrls),
                          OpenS3ContentStore(content));
  }

 private:
  const RemoteSettings settings_;
};

}  // namespace

std::optional<RemoteSettings> ConfiguredRemoteSettings() {
  // An empty value turns off a catalog that a configuration file names.
  auto catalog = ConfigValue("CLOUDMGR_CATALOG");
  if (!catalog || catalog->empty()) return std::nullopt;
  RemoteSettings s;
  s.catalog = *catalog;
  s.store = ConfigValue("CLOUDMGR_STORE").value_or("");
  s.caFile = ConfigValue("CLOUDMGR_CA_FILE").value_or("");
  s.contentUser = ConfigValue("CLOUDMGR_CONTENT_USER").value_or("");
  if (auto text = ConfigValue("CLOUDMGR_NET_TIMEOUT")) {
    const auto n = ParseSize(*text);
    // The range is checked before the cast, so a huge value cannot wrap: 3600 is taken, 3601
    // leaves 30.
    if (n && *n >= 2 && *n <= 3600) s.timeoutSeconds = static_cast<int>(*n);
  }
  // The transfer limit doubles as the cap on catalog connections.
  s.maxConnections = ConfiguredMaxTransfers().value_or(s.maxConnections);
  if (auto text = ConfigValue("CLOUDMGR_IDLE_TIMEOUT")) {
    const auto n = ParseSize(*text);
    if (n && *n >= 1 && *n <= 86400)
      s.idleTimeoutSeconds = static_cast<int>(*n);
  }
  if (auto text = ConfigValue("CLOUDMGR_PARALLEL_PARTS")) {
    const auto n = ParseSize(*text);
    // An upper bound only: S3Upload also keeps parts in flight within 512 MiB, so 128 MiB parts go
    // at most 4 at once even with 16 here.
    if (n && *n >= 1 && *n <= 16) s.parallelParts = *n;
  }
  s.feedReplica = ConfigValue("CLOUDMGR_FEED_REPLICA").value_or("");
  return s;
}

std::shared_ptr<BackendProvider> RemoteBackendProvider(
    RemoteSettings settings) {
  return std::make_shared<RemoteProvider>(std::move(settings));
}

}  // namespace cloudmgr
