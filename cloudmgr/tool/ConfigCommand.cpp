// config: the library's settings as the library resolves them (its own
// code: cloudmgr/common/Config.h and the store's location), where each
// came from, the configuration files it looked at, which cloud it opens,
// and for a local store whether it is there, may be read, and opens. The
// doctor (pycloudmgr.doctor) asks this instead of knowing the rules.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "Commands.h"
#include "cloudmgr/common/Config.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/local/LocalBackend.h"
#include "cloudmgr/registry/Registry.h"
#include "cloudmgr/remote/Pg.h"

namespace cloudmgr::tool {
namespace {

using nlohmann::ordered_json;

std::string UserName(uid_t uid) {
  if (const passwd *pw = ::getpwuid(uid); pw != nullptr && pw->pw_name) {
    return pw->pw_name;
  }
  return "uid " + std::to_string(uid);
}

// Why this process may not read `path`, when that is the cause: its owner
// and mode, and who asks.
std::string NotPermitted(const std::string &path, const std::string &what) {
  struct stat st;
  std::string detail = what + " may not be read by " + UserName(::geteuid());
  if (Sys().stat(path.c_str(), &st) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(st.st_mode & 07777));
    detail += " (it belongs to " + UserName(st.st_uid) + ", mode " + mode + ")";
  }
  return detail;
}

struct StoreState {
  std::string state;  // ok, none, not permitted, damaged
  std::string detail;
};

bool Exists(const std::string &path) {
  struct stat st;
  return Sys().lstat(path.c_str(), &st) == 0;
}

// Whether the library opens the local store at `root`, and if not, which
// of three causes it is: no store there, a store this user may not read,
// or a store that is damaged.
StoreState ProbeStore(const StoreLayout &layout) {
  const std::string &root = layout.root();
  std::string opened;
  try {
    LocalBackendProvider(root)->Open();  // what InitMgr does
    return {"ok", "the library opens it"};
  } catch (const CloudError &e) {
    opened = e.what();
  }
  struct stat st;
  if (Sys().stat(root.c_str(), &st) != 0) {
    if (errno == EACCES) {
      // The first folder on the way that this user may not pass.
      std::string above;
      for (std::size_t slash = root.find('/', 1); slash != std::string::npos;
           slash = root.find('/', slash + 1)) {
        above = root.substr(0, slash);
        if (Sys().access(above.c_str(), X_OK) != 0) break;
      }
      return {"not permitted", NotPermitted(above, "the folder " + above)};
    }
    return {"none", "no such directory"};
  }
  if (!S_ISDIR(st.st_mode)) return {"none", "not a directory"};
  UniqueFd dir(Sys().open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!dir.valid() && errno == EACCES) {
    return {"not permitted", NotPermitted(root, "the directory")};
  }
  for (const std::string &path :
       {layout.SettingsPath(), layout.CatalogPath()}) {
    UniqueFd fd(Sys().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd.valid() && errno == EACCES) {
      return {"not permitted", NotPermitted(path, path)};
    }
  }
  if (!Exists(layout.SettingsPath())) {
    // A store's other parts without its settings: it was one.
    for (const std::string &part :
         {layout.CatalogPath(), layout.ContentDir(), layout.TmpDir()}) {
      if (Exists(part)) {
        return {"damaged", "settings.json is missing (" + part + " is there)"};
      }
    }
    return {"none", "no settings.json: not a store"};
  }
  return {"damaged", opened};
}

// A setting's value as it may be shown: a connection string's password
// never (the library refuses one there anyway).
ordered_json Shown(const char *name, const std::optional<std::string> &value) {
  if (!value) return nullptr;
  if (std::strcmp(name, "CLOUDMGR_CATALOG") == 0 &&
      remote::ParseConnInfo(*value).hasPassword) {
    return "(hidden: it holds a password)";
  }
  return *value;
}

int RunConfig(const Context &ctx) {
  ordered_json settings = ordered_json::object();
  for (const std::string &name : LibrarySettingNames()) {
    const ResolvedSetting s = ResolveSetting(name.c_str());
    settings[name] = {{"value", Shown(name.c_str(), s.value)},
                      {"source", s.value ? s.source : "default"}};
  }
  ordered_json files = ordered_json::array();
  for (const ConfigFileState &f : ConfigFileStates()) {
    files.push_back({{"role", f.role}, {"path", f.path}, {"state", f.state}});
  }
  const BackendChoice choice = ChooseBackend();
  ordered_json backend = {{"name", choice.value},
                          {"catalog", nullptr},
                          {"content", nullptr},
                          {"reason", choice.reason}};
  if (choice.entry != nullptr) {
    backend["catalog"] = choice.entry->catalog;
    backend["content"] = choice.entry->content;
  }
  const bool local =
      choice.entry != nullptr && std::strcmp(choice.entry->name, "local") == 0;
  const std::string cloud = local                     ? "local"
                            : choice.entry != nullptr ? "remote"
                                                      : "unknown";
  ordered_json store = {{"root", ctx.layout().root()},
                        {"source", ctx.rootSource()}};
  if (choice.entry == nullptr) {
    store["state"] = "unknown backend";
    store["detail"] = choice.reason;
  } else if (!local) {
    store["state"] = "remote";
    store["detail"] = choice.reason + ": the library opens the " +
                      choice.entry->name +
                      " cloud (cloudmgr-store remote check checks it)";
  } else {
    const StoreState state = ProbeStore(ctx.layout());
    store["state"] = state.state;
    store["detail"] = state.detail;
  }
  ctx.Print(
      {{"cloud", cloud},
       {"backend", backend},
       {"store", store},
       {"settings", settings},
       {"files", files}},
      [&](std::ostream &out) {
        out << "cloud=" << cloud << "\n"
            << "store=" << ctx.layout().root() << "  # from "
            << ctx.rootSource() << "; " << store["state"].get<std::string>()
            << ": " << store["detail"].get<std::string>() << "\n"
            << "backend=" << choice.value << "  # "
            << (choice.entry != nullptr
                    ? std::string(choice.entry->catalog) + " catalog, " +
                          choice.entry->content + " content; " + choice.reason
                    : choice.reason)
            << "\n";
        for (const auto &[name, s] : settings.items()) {
          if (s["value"].is_null()) {
            out << name << ": not set\n";
          } else {
            out << name << "=" << s["value"].get<std::string>() << "  # from "
                << s["source"].get<std::string>() << "\n";
          }
        }
        for (const auto &f : files) {
          out << "# " << f["role"].get<std::string>() << " configuration file "
              << (f["path"].get<std::string>().empty()
                      ? std::string("(none)")
                      : f["path"].get<std::string>())
              << ": " << f["state"].get<std::string>() << "\n";
        }
      });
  return kExitOk;
}

}  // namespace

void AddConfig(Commands &commands) {
  commands.Add(
      "config",
      "Print the library's settings as the library resolves them and where "
      "each came from (the environment, a configuration file, the "
      "default), the configuration files and whether each was read, and "
      "where the store is and whether the library opens it (else: none, "
      "not permitted or damaged)",
      RunConfig);
}

}  // namespace cloudmgr::tool
