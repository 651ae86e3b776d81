// The store directory and its settings file.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace cloudmgr {

constexpr std::uint64_t kDefaultQuotaBytes = 1ull << 30;  // 1 GiB
constexpr std::uint32_t kNeverExpires = 0xFFFFFFFFu;

// The store directory: `explicitRoot` when not empty, else the setting
// CLOUDMGR_ROOT (Config.h), else $XDG_DATA_HOME/CloudMgr, else
// ~/.local/share/CloudMgr.
std::string ResolveStoreRoot(const std::string &explicitRoot = {});

// Where things live inside a store directory. Content blobs are named by
// their id only; nothing here is derived from a cloud path.
class StoreLayout {
 public:
  explicit StoreLayout(std::string root) : root_(std::move(root)) {}
  const std::string &root() const { return root_; }
  std::string SettingsPath() const { return root_ + "/settings.json"; }
  std::string SettingsLockPath() const { return root_ + "/settings.lock"; }
  std::string CatalogPath() const { return root_ + "/catalog.db"; }
  std::string ContentDir() const { return root_ + "/content"; }
  std::string TmpDir() const { return root_ + "/tmp"; }
  std::string BlobDir(const std::string &id) const {
    return ContentDir() + "/" + id.substr(0, 2);
  }
  std::string BlobPath(const std::string &id) const {
    return BlobDir(id) + "/" + id;
  }

 private:
  std::string root_;
};

struct StoreSettings {
  std::string email;
  std::uint64_t quotaBytes = kDefaultQuotaBytes;
  std::uint32_t expirationTime = kNeverExpires;
  std::vector<std::string> accessTokenSha256;
  std::vector<std::string> contentTokenSha256;
  std::map<int, std::string> links;  // E_INFO_URL_TYPE value to link
};

// Reads settings.json. Throws CloudError: 0x80040310 when the file is
// missing (no store), 0x80040307 when it is not valid JSON of the expected
// shape.
nlohmann::json ReadSettingsJson(const StoreLayout &layout);
StoreSettings ParseSettings(const nlohmann::json &json);
StoreSettings LoadSettings(const StoreLayout &layout);

// Replaces settings.json atomically (mode 0600).
void WriteSettingsJson(const StoreLayout &layout, const nlohmann::json &json);

}  // namespace cloudmgr
