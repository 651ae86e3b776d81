// What the throwaway engines of tools/remote/with-engines.sh leave for their
// users: the env files REMOTE_PG_ENV and REMOTE_S3_ENV name (KEY=VALUE lines
// that pg-up.sh and ceph-up.sh write) and the daemons' pid files. Shared by
// the remote test harness and the load generator of bench/scale.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace engines {

// KEY=VALUE lines of the file an environment variable names (empty when
// the variable is unset or empty, or the file unreadable).
std::map<std::string, std::string> ReadEnvFile(const char *variable);

// The pid a pid file holds (0 when there is none).
int PidIn(const std::filesystem::path &file);

// The parent of a process, from /proc/<pid>/stat (0 when it is gone).
int ParentOf(const std::string &pid);

}  // namespace engines
