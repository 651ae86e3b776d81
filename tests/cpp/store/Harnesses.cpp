// The backends the store suites run against: every backend of the
// library's table (cloudmgr/registry/Registry.h), by its name, each through
// its harness; those that need the remote engines only when REMOTE_PG_ENV
// and REMOTE_S3_ENV name running ones (tools/remote/run-remote-tests.sh
// sets them).
#include <cstdlib>

#include "BackendHarness.h"
#include "cloudmgr/registry/Registry.h"

namespace storetest {

std::unique_ptr<BackendHarness> MakeLocalHarness(
    const std::filesystem::path &dir);
std::unique_ptr<BackendHarness> MakeRemoteHarness(
    const std::filesystem::path &dir);
std::unique_ptr<BackendHarness> MakeSharedHarness(
    const std::filesystem::path &dir);
bool RemoteEnginesNamed();

namespace {

struct HarnessEntry {
  const char *backend;  // its name in the library's table
  std::unique_ptr<BackendHarness> (*make)(const std::filesystem::path &);
  bool needsEngines;
};

constexpr HarnessEntry kHarnesses[] = {
    {"local", MakeLocalHarness, false},
    {"remote", MakeRemoteHarness, true},
    // Needs only the catalog; the engines' settings come together.
    {"shared", MakeSharedHarness, true},
};

const HarnessEntry *HarnessOf(const std::string &backend) {
  for (const HarnessEntry &h : kHarnesses) {
    if (backend == h.backend) return &h;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> HarnessNames() {
  std::vector<std::string> names;
  for (const cloudmgr::BackendEntry &entry : cloudmgr::RegisteredBackends()) {
    const HarnessEntry *h = HarnessOf(entry.name);
    if (h != nullptr && (!h->needsEngines || RemoteEnginesNamed())) {
      names.emplace_back(entry.name);
    }
  }
  return names;
}

std::vector<std::string> UnharnessedBackends() {
  std::vector<std::string> names;
  for (const cloudmgr::BackendEntry &entry : cloudmgr::RegisteredBackends()) {
    if (HarnessOf(entry.name) == nullptr) names.emplace_back(entry.name);
  }
  return names;
}

std::unique_ptr<BackendHarness> MakeHarness(const std::string &name,
                                            const std::filesystem::path &dir) {
  const HarnessEntry *h = HarnessOf(name);
  return h != nullptr ? h->make(dir) : nullptr;
}

}  // namespace storetest
