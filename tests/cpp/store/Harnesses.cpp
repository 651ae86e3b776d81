// The backends the store suites run against: the local one always, the
// remote one when REMOTE_PG_ENV and REMOTE_S3_ENV name running engines
// (tools/remote/run-remote-tests.sh sets them).
#include <cstdlib>

#include "BackendHarness.h"

namespace storetest {

std::unique_ptr<BackendHarness> MakeLocalHarness(
    const std::filesystem::path &dir);
std::unique_ptr<BackendHarness> MakeRemoteHarness(
    const std::filesystem::path &dir);
bool RemoteEnginesNamed();

std::vector<std::string> HarnessNames() {
  std::vector<std::string> names{"local"};
  if (RemoteEnginesNamed()) names.emplace_back("remote");
  return names;
}

std::unique_ptr<BackendHarness> MakeHarness(const std::string &name,
                                            const std::filesystem::path &dir) {
  if (name == "local") return MakeLocalHarness(dir);
  if (name == "remote") return MakeRemoteHarness(dir);
  return nullptr;
}

}  // namespace storetest
