// The running engines the remote harness and the remote-only tests use.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cloudmgr/remote/Pg.h"
#include "cloudmgr/remote/RemoteBackend.h"

namespace storetest {

// KEY=VALUE lines of the file an environment variable names (empty when
// unset or unreadable).
std::map<std::string, std::string> ReadEnvFile(const char *variable);

bool RemoteEnginesNamed();

struct RemoteEngines {
  RemoteEngines();
  // A desktop's connection string for `user` (over TCP, TLS when the
  // engines have a CA).
  std::string Conninfo(const std::string &user) const;
  std::string CaFile() const;
  // The administrator's connection (the superuser, over the unix socket).
  std::unique_ptr<cloudmgr::remote::Connection> Admin() const;
  // The library's settings for a desktop role.
  cloudmgr::RemoteSettings Settings(const std::string &role) const;

  std::map<std::string, std::string> pg;
};

}  // namespace storetest
