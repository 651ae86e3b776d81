#include "cloudmgr/local/Collect.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

struct DirCloser {
  void operator()(DIR *d) const { Sys().closedir(d); }
};

// The names in the directory `fd` (which stays open), "." and ".." left out.
std::vector<std::string> Names(int fd) {
  std::vector<std::string> names;
  const int copy = Sys().fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  std::unique_ptr<DIR, DirCloser> dir(Sys().fdopendir(copy));
  if (!dir) {
    Sys().close(copy);
    return names;
  }
  while (const dirent *entry = Sys().readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

bool IsHex2(const std::string &name) {
  return name.size() == 2 &&
         StoreLayout::IsContentId(name + std::string(30, '0'));
}

}  // namespace

Collected CollectStoreGarbage(const StoreDir &dir, Store &store,
                              std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  Collected out;
  auto timeUp = [&] {
    if (Clock::now() < deadline) return false;
    out.complete = false;
    return true;
  };

  // Uploads whose writer is gone.
  if (UniqueFd tmp = dir.OpenDir(StoreLayout::kTmp, false); tmp.valid()) {
    for (const auto &name : Names(tmp.get())) {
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
  for (const auto &name : Names(content.get())) {
    if (IsHex2(name)) folders.push_back(name);
  }
  if (folders.empty()) return out;
  std::size_t first = 0;
  {
    std::random_device seed;
    first =
        std::uniform_int_distribution<std::size_t>(0, folders.size() - 1)(seed);
  }
  for (std::size_t k = 0; k < folders.size(); ++k) {
    const std::string &folder = folders[(first + k) % folders.size()];
    UniqueFd sub = dir.OpenDir("content/" + folder, false);
    if (!sub.valid()) continue;
    std::vector<std::string> unknown;
    for (const auto &name : Names(sub.get())) {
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
