// cloudmgr-store: creates a local cloud store and administers its settings
// and tokens. Tokens are printed once, when they are made; the store keeps
// only their SHA-256 digests.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/local/Settings.h"
#include "cloudmgr/local/Store.h"

namespace {

using cloudmgr::CloudError;
using cloudmgr::StoreLayout;
using nlohmann::json;

const char kUsage[] =
    "usage: cloudmgr-store [--root DIR] COMMAND [ARGS]\n"
    "\n"
    "  init [--email E] [--quota BYTES] [--expires EPOCH]\n"
    "        create a store with a new access token and content token\n"
    "  add-token --kind access|content      make and print another token\n"
    "  revoke-token --kind access|content TOKEN_OR_DIGEST\n"
    "  set-link TYPE TEXT   TYPE: 0-7 or account, support, howto,\n"
    "        uploaded-preset, privacy, terms, subscription-signin,\n"
    "        uploaded-media; an empty TEXT removes the link\n"
    "  set-email E | set-quota BYTES | set-expires EPOCH|never\n"
    "  show                 the settings and usage (never a token)\n"
    "\n"
    "The store is DIR, else $CLOUDMGR_ROOT, else $XDG_DATA_HOME/CloudMgr,\n"
    "else ~/.local/share/CloudMgr.\n";

struct UsageError {
  std::string message;
};

struct Args {
  std::string root;
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
};

Args ParseArgs(int argc, char **argv) {
  static const char *const kValued[] = {"--root", "--email", "--quota",
                                        "--expires", "--kind"};
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") throw UsageError{};
    bool valued = false;
    for (const char *name : kValued) {
      const std::string prefix = std::string(name) + "=";
      if (arg == name) {
        if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
        args.options[name] = argv[++i];
        valued = true;
      } else if (arg.compare(0, prefix.size(), prefix) == 0) {
        args.options[name] = arg.substr(prefix.size());
        valued = true;
      }
    }
    if (valued) continue;
    if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      throw UsageError{"unknown option " + arg};
    }
    if (args.command.empty()) {
      args.command = arg;
    } else {
      args.positional.push_back(arg);
    }
  }
  if (args.command.empty()) throw UsageError{};
  if (auto it = args.options.find("--root"); it != args.options.end()) {
    args.root = it->second;
    args.options.erase(it);
  }
  return args;
}

std::uint64_t ParseUnsigned(const std::string &text, const char *what,
                            std::uint64_t max) {
  errno = 0;
  char *end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 ||
      value > max) {
    throw UsageError{std::string("bad ") + what + ": " + text};
  }
  return value;
}

std::uint32_t ParseExpiry(const std::string &text) {
  if (text == "never") return cloudmgr::kNeverExpires;
  return static_cast<std::uint32_t>(
      ParseUnsigned(text, "expiry time", cloudmgr::kNeverExpires));
}

const char *KindKey(const Args &args) {
  const auto it = args.options.find("--kind");
  if (it == args.options.end()) throw UsageError{"--kind is required"};
  if (it->second == "access") return "access_token_sha256";
  if (it->second == "content") return "content_token_sha256";
  throw UsageError{"--kind must be access or content"};
}

const char *TokenLabel(const char *key) {
  return std::strcmp(key, "access_token_sha256") == 0 ? "access_token"
                                                      : "content_token";
}

int LinkType(const std::string &text) {
  static const char *const kNames[] = {"account",
                                       "support",
                                       "howto",
                                       "uploaded-preset",
                                       "privacy",
                                       "terms",
                                       "subscription-signin",
                                       "uploaded-media"};
  for (int i = 0; i < 8; ++i) {
    if (text == kNames[i]) return i;
  }
  return static_cast<int>(ParseUnsigned(text, "link type", 0xFFFF));
}

std::string NewToken() {
  return cloudmgr::Base64Url(cloudmgr::RandomBytes(32));
}

