// What the store suites need of a backend beyond the library's interface:
// making a store, opening it, and looking at what it keeps. One harness per
// backend; the suites run against each one that is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloudmgr/backend/Backend.h"

namespace storetest {

struct NewStore {
  std::uint64_t quotaBytes = 0;
  std::string email;
  std::uint32_t expirationTime = 0;
  std::string accessToken;
  std::string contentToken;
  std::map<int, std::string> links;
};

class BackendHarness {
 public:
  virtual ~BackendHarness() = default;
  // Creates the test's store.
  virtual void MakeStore(const NewStore &wanted) = 0;
  // Opens the test's store.
  virtual std::shared_ptr<cloudmgr::BackendProvider> Provider() = 0;
  // Opens a location where no store is.
  virtual std::shared_ptr<cloudmgr::BackendProvider> MissingStore() = 0;
  virtual void SetQuota(std::uint64_t bytes) = 0;
  virtual void RevokeAccessTokens() = 0;
  // Content objects kept, and uploads in progress (their partial content).
  virtual std::size_t ContentCount() = 0;
  virtual std::size_t PendingUploads() = 0;
  // Overwrites every stored content with other bytes of the same size.
  virtual void CorruptAllContent() = 0;
  // Gives the item at `from` (not what is below it) the path `to` behind
  // the library's back, as a store made before the name rules may have it
  // (UTF-8 paths).
  virtual void RenameAsBefore(const std::string &from,
                              const std::string &to) = 0;
};

// The backends of the library's table the suites run against here, by
// name.
std::vector<std::string> HarnessNames();
// The backends of the library's table that have no harness (none should).
std::vector<std::string> UnharnessedBackends();
// A harness for the named backend working in `dir`.
std::unique_ptr<BackendHarness> MakeHarness(const std::string &name,
                                            const std::filesystem::path &dir);

}  // namespace storetest
