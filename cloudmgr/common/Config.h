// The library's settings. Each one is read from the environment variable of
// its name, else from the user's configuration file
// ($XDG_CONFIG_HOME/CloudMgr/cloudmgr.conf, by default
// ~/.config/CloudMgr/cloudmgr.conf), else from the machine's
// (/etc/cloudmgr/cloudmgr.conf). A configuration file holds NAME=VALUE
// lines; blank lines and lines starting with '#' are skipped, and so is a
// file that is not a small regular file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cloudmgr {

struct ConfigFiles {
  std::string user;     // empty: the default location
  std::string machine;  // empty: /etc/cloudmgr/cloudmgr.conf
};

// The value of one setting, or nullopt when no source sets it. A value set
// to the empty text counts as set.
std::optional<std::string> ConfigValue(const char *name,
                                       const ConfigFiles &files = {});

// One setting with where its value came from: "environment", or the path
// of the configuration file that sets it; empty when nothing sets it.
struct ResolvedSetting {
  std::optional<std::string> value;
  std::string source;
};
ResolvedSetting ResolveSetting(const char *name, const ConfigFiles &files = {});

// A configuration file as the library sees it: its path (empty when there
// is none, as for a user without a home directory) and "read", "absent",
// or why it is skipped ("larger than 64 KiB", "not a regular file",
// "cannot be read: ...").
struct ConfigFileState {
  std::string role;  // "user" or "machine"
  std::string path;
  std::string state;
};
// The user's file, then the machine's.
std::vector<ConfigFileState> ConfigFileStates(const ConfigFiles &files = {});

// The names of the settings the library reads. A new setting is listed
// here, so that `cloudmgr-store config` and the doctor show it.
const std::vector<std::string> &LibrarySettingNames();

// The user's home directory: $HOME, else the password database's, else "".
std::string HomeDirectory();

// A size in bytes: digits with an optional K, M, G or T suffix (powers of
// 1024, case-insensitive, an optional trailing "B" or "iB"). nullopt when
// the text is not one, or when it is one of more than 2^64 - 1 bytes, which
// `tooLarge` (when given) tells apart.
std::optional<std::uint64_t> ParseSize(const std::string &text,
                                       bool *tooLarge = nullptr);

// CLOUDMGR_MAX_TRANSFERS: the transfers a process runs at once (and the
// catalog connections the remote backend holds), 1 to 1024; nullopt when it
// is not set or not such a number, and the caller keeps its default.
std::optional<int> ConfiguredMaxTransfers(const ConfigFiles &files = {});

}  // namespace cloudmgr