void ExpectPositional(const Args &args, std::size_t count) {
  if (args.positional.size() != count) {
    throw UsageError{args.command + " takes " + std::to_string(count) +
                     " argument(s)"};
  }
}

// Holds the settings lock for one read-modify-write of settings.json.
class SettingsLock {
 public:
  explicit SettingsLock(const StoreLayout &layout)
      : fd_(::open(layout.SettingsLockPath().c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_.valid() || ::flock(fd_.get(), LOCK_EX) != 0) {
      throw CloudError(E_FAIL, 0, "the settings lock cannot be taken");
    }
  }

 private:
  cloudmgr::UniqueFd fd_;
};

template <class F>
void EditSettings(const StoreLayout &layout, F &&edit) {
  SettingsLock lock(layout);
  json settings = cloudmgr::ReadSettingsJson(layout);
  edit(settings);
  cloudmgr::ParseSettings(settings);  // never write what the library refuses
  cloudmgr::WriteSettingsJson(layout, settings);
}

int Init(const Args &args, const StoreLayout &layout) {
  ExpectPositional(args, 0);
  json settings = json::object();
  settings["email"] = "";
  settings["quota_bytes"] = cloudmgr::kDefaultQuotaBytes;
  settings["expiration_time"] = cloudmgr::kNeverExpires;
  for (const auto &[name, value] : args.options) {
    if (name == "--email") {
      settings["email"] = value;
    } else if (name == "--quota") {
      settings["quota_bytes"] = ParseUnsigned(value, "quota", UINT64_MAX);
    } else if (name == "--expires") {
      settings["expiration_time"] = ParseExpiry(value);
    } else {
      throw UsageError{name + " does not apply to init"};
    }
  }
  if (cloudmgr::PathExists(layout.SettingsPath())) {
    std::cerr << "cloudmgr-store: a store already exists at " << layout.root()
              << "\n";
    return 1;
  }
  cloudmgr::Store::CreateLayout(layout);
  SettingsLock lock(layout);
  const std::string access = NewToken();
  const std::string content = NewToken();
  settings["access_token_sha256"] = json::array({cloudmgr::Sha256Hex(access)});
  settings["content_token_sha256"] =
      json::array({cloudmgr::Sha256Hex(content)});
  settings["links"] = json::object();
  cloudmgr::WriteSettingsJson(layout, settings);
  std::cout << "root=" << layout.root() << "\n"
            << "access_token=" << access << "\n"
            << "content_token=" << content << "\n";
  std::cerr << "cloudmgr-store: keep these tokens; they are shown only once "
               "(the store keeps their SHA-256 digests).\n";
  return 0;
}

int AddToken(const Args &args, const StoreLayout &layout) {
  ExpectPositional(args, 0);
  const char *key = KindKey(args);
  const std::string token = NewToken();
  EditSettings(layout, [&](json &settings) {
    if (!settings.contains(key) || !settings[key].is_array()) {
      settings[key] = json::array();
    }
    settings[key].push_back(cloudmgr::Sha256Hex(token));
  });
  std::cout << TokenLabel(key) << "=" << token << "\n";
  return 0;
}

int RevokeToken(const Args &args, const StoreLayout &layout) {
  ExpectPositional(args, 1);
  const char *key = KindKey(args);
  const std::string &given = args.positional[0];
  bool removed = false;
  EditSettings(layout, [&](json &settings) {
    if (!settings.contains(key) || !settings[key].is_array()) return;
    const std::string digest = cloudmgr::Sha256Hex(given);
    json kept = json::array();
    for (const auto &entry : settings[key]) {
      const std::string hex = entry.is_string() ? entry.get<std::string>() : "";
      std::string lower = hex;
      for (auto &c : lower) c = static_cast<char>(std::tolower(c));
      std::string givenLower = given;
      for (auto &c : givenLower) c = static_cast<char>(std::tolower(c));
      if (lower == digest ||
          (cloudmgr::IsSha256Hex(given) && lower == givenLower)) {
        removed = true;
      } else {
        kept.push_back(entry);
      }
    }
    settings[key] = kept;
  });
  if (!removed) {
    std::cerr << "cloudmgr-store: no such " << TokenLabel(key) << "\n";
    return 1;
  }
  std::cout << "revoked one " << TokenLabel(key) << "\n";
  return 0;
}

