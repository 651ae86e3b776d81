/*
 * Finds the store directory and reads, checks, caches and replaces its settings.json. A read goes
 * from the open file through ownership and size checks to JSON, then ParseSettings turns it into
 * typed values and rejects a wrong type instead of ignoring it. SettingsCache repeats that path
 * only when the file's stat data differ from those of the last load. Writing goes through a
 * temporary file and a rename; a caller that reads, changes and writes back has to hold a
 * SettingsLock throughout, since the read and write functions do not take it.
 */
#include "cloudmgr/local/Settings.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "cloudmgr/common/Config.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "platform/RegularFile.h"

namespace cloudmgr {
namespace {

// Reads of a settings.json that is not JSON, 2 ms apart and doubling
// (at most about a quarter of a second in all).
constexpr int kSettingsReadAttempts = 11;  // about 2 s in all

// An unset variable and an empty one both come back as empty text, so callers treat them alike.
std::string EnvText(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

[[noreturn]] void FormatError(const std::string &what) {
  Fail(Fault::kUnknownFormat, "settings.json: " + what);
}

// A missing or null key gives an empty list. One entry that is not text rejects the whole file
// rather than being skipped.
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

ResolvedRoot ResolveStoreRootFrom(const std::string &explicitRoot) {
  if (!explicitRoot.empty()) return {explicitRoot, "given"};
  if (auto root = ResolveSetting("CLOUDMGR_ROOT");
      root.value && !root.value->empty()) {
    return {*root.value, root.source};
  }
  const std::string xdg = EnvText("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is passed over, as it would make the store depend on the current
  // directory: "data" leads to the default under the home directory.
  if (!xdg.empty() && xdg[0] == '/')
    return {xdg + "/CloudMgr", "XDG_DATA_HOME"};
  std::string home = HomeDirectory();
  if (home.empty()) home = ".";
  return {home + "/.local/share/CloudMgr", "default"};
}

std::string ResolveStoreRoot(const std::string &explicitRoot) {
  return ResolveStoreRootFrom(explicitRoot).path;
}

// One read of settings.json; nullopt when its text is not JSON.
static std::optional<nlohmann::json> ReadSettingsOnce(const StoreDir &dir) {
  // O_NONBLOCK keeps the open from hanging on a FIFO put in the file's place, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the check for a regular file can only come after
  // the open.
  UniqueFd fd =
      dir.Open(StoreLayout::kSettings, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    if (OutOfDescriptors()) {
      Fail(Fault::kOutOfDescriptors,
           "settings.json cannot be opened: no descriptor left");
    }
    if (errno == ENOENT || errno == ENOTDIR) {
      Fail(Fault::kUnavailable, "no cloud store at " + dir.path());
    }
    if (errno == ELOOP) FormatError("a link, not a file");
    Fail(Fault::kUnavailable, "settings.json cannot be read");
  }
  struct stat st;
  std::string text;
  const platform::ReadResult read = platform::ReadRegularFile(
      fd.get(), static_cast<std::size_t>(kMaxSettingsBytes), text, st);
  if (read == platform::ReadResult::kNotRegular) {
    FormatError("not a regular file");
  }
  if (read == platform::ReadResult::kFailed) {
    Fail(Fault::kUnavailable, "settings.json cannot be read");
  }
  // Judged on the stat data of the opened file, and before its text is parsed, so settings that
  // others may write are refused whatever they hold.
  CheckNotWritableByOthers(st, "settings.json");
  if (read == platform::ReadResult::kTooLarge) {
    FormatError("larger than 1 MiB");
  }
  // With exceptions off, bad text gives a discarded value instead of a throw. Only this case
  // returns nullopt and is tried again; an empty file, as a rewrite in place may briefly leave,
  // falls under it too.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

nlohmann::json ReadSettingsJson(const StoreDir &dir) {
  // cloudmgr-store replaces the file by a rename, but an administrator's
  // editor or shell may rewrite it in place: a text that is not JSON may be
  // one half written, so it is read again a few times before it counts.
  std::optional<nlohmann::json> json;
  for (int attempt = 0; attempt < kSettingsReadAttempts; ++attempt) {
    if (attempt > 0) {
      // The waits are 2, 4, 8 and so on up to 1024 ms, ten in all: 2046 ms before the text is
      // given up as invalid.
      std::this_thread::sleep_for(std::chrono::milliseconds(1 << attempt));
    }
    json = ReadSettingsOnce(dir);
    if (json) break;
  }
  if (!json) FormatError("not valid JSON");
  // Not retried: the text parsed as complete JSON, so it is not taken for a half-written file.
  if (!json->is_object()) FormatError("not a JSON object");
  return std::move(*json);
}

nlohmann::json ReadSettingsJson(const StoreLayout &layout) {
  return ReadSettingsJson(StoreDir(layout.root()));
}

// A key that is absent or null keeps the default from StoreSettings.
StoreSettings ParseSettings(const nlohmann::json &json) {
  StoreSettings settings;
  if (auto it = json.find("email"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) FormatError("email is not a text");
    settings.email = it->get<std::string>();
  }
  if (auto it = json.find("quota_bytes"); it != json.end() && !it->is_null()) {
    // The parser marks only plain non-negative integers as unsigned, so 1073741824 passes while -1
    // and 1e9 are refused.
    if (!it->is_number_unsigned()) {
      FormatError("quota_bytes is not an unsigned number");
    }
    settings.quotaBytes = it->get<std::uint64_t>();
  }
  if (auto it = json.find("expiration_time");
      it != json.end() && !it->is_null()) {
    // The type is tested before the value is fetched. 4294967295 is accepted and equals
    // kNeverExpires; 4294967296 is refused rather than cut to 32 bits.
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
      // An empty key needs its own test, since strtol would read it as 0 with nothing left over.
      // "12x" fails at the x, and a number too big for long comes back as the largest long and
      // fails the range test.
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

void WriteSettingsJson(const StoreDir &dir, const nlohmann::json &json) {
  const std::string data = json.dump(2) + "\n";
  // Placed in the same directory so that the rename can replace the old file in one step. The
  // random part keeps two writers off each other's file.
  const std::string temp =
      std::string(StoreLayout::kSettings) + "." + RandomHex(6) + ".tmp";
  bool written = false;
  {
    UniqueFd fd = dir.Open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    // Each step runs only if the one before succeeded. The data is flushed before the rename, so
    // that after a crash the name does not lead to a file whose text was not yet on disk.
    written = fd.valid() && WriteAll(fd.get(), data.data(), data.size()) &&
              Fsync(fd.get()) && fd.Close() &&
              dir.Rename(temp, StoreLayout::kSettings);
  }
  if (!written) {
    // Taken before Unlink, which may change errno.
    const bool outOfDescriptors = OutOfDescriptors();
    dir.Unlink(temp);
    Fail(outOfDescriptors ? Fault::kOutOfDescriptors : Fault::kStoreWrite,
         "settings.json cannot be written");
  }
  // In place but not flushed: a crash may bring the old settings back, so
  // the change is not reported done.
  if (!dir.SyncDir("")) {
    Fail(Fault::kStoreWrite, "settings.json cannot be flushed");
  }
}

void WriteSettingsJson(const StoreLayout &layout, const nlohmann::json &json) {
  WriteSettingsJson(StoreDir(layout.root()), json);
}

// Waits until the current holder is done; the lock ends when fd_ closes. It is on a file of its
// own because WriteSettingsJson replaces settings.json, and a lock on that would stay with the
// replaced file.
SettingsLock::SettingsLock(const StoreDir &dir)
    : fd_(dir.Open(StoreLayout::kSettingsLock, O_RDWR | O_CREAT, 0600)) {
  if (!fd_.valid() || Sys().flock(fd_.get(), LOCK_EX) != 0) {
    Fail(OutOfDescriptors() ? Fault::kOutOfDescriptors : Fault::kStoreWrite,
         "the settings lock cannot be taken");
  }
}

StoreSettings SettingsCache::Get() {
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat st;
  // A rename shows in the inode, a rewrite in place in the size or times. Mode and owner are
  // compared so that a chmod or chown leads to a new read and its permission check.
  const bool same = loaded_ &&
                    Sys().fstatat(dir_.fd(), StoreLayout::kSettings, &st,
                                  AT_SYMLINK_NOFOLLOW) == 0 &&
                    st.st_dev == seen_.st_dev && st.st_ino == seen_.st_ino &&
                    st.st_size == seen_.st_size &&
                    st.st_mode == seen_.st_mode && st.st_uid == seen_.st_uid &&
                    st.st_mtim.tv_sec == seen_.st_mtim.tv_sec &&
                    st.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec &&
                    st.st_ctim.tv_sec == seen_.st_ctim.tv_sec &&
                    st.st_ctim.tv_nsec == seen_.st_ctim.tv_nsec;
  if (same) return settings_;
  // Stat before reading: a change made meanwhile is read next time.
  struct stat before {};
  const bool stated = Sys().fstatat(dir_.fd(), StoreLayout::kSettings, &before,
                                    AT_SYMLINK_NOFOLLOW) == 0;
  // If this throws, the cached values and seen_ stay as they were and the caller gets the error.
  settings_ = ParseSettings(ReadSettingsJson(dir_));
  seen_ = before;
  // Without stat data there is nothing to compare with, so the next call reads the file again.
  loaded_ = stated;
  return settings_;
}

}  // namespace cloudmgr
