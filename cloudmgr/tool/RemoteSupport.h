// What the remote commands (cloudmgr-store remote ...) share: the group's
// options, the administrator's connection, secrets read from standard input
// or a prompt, and the checks of their values.
#pragma once

#include <memory>
#include <string>

#include "ToolSupport.h"
#include "cloudmgr/remote/Admin.h"
#include "cloudmgr/remote/Pg.h"

namespace cloudmgr::tool {

// The options of the `remote` group, which its commands read.
struct RemoteOptions {
  std::string admin;   // --admin, else CLOUDMGR_ADMIN_CATALOG
  std::string caFile;  // --ca-file, else the setting CLOUDMGR_CA_FILE
  std::string CaFile() const;
};
using RemoteShared = std::shared_ptr<const RemoteOptions>;

// The administrator's connection. Its password is PGPASSWORD's or
// ~/.pgpass's; when neither has one and standard input is a terminal, it is
// asked for. No connection string: a usage error.
std::unique_ptr<remote::Admin> OpenAdmin(const RemoteOptions &options);

// One line of standard input, or, when it is a terminal, what is typed at
// `prompt` (not echoed). Fails when there is none.
remote::SecretText ReadSecret(const char *prompt);

// A libpq connection string that holds no password (a secret never goes on
// a command line).
CLI::Validator ConnInfoValue();
// A role name the catalog takes: lower-case letters, digits and _, at most
// `longest` characters, not cloud_* or pg_*.
CLI::Validator RoleValue(std::size_t longest);
// A store id: 1 to 2^63 - 1.
CLI::Validator StoreIdValue();
// The option --content-dir DIR of a command on one store: an existing
// directory.
CLI::Option *AddContentDir(Commands &commands, CLI::App *sub,
                           std::string &contentDir, const char *help);
// Whether `store` keeps its content in a directory, whose mount a command
// on its content then needs: a usage error when `contentDir` is empty for
// such a store, or given for an object-store store.
bool InContentDir(remote::Admin &admin, std::int64_t store,
                  const std::string &contentDir);
// The longest desktop role: its content role adds "_content" within the 63
// characters of a role name.
constexpr std::size_t kLongestDesktopRole = 55;
constexpr std::size_t kLongestRole = 63;

// The commands of the group (RemoteCommands.cpp, RemoteMoveCommand.cpp,
// RemoteCheckCommand.cpp).
void AddRemoteMoveLocal(Commands &commands, CLI::App *group,
                        const RemoteShared &options);
void AddRemoteCheck(Commands &commands, CLI::App *group);

}  // namespace cloudmgr::tool
