/*
 * Removes what dead writers left in a store, with one routine for a catalog reached through a
 * callback and one for the store's own catalog. Both list names first, ask the catalog which are
 * held, and pass the rest to RemoveIfAbandoned, counting a file when it returns true. The callback
 * route has no time limit and takes no catalog lock. It relies on keys being recorded before files
 * are written. The other works against a deadline and repeats its catalog check under the write
 * lock before it removes content.
 */
#include "cloudmgr/local/Collect.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "cloudmgr/backend/Partials.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/local/Settings.h"

namespace cloudmgr {
namespace {

using Clock = std::chrono::steady_clock;

// Content files checked against the catalog per write transaction.
constexpr std::size_t kBatch = 256;

// Padded with 30 zeros, the name is put to the test for whole keys, so folder names follow the
// same digit rule as keys.
bool IsHex2(const std::string &name) {
  return name.size() == 2 &&
         StoreLayout::IsContentId(name + std::string(30, '0'));
}

// The content key of an upload's file in tmp/ ("<key>.part"), else "".
std::string UploadKey(const std::string &name) {
  const std::string suffix = ".part";
  // Demands at least one character before the suffix, which also keeps the unsigned subtractions
  // from wrapping: ".part" alone yields "".
  if (name.size() <= suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return {};
  }
  const std::string key = name.substr(0, name.size() - suffix.size());
  return StoreLayout::IsContentId(key) ? key : std::string();
}

}  // namespace

Collected CollectUnheldContent(const StoreDir &dir, ContentStore &content,
                               const HeldKeys &held) {
  Collected out;
  std::vector<std::string> keys;
  content.List([&](const std::string &key) { keys.push_back(key); });
  // 600 keys make three questions to the catalog, for 256, 256 and 88 keys.
  for (std::size_t i = 0; i < keys.size(); i += kBatch) {
    const std::vector<std::string> batch(
        keys.begin() + static_cast<std::ptrdiff_t>(i),
        keys.begin() +
            static_cast<std::ptrdiff_t>(std::min(keys.size(), i + kBatch)));
    // Asked after the listing: a key is recorded before its file appears, so a new upload already
    // listed is known here.
    const std::set<std::string> kept = held(batch);
    for (const std::string &key : batch) {
      if (kept.count(key) != 0) continue;
      if (UniqueFd sub = dir.OpenDir(StoreLayout::BlobDirIn(key), false);
          sub.valid() && RemoveIfAbandoned(sub.get(), key, out.bytes)) {
        ++out.files;
      }
    }
  }
  if (UniqueFd tmp = dir.OpenDir(StoreLayout::kTmp, false); tmp.valid()) {
    std::vector<std::string> names;
    std::vector<std::string> uploads;
    for (const auto &name : DirectoryNames(tmp.get())) {
      names.push_back(name);
      if (const std::string key = UploadKey(name); !key.empty()) {
        uploads.push_back(key);
      }
    }
    const std::set<std::string> kept = held(uploads);
    for (const auto &name : names) {
      const std::string key = UploadKey(name);
      // A recorded key keeps its upload even when the writer is gone. Names without a key depend
      // on the lock alone.
      if (!key.empty() && kept.count(key) != 0) continue;
      if (RemoveIfAbandoned(tmp.get(), name, out.bytes)) ++out.files;
    }
  }
  return out;
}

Collected CollectStoreGarbage(const StoreDir &dir, Store &store,
                              std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  Collected out;
  // Also marks the result incomplete, so a true answer must be followed by returning. It is asked
  // before each tmp/ file and each locked batch; a batch once begun runs to its end.
  auto timeUp = [&] {
    if (Clock::now() < deadline) return false;
    out.complete = false;
    return true;
  };

  // Uploads whose writer is gone.
  if (UniqueFd tmp = dir.OpenDir(StoreLayout::kTmp, false); tmp.valid()) {
    for (const auto &name : DirectoryNames(tmp.get())) {
      if (timeUp()) return out;
      if (RemoveIfAbandoned(tmp.get(), name, out.bytes)) ++out.files;
    }
  }

  // Partial downloads of killed downloads, found from their record.
  if (UniqueFd record = dir.OpenDir(StoreLayout::kDownloads, false);
      record.valid()) {
    CollectRecordedDownloads(record.get(), out.files, out.bytes);
  }

  // Content files the catalog does not hold. The folders are visited from a
  // random one, so that collections cut short still cover them all in turn.
  UniqueFd content = dir.OpenDir("content", false);
  if (!content.valid()) return out;
  std::vector<std::string> folders;
  for (const auto &name : DirectoryNames(content.get())) {
    if (IsHex2(name)) folders.push_back(name);
  }
  if (folders.empty()) return out;
  std::size_t first = 0;
  {
    std::random_device seed;
    first =
        std::uniform_int_distribution<std::size_t>(0, folders.size() - 1)(seed);
  }
  // With 5 folders and first = 3 the order is 3, 4, 0, 1, 2.
  for (std::size_t k = 0; k < folders.size(); ++k) {
    const std::string &folder = folders[(first + k) % folders.size()];
    UniqueFd sub = dir.OpenDir("content/" + folder, false);
    if (!sub.valid()) continue;
    std::vector<std::string> unknown;
    for (const auto &name : DirectoryNames(sub.get())) {
      // A first pass without the write lock, so that the lock is taken just for candidates. Its
      // answer may be outdated by the time they are removed.
      if (!StoreLayout::IsContentId(name) || name.compare(0, 2, folder) != 0 ||
          !store.HoldsContent(name)) {
        unknown.push_back(name);
      }
    }
    for (std::size_t i = 0; i < unknown.size(); i += kBatch) {
      if (timeUp()) return out;
      const std::size_t end = std::min(unknown.size(), i + kBatch);
      // Under the write lock no commit can adopt a file meanwhile; a file
      // still being committed is locked by its writer.
      store.WithWriteLock([&] {
        for (std::size_t j = i; j < end; ++j) {
          // Asked again, since a commit may have adopted the file after the first pass. A held key
          // found in the wrong folder is also kept here.
          if (StoreLayout::IsContentId(unknown[j]) &&
              store.HoldsContent(unknown[j])) {
            continue;
          }
          if (RemoveIfAbandoned(sub.get(), unknown[j], out.bytes)) {
            ++out.files;
          }
        }
      });
    }
  }
  if (out.files > 0) {
    DebugLog("collected %llu leftover files (%llu bytes)",
             static_cast<unsigned long long>(out.files),
             static_cast<unsigned long long>(out.bytes));
  }
  return out;
}

}  // namespace cloudmgr
