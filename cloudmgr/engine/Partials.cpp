/*
 * Names the hidden files that downloads write into, recognises such names again, and clears out
 * those left behind. A collection first passes a per-folder time check shared by the whole
 * process, then lists the folder, picks entries by name alone, and hands each to
 * RemoveIfAbandoned, which decides by the writer's lock. The name maker and the recogniser must
 * therefore agree on prefix, digit count and suffix.
 */
#include "cloudmgr/engine/Partials.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/FileUtil.h"

namespace cloudmgr {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCollectEvery = std::chrono::minutes(5);
// The most entries of one folder looked at per collection.
constexpr std::size_t kMaxEntries = 100000;

const char kPrefix[] = ".cloudmgr-";
const char kSuffix[] = ".part";
constexpr std::size_t kRandomHex = 12;

bool IsHex(const std::string &text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return !text.empty();
}

bool EndsWith(const std::string &text, const std::string &end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether this process should look at `folder` now.
bool Due(const std::string &folder) {
  static std::mutex mutex;
  // Allocated once and never freed, so threads still running at process exit can use it.
  static auto *last = new std::map<std::string, Clock::time_point>;
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex);
  auto [it, fresh] = last->emplace(folder, now);
  if (!fresh && now - it->second < kCollectEvery) return false;
  // Recorded before the folder is opened, so a failed collection also waits out the interval:
  // after one at 0:00, a call at 4:59 is refused and one at 5:00 passes.
  it->second = now;
  if (last->size() > 4096) last->clear();  // bounded; the next look is early
  return true;
}

struct DirCloser {
  void operator()(DIR *d) const { Sys().closedir(d); }
};

}  // namespace

std::string PartialDownloadName() {
  return kPrefix + RandomHex(kRandomHex / 2) + kSuffix;
}

bool IsPartialDownloadName(const std::string &name) {
  if (name.empty() || name[0] != '.' || !EndsWith(name, kSuffix)) return false;
  // ".cloudmgr-<hex>.part" now; ".<name>.cloudmgr-<hex>.part" before.
  const std::size_t marker = name.rfind(kPrefix);
  if (marker == std::string::npos) return false;
  const std::size_t from = marker + sizeof kPrefix - 1;
  // Cannot underflow, as the prefix never overlaps the suffix. For a 27-character name, 27 - 10 -
  // 5 leaves the 12 digits.
  const std::string hex =
      name.substr(from, name.size() - from - (sizeof kSuffix - 1));
  return hex.size() == kRandomHex && IsHex(hex);
}

std::uint64_t CollectPartialDownloads(const std::string &folder, int dirFd) {
  if (!Due(folder)) return 0;
  // A descriptor of its own: reading the directory moves its offset.
  UniqueFd fd(Sys().openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd.valid()) return 0;
  // closedir closes the copy, while `fd` stays open for the removals.
  const int copy = Sys().fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return 0;
  std::unique_ptr<DIR, DirCloser> dir(Sys().fdopendir(copy));
  if (!dir) {
    Sys().close(copy);
    return 0;
  }
  // Names are gathered first so that removals don't disturb the directory being read.
  std::vector<std::string> leftovers;
  std::size_t seen = 0;
  while (const dirent *entry = Sys().readdir(dir.get())) {
    if (++seen > kMaxEntries) break;
    if (IsPartialDownloadName(entry->d_name))
      leftovers.push_back(entry->d_name);
  }
  std::uint64_t removed = 0;
  std::uint64_t bytes = 0;
  for (const auto &name : leftovers) {
    if (RemoveIfAbandoned(fd.get(), name, bytes)) ++removed;
  }
  return removed;
}

}  // namespace cloudmgr
