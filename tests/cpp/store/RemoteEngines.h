// The running engines the remote harness and the remote-only tests use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloudmgr/remote/Pg.h"
#include "cloudmgr/remote/RemoteBackend.h"
#include "tests/engines/EngineFacts.h"

namespace storetest {

using engines::ReadEnvFile;

bool RemoteEnginesNamed();

struct RemoteEngines {
  RemoteEngines();
  // A desktop's connection string for `user` (over TCP, TLS when the
  // engines have a CA).
  std::string Conninfo(const std::string &user) const;
  std::string CaFile() const;
  // The folder of the engines' certificates (make-certs.sh), or "" when
  // they run without TLS.
  std::string TlsDir() const;
  // The administrator's connection (the superuser, over the unix socket).
  std::unique_ptr<cloudmgr::remote::Connection> Admin() const;
  // The library's settings for a desktop role.
  cloudmgr::RemoteSettings Settings(const std::string &role) const;

  // A new store with a desktop role (password `accessToken`) and its
  // content role (role + "_content", password `contentToken`).
  struct Account {
    std::string store;
    std::string role;
  };
  Account MakeAccount(cloudmgr::remote::Connection &admin,
                      const std::string &email, std::uint64_t quotaBytes,
                      std::uint32_t expirationTime,
                      const std::string &accessToken,
                      const std::string &contentToken) const;

  // The PIDs of the catalog's server processes and of radosgw.
  std::vector<int> CatalogPids() const;
  std::vector<int> ObjectStorePids() const;

  std::map<std::string, std::string> pg;
  std::map<std::string, std::string> s3;
};

class BackendHarness;
// The account of a remote harness's store.
const RemoteEngines::Account &RemoteAccountOf(BackendHarness &harness);

}  // namespace storetest
