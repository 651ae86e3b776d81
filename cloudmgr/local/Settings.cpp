#include "cloudmgr/local/Settings.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "cloudmgr/common/Config.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"

namespace cloudmgr {
namespace {

std::string EnvText(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

[[noreturn]] void FormatError(const std::string &what) {
  throw CloudError(kFormatChanged, kServerInternal, "settings.json: " + what);
}

std::vector<std::string> DigestList(const nlohmann::json &json,
                                    const char *key) {
  std::vector<std::string> out;
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return out;
  if (!it->is_array()) FormatError(std::string(key) + " is not a list");
  for (const auto &entry : *it) {
    if (!entry.is_string()) FormatError(std::string(key) + " holds a non-text");
    out.push_back(entry.get<std::string>());
  }
  return out;
}

}  // namespace

std::string ResolveStoreRoot(const std::string &explicitRoot) {
  if (!explicitRoot.empty()) return explicitRoot;
  if (auto root = ConfigValue("CLOUDMGR_ROOT"); root && !root->empty()) {
    return *root;
  }
  const std::string xdg = EnvText("XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg + "/CloudMgr";
  std::string home = EnvText("HOME");
  if (home.empty()) {
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
      home = pw->pw_dir;
    }
  }
  if (home.empty()) home = ".";
  return home + "/.local/share/CloudMgr";
}

nlohmann::json ReadSettingsJson(const StoreLayout &layout) {
  std::string text;
  if (!ReadWholeFile(layout.SettingsPath(), text)) {
    if (errno == ENOENT || errno == ENOTDIR) {
      throw CloudError(kServiceClosed, kServerUnavailable,
                       "no cloud store at " + layout.root());
    }
    throw CloudError(kServiceClosed, kServerUnavailable,
                     "settings.json cannot be read");
  }
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) FormatError("not valid JSON");
  if (!json.is_object()) FormatError("not a JSON object");
  return json;
}

StoreSettings ParseSettings(const nlohmann::json &json) {
  StoreSettings settings;
  if (auto it = json.find("email"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) FormatError("email is not a text");
    settings.email = it->get<std::string>();
  }
  if (auto it = json.find("quota_bytes"); it != json.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) {
      FormatError("quota_bytes is not an unsigned number");
    }
    settings.quotaBytes = it->get<std::uint64_t>();
  }
  if (auto it = json.find("expiration_time");
      it != json.end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > kNeverExpires) {
      FormatError("expiration_time is not an unsigned 32-bit number");
    }
    settings.expirationTime = it->get<std::uint32_t>();
  }
  settings.accessTokenSha256 = DigestList(json, "access_token_sha256");
  settings.contentTokenSha256 = DigestList(json, "content_token_sha256");
  if (auto it = json.find("links"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) FormatError("links is not an object");
    for (const auto &[key, value] : it->items()) {
      if (!value.is_string()) FormatError("a link is not a text");
      char *end = nullptr;
      const long type = std::strtol(key.c_str(), &end, 10);
      if (key.empty() || *end != '\0' || type < 0 || type > 0xFFFF) {
        FormatError("a link key is not a number");
      }
      settings.links[static_cast<int>(type)] = value.get<std::string>();
    }
  }
  return settings;
}

StoreSettings LoadSettings(const StoreLayout &layout) {
  return ParseSettings(ReadSettingsJson(layout));
}

void WriteSettingsJson(const StoreLayout &layout, const nlohmann::json &json) {
  if (!WriteFileAtomically(layout.SettingsPath(), json.dump(2) + "\n", 0600)) {
    throw CloudError(kWriteServer, kServerInternal,
                     "settings.json cannot be written");
  }
}

}  // namespace cloudmgr
