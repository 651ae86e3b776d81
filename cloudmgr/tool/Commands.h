// The commands of cloudmgr-store, one function each: it adds its subcommand
// to `commands` with its options and the action that runs it (see
// ToolSupport.h). A new command is a new function here, listed in
// kCommands (CloudMgrStoreTool.cpp).
#pragma once

#include "ToolSupport.h"

namespace cloudmgr::tool {

// StoreCommands.cpp: creating a store and editing its settings.
void AddInit(Commands &commands);
void AddAddToken(Commands &commands);
void AddRevokeToken(Commands &commands);
void AddSetLink(Commands &commands);
void AddSetEmail(Commands &commands);
void AddSetQuota(Commands &commands);
void AddSetExpires(Commands &commands);
void AddShow(Commands &commands);

// ListCommands.cpp: ls and du of the local store; of the remote cloud, in
// the remote group (RemoteCommands.cpp adds them).
void AddList(Commands &commands);
void AddRemoteList(Commands &commands, CLI::App *group);

// ConfigCommand.cpp
void AddConfig(Commands &commands);

// VerifyCommand.cpp
void AddVerify(Commands &commands);

// GcCommand.cpp
void AddGc(Commands &commands);

// BackupCommand.cpp
void AddBackup(Commands &commands);

// RemoteCommands.cpp: the `remote` group, the remote cloud's commands.
void AddRemote(Commands &commands);

}  // namespace cloudmgr::tool
