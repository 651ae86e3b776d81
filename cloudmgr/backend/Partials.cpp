#include "cloudmgr/backend/Partials.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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
  static auto *last = new std::map<std::string, Clock::time_point>;
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex);
  auto [it, fresh] = last->emplace(folder, now);
  if (!fresh && now - it->second < kCollectEvery) return false;
  it->second = now;
  if (last->size() > 4096) last->clear();  // bounded; the next look is early
  return true;
}

struct DirCloser {
  void operator()(DIR *d) const { Sys().closedir(d); }
};

const char kRecordSuffix[] = ".download";
constexpr off_t kMaxRecordBytes = 8192;
// An entry made this recently may not be locked by its download yet.
constexpr std::time_t kFreshRecordSeconds = 60;

// The names in the directory open on `dirFd` (at most kMaxEntries).
std::vector<std::string> NamesIn(int dirFd) {
  std::vector<std::string> names;
  // A descriptor of its own: reading the directory moves its offset.
  const int copy =
      Sys().openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (copy < 0) return names;
  std::unique_ptr<DIR, DirCloser> dir(Sys().fdopendir(copy));
  if (!dir) {
    Sys().close(copy);
    return names;
  }
  while (const dirent *entry = Sys().readdir(dir.get())) {
    if (names.size() >= kMaxEntries) break;
    names.push_back(entry->d_name);
  }
  return names;
}

// Removes the partial downloads of gone downloads in the folder open on
// `dirFd`; returns how many, adding their bytes.
std::uint64_t CollectPartialsIn(int dirFd, std::uint64_t &bytes) {
  std::uint64_t removed = 0;
  for (const auto &name : NamesIn(dirFd)) {
    if (IsPartialDownloadName(name) && RemoveIfAbandoned(dirFd, name, bytes)) {
      ++removed;
    }
  }
  return removed;
}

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
  const std::string hex =
      name.substr(from, name.size() - from - (sizeof kSuffix - 1));
  return hex.size() == kRandomHex && IsHex(hex);
}

std::uint64_t CollectPartialDownloads(const std::string &folder, int dirFd) {
  if (!Due(folder)) return 0;
  std::uint64_t bytes = 0;
  return CollectPartialsIn(dirFd, bytes);
}

DownloadRecord::DownloadRecord(int recordDirFd, const std::string &folder)
    : recordDirFd_(recordDirFd) {
  std::string name = RandomHex(8) + kRecordSuffix;
  fd_ = UniqueFd(Sys().openat(recordDirFd, name.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd_.valid()) return;  // without a record, a later download collects
  TryLockExclusive(fd_.get());
  const std::string text = folder + "\n";
  if (!WriteAll(fd_.get(), text.data(), text.size())) {
    Sys().unlinkat(recordDirFd, name.c_str(), 0);
    fd_.Reset();
    return;
  }
  name_ = std::move(name);
}

DownloadRecord::~DownloadRecord() {
  if (!name_.empty()) Sys().unlinkat(recordDirFd_, name_.c_str(), 0);
}

void CollectRecordedDownloads(int recordDirFd, std::uint64_t &files,
                              std::uint64_t &bytes) {
  for (const auto &name : NamesIn(recordDirFd)) {
    if (!EndsWith(name, kRecordSuffix)) continue;
    UniqueFd entry(Sys().openat(recordDirFd, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    // Held by a running download, or made a moment ago and not yet locked.
    if (!entry.valid() || !TryLockExclusive(entry.get())) continue;
    struct stat st;
    if (Sys().fstat(entry.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size == 0 &&
        std::time(nullptr) - st.st_mtime < kFreshRecordSeconds) {
      continue;
    }
    std::string text(
        static_cast<std::size_t>(std::min<off_t>(st.st_size, kMaxRecordBytes)),
        '\0');
    const ssize_t n = ReadSome(entry.get(), text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text[0] == '/') {
      UniqueFd folder(
          Sys().open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
      if (folder.valid()) files += CollectPartialsIn(folder.get(), bytes);
    }
    Sys().unlinkat(recordDirFd, name.c_str(), 0);
  }
}

}  // namespace cloudmgr
