// The store directory and its settings file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/local/StoreDir.h"

namespace cloudmgr {

constexpr std::uint64_t kDefaultQuotaBytes = 1ull << 30;  // 1 GiB
constexpr std::uint32_t kNeverExpires = 0xFFFFFFFFu;

// The store directory: `explicitRoot` when not empty, else the setting
// CLOUDMGR_ROOT (Config.h), else $XDG_DATA_HOME/CloudMgr, else
// ~/.local/share/CloudMgr.
std::string ResolveStoreRoot(const std::string &explicitRoot = {});

// The same, with where it came from: "given" (`explicitRoot`), the source
// of CLOUDMGR_ROOT (ResolvedSetting), "XDG_DATA_HOME" or "default".
struct ResolvedRoot {
  std::string path;
  std::string source;
};
ResolvedRoot ResolveStoreRootFrom(const std::string &explicitRoot = {});

// Where things live inside a store directory. Content blobs are named by
// their id only; nothing here is derived from a cloud path.
class StoreLayout {
 public:
  explicit StoreLayout(std::string root) : root_(std::move(root)) {}
  const std::string &root() const { return root_; }
  std::string SettingsPath() const { return root_ + "/settings.json"; }
  std::string SettingsLockPath() const { return root_ + "/settings.lock"; }
  std::string CatalogPath() const { return root_ + "/catalog.db"; }
  // Writers of the catalog queue on this file (Db::LockWriters).
  std::string WriterLockPath() const { return root_ + "/catalog.lock"; }
  std::string ContentDir() const { return root_ + "/content"; }
  std::string TmpDir() const { return root_ + "/tmp"; }
  std::string BlobDir(const std::string &id) const {
    return ContentDir() + "/" + id.substr(0, 2);
  }
  std::string BlobPath(const std::string &id) const {
    return BlobDir(id) + "/" + id;
  }

  // A content id: 32 lower-case hex digits. Nothing else names a content
  // file, whatever a catalog row says.
  static bool IsContentId(const std::string &id) {
    if (id.size() != 32) return false;
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }

  // The same places relative to the store's directory (StoreDir).
  static constexpr const char *kSettings = "settings.json";
  static constexpr const char *kSettingsLock = "settings.lock";
  static constexpr const char *kTmp = "tmp";
  // Where running downloads record their folders (DownloadRecord).
  static constexpr const char *kDownloads = "downloads";
  static std::string BlobDirIn(const std::string &id) {
    return "content/" + id.substr(0, 2);
  }
  static std::string BlobIn(const std::string &id) {
    return BlobDirIn(id) + "/" + id;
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

// The longest settings.json read.
constexpr off_t kMaxSettingsBytes = 1 << 20;

// Reads settings.json: a regular file of at most kMaxSettingsBytes that only
// its owner may write. Throws CloudError: 0x80040310 when the file is
// missing (no store), 0x80070005 when others may write it, 0x80040307 when
// it is not a regular file of that size or not valid JSON of the expected
// shape.
nlohmann::json ReadSettingsJson(const StoreDir &dir);
nlohmann::json ReadSettingsJson(const StoreLayout &layout);
StoreSettings ParseSettings(const nlohmann::json &json);
StoreSettings LoadSettings(const StoreLayout &layout);

// Replaces settings.json atomically (mode 0600), flushed with its directory.
// Throws CloudError (0x80040316) when a step fails, also when the new file is
// in place but its directory could not be flushed.
void WriteSettingsJson(const StoreDir &dir, const nlohmann::json &json);
void WriteSettingsJson(const StoreLayout &layout, const nlohmann::json &json);

// Holds the settings lock for one read-modify-write of settings.json.
class SettingsLock {
 public:
  explicit SettingsLock(const StoreDir &dir);

 private:
  UniqueFd fd_;
};

// The settings of one store, read again only when the file changed.
class SettingsCache {
 public:
  explicit SettingsCache(const StoreDir &dir) : dir_(dir) {}
  StoreSettings Get();

 private:
  const StoreDir &dir_;
  std::mutex mutex_;
  bool loaded_ = false;
  struct stat seen_ {};
  StoreSettings settings_;
};

}  // namespace cloudmgr