int SetLink(const Args &args, const StoreLayout &layout) {
  ExpectPositional(args, 2);
  const int type = LinkType(args.positional[0]);
  const std::string &text = args.positional[1];
  EditSettings(layout, [&](json &settings) {
    if (!settings.contains("links") || !settings["links"].is_object()) {
      settings["links"] = json::object();
    }
    if (text.empty()) {
      settings["links"].erase(std::to_string(type));
    } else {
      settings["links"][std::to_string(type)] = text;
    }
  });
  return 0;
}

int SetValue(const Args &args, const StoreLayout &layout) {
  ExpectPositional(args, 1);
  const std::string &value = args.positional[0];
  EditSettings(layout, [&](json &settings) {
    if (args.command == "set-email") {
      settings["email"] = value;
    } else if (args.command == "set-quota") {
      settings["quota_bytes"] = ParseUnsigned(value, "quota", UINT64_MAX);
    } else {
      settings["expiration_time"] = ParseExpiry(value);
    }
  });
  return 0;
}

int Show(const Args &args, const StoreLayout &layout) {
  ExpectPositional(args, 0);
  const auto settings = cloudmgr::LoadSettings(layout);
  auto store = cloudmgr::Store::Open(layout, 10000);
  std::cout << "root=" << layout.root() << "\n"
            << "email=" << settings.email << "\n"
            << "quota_bytes=" << settings.quotaBytes << "\n"
            << "used_bytes=" << store->UsedBytes() << "\n"
            << "expiration_time=";
  if (settings.expirationTime == cloudmgr::kNeverExpires) {
    std::cout << "never\n";
  } else {
    std::cout << settings.expirationTime << "\n";
  }
  std::cout << "latest_revision=" << store->LatestRevision() << "\n";
  for (const auto &digest : settings.accessTokenSha256) {
    std::cout << "access_token_sha256=" << digest << "\n";
  }
  for (const auto &digest : settings.contentTokenSha256) {
    std::cout << "content_token_sha256=" << digest << "\n";
  }
  for (const auto &[type, link] : settings.links) {
    std::cout << "link." << type << "=" << link << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  ::umask(077);
  try {
    const Args args = ParseArgs(argc, argv);
    const StoreLayout layout(cloudmgr::ResolveStoreRoot(args.root));
    if (args.command != "init" && args.command != "add-token" &&
        args.command != "revoke-token") {
      for (const auto &[name, value] : args.options) {
        throw UsageError{name + " does not apply to " + args.command};
      }
    }
    if (args.command == "init") return Init(args, layout);
    if (args.command == "add-token") return AddToken(args, layout);
    if (args.command == "revoke-token") return RevokeToken(args, layout);
    if (args.command == "set-link") return SetLink(args, layout);
    if (args.command == "set-email" || args.command == "set-quota" ||
        args.command == "set-expires") {
      return SetValue(args, layout);
    }
    if (args.command == "show") return Show(args, layout);
    throw UsageError{"unknown command " + args.command};
  } catch (const UsageError &e) {
    if (!e.message.empty())
      std::cerr << "cloudmgr-store: " << e.message << "\n";
    std::cerr << kUsage;
    return 2;
  } catch (const CloudError &e) {
    std::cerr << "cloudmgr-store: " << e.what() << "\n";
    return 1;
  } catch (const std::exception &e) {
    std::cerr << "cloudmgr-store: " << e.what() << "\n";
    return 1;
  }
}
