#include "cloudmgr/engine/Transfers.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "cloudmgr/backend/Partials.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "platform/RegularFile.h"
#include "utf8/Utf8.h"

namespace cloudmgr {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr std::int64_t kProgressBytes = 1 << 20;
// The time constant of the smoothed transfer rate.
constexpr double kRateSeconds = 3.0;
// How often the running transfers look for cancelled ones in the queue.
constexpr auto kQueueSweepInterval = std::chrono::milliseconds(50);

struct Proxy {
  explicit Proxy(BackgroundUploadProgress *s) : sink(s) {}
  BackgroundUploadProgress *const sink;
};

struct Transfer {
  enum State { kQueued, kRunning, kFinished };

  UINT id = 0;
  const void *owner = nullptr;
  std::shared_ptr<Proxy> proxy;
  TransferJob job;  // moved to the transfer's thread when it starts
  std::int64_t bytesPerSecond = 0;
  std::atomic<bool> cancel{false};
  // Set when its proxy or instance is released: the transfer stops, and its
  // completion is the one sink call left to it.
  std::atomic<bool> releasing{false};
  // Set when it was released from inside one of its own sink calls: the
  // release has returned before the transfer ends, so no sink call is left.
  std::atomic<bool> muted{false};
  std::atomic<bool> finished{false};
  // Guarded by the registry lock.
  State state = kQueued;
  std::thread thread;
  std::thread::id threadId;
  bool claimed = false;
  bool joined = false;
};

DWORD ClampDword(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<DWORD>(value);
}

// Every sink call of a transfer goes through here: once the transfer is
// being released only its completion, and nothing the sink throws escapes
// (a forced unwind of the thread passes through).
class SinkCaller {
 public:
  explicit SinkCaller(const Transfer &t) : t_(t) {}

  template <class F>
  void Call(F &&f) const {
    if (t_.releasing.load()) return;
    Invoke(std::forward<F>(f));
  }

  template <class F>
  void Complete(F &&f) const {
    if (t_.muted.load()) return;
    Invoke(std::forward<F>(f));
  }

  template <class F>
  bool Ask(F &&f) const {
    if (t_.releasing.load()) return false;
    try {
      return f(*t_.proxy->sink);
    } catch (abi::__forced_unwind &) {
      throw;
    } catch (...) {
      DebugLog("transfer %u: the progress sink threw", t_.id);
      return false;
    }
  }

 private:
  template <class F>
  void Invoke(F &&f) const {
    try {
      f(*t_.proxy->sink);
    } catch (abi::__forced_unwind &) {
      throw;
    } catch (...) {
      DebugLog("transfer %u: the progress sink threw", t_.id);
    }
  }

  const Transfer &t_;
};

void CompleteTransfer(const Transfer &t, HRESULT hr) {
  DebugLog("transfer %u ends: hr 0x%x", t.id, static_cast<unsigned>(hr));
  const UINT id = t.id;
  SinkCaller(t).Complete([&](BackgroundUploadProgress &s) {
    s.OnBackgroundUploadComplete(hr, id);
  });
}

// Called by a running transfer whenever it asks about its own cancellation,
// so that a waiting transfer that was cancelled ends at once.
using QueueSweep = std::function<void()>;

// What one transfer's files see of it, on the transfer's thread:
// cancellation, retry questions and progress with a smoothed rate.
class Context {
 public:
  Context(Transfer &t, __int64 overallTotal, const QueueSweep &sweep)
      : t_(t),
        sink_(t),
        sweep_(sweep),
        total_(overallTotal),
        last_(Clock::now()) {}

  Transfer &transfer() { return t_; }

  // The report that the transfer has left the queue: none of its bytes
  // moved yet, of its whole total.
  void ReportStart(const std::wstring &firstPath, __int64 firstTotal) {
    Report(firstPath, 0, firstTotal);
  }

  // Asks the sink, and remembers a yes.
  bool AskCancel() {
    if (sweep_) sweep_();
    if (t_.cancel.load()) return true;
    const UINT id = t_.id;
    if (sink_.Ask(
            [id](BackgroundUploadProgress &s) { return s.CheckCancel(id); })) {
      t_.cancel = true;
    }
    return t_.cancel.load();
  }

  bool AskRetry(const std::wstring &path) {
    const UINT id = t_.id;
    return sink_.Ask([&](BackgroundUploadProgress &s) {
      return s.CheckRetry(id, path.c_str());
    });
  }

  void FileBegin(const std::wstring &path) {
    sink_.Call(
        [&](BackgroundUploadProgress &s) { s.OnFileBegin(path.c_str()); });
  }
  void FileComplete(const std::wstring &path, HRESULT hr) {
    sink_.Call([&](BackgroundUploadProgress &s) {
      s.OnFileComplete(path.c_str(), hr);
    });
  }

  // The transfer's bytes before the current file.
  __int64 base() const { return base_; }
  void FileDone(__int64 bytes) { base_ += bytes; }

  // Reports `fileSent` bytes of the current file, moved by `now` (for the
  // rate; never before the last report).
  void Report(const std::wstring &path, __int64 fileSent, __int64 fileTotal,
              Clock::time_point now = Clock::now()) {
    now = std::max(now, last_);
    const __int64 sent = base_ + fileSent;
    const double dt = std::chrono::duration<double>(now - last_).count();
    if (sent != lastSent_ && dt > 0) {
      // An exponentially weighted rate over the last few seconds.
      const double instant = static_cast<double>(sent - lastSent_) / dt;
      const double weight = hasRate_ ? 1.0 - std::exp(-dt / kRateSeconds) : 1.0;
      rate_ += weight * (instant - rate_);
      hasRate_ = true;
      last_ = now;
      lastSent_ = sent;
    }
    const __int64 total = std::max(total_, sent);
    fileTotal = std::max(fileTotal, fileSent);
    const DWORD bps = ClampDword(rate_);
    const DWORD fileLeft =
        rate_ > 0 ? ClampDword((fileTotal - fileSent) / rate_) : 0;
    const DWORD allLeft = rate_ > 0 ? ClampDword((total - sent) / rate_) : 0;
    sink_.Call([&](BackgroundUploadProgress &s) {
      s.OnFileProgress(path.c_str(), fileSent, fileTotal, fileLeft, sent, total,
                       allLeft, bps);
    });
  }

 private:
  Transfer &t_;
  SinkCaller sink_;
  const QueueSweep &sweep_;
  __int64 total_;
  __int64 base_ = 0;
  __int64 lastSent_ = 0;
  Clock::time_point last_;
  double rate_ = 0;
  bool hasRate_ = false;
};

// One attempt at moving one file: the backend's call runs on a worker
// thread with this as its hook, while the transfer's thread reports the
// latest progress and relays cancellation.
class FileMove final : public ContentHook {
 public:
  explicit FileMove(Transfer &t) : t_(t), start_(Clock::now()) {}

  bool Cancelled() override {
    return t_.cancel.load(std::memory_order_relaxed);
  }
  bool Releasing() override {
    return t_.releasing.load(std::memory_order_relaxed);
  }

  void Moved(std::int64_t bytes) override {
    moved_.store(bytes, std::memory_order_relaxed);
    if (t_.bytesPerSecond > 0) Pace(bytes);
    if (bytes - signalled_ >= kProgressBytes) {
      signalled_ = bytes;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        signal_ = true;
      }
      cv_.notify_one();
    }
  }

  // The report of a file moved whole, unless it was the last one made.
  void ReportEnd(Context &ctx, const std::wstring &path, __int64 size) {
    if (size != reported_) ctx.Report(path, size, size);
    reported_ = size;
  }

  // Runs `work` (a backend call taking the hook) and reports until it ends;
  // returns its result. Without a worker thread it runs inline and reports
  // at the end only.
  template <class F>
  HRESULT Run(Context &ctx, const std::wstring &path, __int64 fileTotal,
              F &&work) {
    auto body = [&] {
      HRESULT hr = S_OK;
      try {
        work(static_cast<ContentHook &>(*this));
      } catch (...) {
        hr = CurrentFailure("file transfer").hr;
      }
      return hr;
    };
    std::thread worker;
    try {
      worker = std::thread([&] {
        const HRESULT hr = body();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          result_ = hr;
          done_ = true;
        }
        cv_.notify_one();
      });
    } catch (const std::system_error &) {
      DebugLog("transfer %u: no worker thread: moving inline", t_.id);
      return body();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      cv_.wait_for(lock, kProgressInterval, [&] { return done_ || signal_; });
      signal_ = false;
      if (done_) break;
      lock.unlock();
      const std::int64_t moved = moved_.load(std::memory_order_relaxed);
      if (moved != reported_ && moved > 0) {
        ctx.Report(path, moved, fileTotal);
        reported_ = moved;
      }
      ctx.AskCancel();
      lock.lock();
    }
    const HRESULT hr = result_;
    lock.unlock();
    worker.join();
    return hr;
  }

 private:
  // Sleeps until `bytes` are no ahead of the transfer's rate limit.
  void Pace(std::int64_t bytes) {
    const auto due = start_ + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(
                                      static_cast<double>(bytes) /
                                      static_cast<double>(t_.bytesPerSecond)));
    while (!Cancelled() && Clock::now() < due) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(due - Clock::now(), kProgressInterval));
    }
  }

  Transfer &t_;
  const Clock::time_point start_;
  std::atomic<std::int64_t> moved_{0};
  std::int64_t signalled_ = 0;  // the worker's own
  std::int64_t reported_ = -1;  // the transfer thread's own
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signal_ = false;
  bool done_ = false;
  HRESULT result_ = S_OK;
};

// Runs attempts with the retry questions; returns the file's result. An
// attempt that fails with `localError` (the local file) is worth a question.
// `first` is the result of an attempt already made, if one was.
template <class F>
HRESULT WithRetries(Context &ctx, const std::wstring &path, HRESULT localError,
                    F &&attempt, std::optional<HRESULT> first = std::nullopt) {
  for (int retries = 0;; ++retries) {
    HRESULT hr;
    if (retries == 0 && first) {
      hr = *first;
    } else {
      if (ctx.AskCancel()) return kCancelled;
      hr = attempt();
    }
    if (hr != localError) return hr;
    if (path.empty() || retries >= kMaxRetries || !ctx.AskRetry(path)) {
      return localError;
    }
  }
}

// A local path as the file system's bytes, encoded as Python encodes file
// names, so that a name that is not UTF-8 reaches its file; nullopt for a
// text that no file name has.
std::optional<std::string> LocalBytes(const std::wstring &path) {
  return utf8::EncodeSurrogateEscape(path);
}

// Opens a local file to upload without blocking on it: only a regular file
// is read.
UniqueFd OpenLocalFile(const std::wstring &path, struct stat &st) {
  const auto local = LocalBytes(path);
  if (!local) return UniqueFd();
  return UniqueFd(
      platform::OpenRegularFile(AT_FDCWD, local->c_str(), O_RDONLY, 0, st));
}

// The hook of a file added to an upload group: on the transfer's own
// thread, so progress is reported once the group commits.
class GroupedMove final : public ContentHook {
 public:
  explicit GroupedMove(Transfer &t) : t_(t) {}
  bool Cancelled() override {
    return t_.cancel.load(std::memory_order_relaxed);
  }
  bool Releasing() override {
    return t_.releasing.load(std::memory_order_relaxed);
  }
  void Moved(std::int64_t) override {}

 private:
  Transfer &t_;
};

HRESULT UploadAttempt(Context &ctx, Backend &backend, const UploadFile &file) {
  struct stat st;
  UniqueFd in = OpenLocalFile(file.localPath, st);
  if (!in.valid()) return OutOfDescriptors() ? kTooManyOpenFiles : kReadLocal;
  FileTarget target;
  target.path = file.cloudPath;
  target.mediaType = file.mediaType;
  target.meta = file.meta;
  ContentStat stored;
  FileMove move(ctx.transfer());
  const HRESULT hr = move.Run(
      ctx, file.localPath, st.st_size,
      [&](ContentHook &hook) { stored = backend.Put(in.get(), target, hook); });
  if (FAILED(hr)) return hr;
  move.ReportEnd(ctx, file.localPath, stored.size);
  ctx.FileDone(stored.size);
  return S_OK;
}

// Where a download goes: its folder, opened once for all its attempts so
// that a folder swapped for a link meanwhile is never written through, and
// the file's name in it.
struct Destination {
  std::string folderPath;
  UniqueFd folder;
  std::string name;
  bool refused = false;  // the folder is the store's own
  // Ends with the download: its partial file is then gone or in place.
  std::unique_ptr<DownloadRecord> record;
};

// Opens the destination's folder unless it is open: 0x80040314 when there is
// none or it belongs to the backend's own files.
HRESULT OpenDestination(Backend &backend, const std::wstring &localPath,
                        Destination &dest) {
  if (dest.folder.valid()) return S_OK;
  const auto bytes = LocalBytes(localPath);
  if (!bytes) return kWriteLocal;
  dest.name = BaseName(*bytes);
  if (dest.name.empty() || dest.name == "." || dest.name == "..") {
    return kWriteLocal;
  }
  dest.folderPath = DirName(*bytes);
  UniqueFd folder(Sys().open(dest.folderPath.c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!folder.valid()) {
    return OutOfDescriptors() ? kTooManyOpenFiles : kWriteLocal;
  }
  if (backend.HoldsLocalFolder(folder.get())) {
    dest.refused = true;
    return kWriteLocal;
  }
  dest.folder = std::move(folder);
  if (const int record = backend.DownloadRecordFolder(); record >= 0) {
    if (char *where = Sys().realpath(dest.folderPath.c_str(), nullptr)) {
      dest.record = std::make_unique<DownloadRecord>(record, where);
      ::free(where);
    }
  }
  return S_OK;
}

HRESULT DownloadAttempt(Context &ctx, Backend &backend, const ItemInfo &item,
                        const std::wstring &localPath, Destination &dest) {
  if (const HRESULT hr = OpenDestination(backend, localPath, dest);
      FAILED(hr)) {
    return hr;
  }
  const int folder = dest.folder.get();
  CollectPartialDownloads(dest.folderPath, folder);
  // A file replaced keeps its permissions from the first byte on, but not
  // the set-user and set-group bits: the new bytes are not what the owner
  // made privileged.
  struct stat old;
  const bool replacing = Sys().fstatat(folder, dest.name.c_str(), &old,
                                       AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(old.st_mode);
  const mode_t mode = replacing ? (old.st_mode & 01777) : 0666;
  TempPath temp(PartialDownloadName(), folder);
  UniqueFd out(Sys().openat(folder, temp.path().c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                            mode & 0777));
  if (!out.valid()) {
    temp.Keep();
    return OutOfDescriptors() ? kTooManyOpenFiles : kWriteLocal;
  }
  // Locked until renamed into place: the mark of a live download.
  TryLockExclusive(out.get());
  if (replacing) {
    // It keeps its owner and group where the process may give them (as
    // root, or a group of its own); otherwise it is the downloader's. The
    // mode follows, since a change of owner clears bits.
    if (Sys().fchown(out.get(), old.st_uid, old.st_gid) != 0) {
      (void)Sys().fchown(out.get(), static_cast<uid_t>(-1), old.st_gid);
    }
    if (Sys().fchmod(out.get(), mode) != 0) return kWriteLocal;
  }
  ContentStat received;
  FileMove move(ctx.transfer());
  const HRESULT hr =
      move.Run(ctx, localPath, item.size, [&](ContentHook &hook) {
        received = backend.Get(item, out.get(), hook);
      });
  if (FAILED(hr)) return hr;
  // A file replaced since it was looked up came in its newer version.
  const ItemInfo &served = received.replacedBy ? *received.replacedBy : item;
  if (received.size != served.size || received.md5 != served.md5) {
    return kMd5Mismatch;
  }
  if (!RenameAt(folder, temp.path().c_str(), folder, dest.name.c_str())) {
    return kWriteLocal;
  }
  temp.Keep();
  // The rename itself survives a power cut once the folder is flushed.
  if (!Fsync(folder)) return kWriteLocal;
  move.ReportEnd(ctx, localPath, received.size);
  ctx.FileDone(received.size);
  return S_OK;
}

// Files of at most this size go in upload groups, and a group is committed
// once it holds this many bytes.
constexpr std::int64_t kGroupFileBytes = 1 << 20;
constexpr std::int64_t kGroupBytes = 32 << 20;

// What UploadGroupRun did.
struct GroupRun {
  std::size_t next = 0;  // the first file not reported
  // Set when the transfer ends: the result of a file that failed in the
  // commit (reported), or 0x80040301 for a cancel (the next file reported
  // as cancelled).
  HRESULT end = S_OK;
  // How the file at `next` goes on when it could not be added: by its own
  // upload, afresh or from its failed attempt.
  enum Leftover { kNone, kAfresh, kFromFailure } leftover = kNone;
  HRESULT attempt = S_OK;  // the failed attempt's result
};

// Adds the small files from `begin` on to `group` until it is full, commits
// them and reports each (its begin, its bytes, its completion) in order, as
// if it had moved alone: none is reported before the commit made it
// durable.
GroupRun UploadGroupRun(
    Context &ctx, UploadGroup &group, const std::vector<UploadFile> &files,
    const std::vector<std::pair<std::string, std::int64_t>> &sizes,
    std::size_t begin) {
  GroupRun run;
  Transfer &t = ctx.transfer();
  struct Added {
    std::int64_t size;
    Clock::time_point at;
  };
  std::vector<Added> added;
  std::size_t i = begin;
  std::int64_t bytes = 0;
  bool cancelled = false;
  GroupedMove hook(t);
  while (i < files.size() && sizes[i].second <= kGroupFileBytes &&
         group.Room() > 0 && bytes < kGroupBytes) {
    if (ctx.AskCancel()) {
      cancelled = true;
      break;
    }
    const UploadFile &file = files[i];
    struct stat st;
    UniqueFd in = OpenLocalFile(file.localPath, st);
    if (!in.valid()) {
      // Out of descriptors may be the group's own doing: the file starts
      // afresh once the group has committed.
      run.leftover =
          OutOfDescriptors() ? GroupRun::kAfresh : GroupRun::kFromFailure;
      run.attempt = kReadLocal;
      break;
    }
    FileTarget target;
    target.path = file.cloudPath;
    target.mediaType = file.mediaType;
    target.meta = file.meta;
    try {
      const ContentStat stored = group.Add(in.get(), target, hook);
      added.push_back({stored.size, Clock::now()});
      bytes += stored.size;
      ++i;
    } catch (...) {
      // The file's own failure, reported (or asked about) once the files
      // before it are committed; out of descriptors may be the group's own
      // doing, so that file starts afresh then.
      const HRESULT hr = CurrentFailure("grouped upload").hr;
      if (hr == kCancelled) {
        cancelled = true;
      } else {
        run.leftover = hr == kTooManyOpenFiles ? GroupRun::kAfresh
                                               : GroupRun::kFromFailure;
        run.attempt = hr;
      }
      break;
    }
  }
  if (t.releasing.load()) {
    // Released: nothing more is reported, nor kept.
    run.end = kCancelled;
    run.next = i;
    return run;
  }
  std::optional<CloudError> failure;
  const std::size_t committed = group.Commit(failure);
  for (std::size_t k = 0; k < committed; ++k) {
    const std::wstring &path = files[begin + k].localPath;
    ctx.FileBegin(path);
    ctx.Report(path, added[k].size, added[k].size, added[k].at);
    ctx.FileDone(added[k].size);
    ctx.FileComplete(path, S_OK);
  }
  if (committed < added.size()) {
    const std::wstring &path = files[begin + committed].localPath;
    run.end = failure ? failure->hr() : kWriteServer;
    run.next = begin + committed + 1;
    ctx.FileBegin(path);
    ctx.FileComplete(path, run.end);
    return run;
  }
  run.next = i;
  if (cancelled) {
    run.end = kCancelled;
    ctx.FileBegin(files[i].localPath);
    ctx.FileComplete(files[i].localPath, kCancelled);
  }
  return run;
}

HRESULT RunUpload(Transfer &t, const TransferJob &job,
                  const QueueSweep &sweep) {
  Backend &backend = *job.backend;
  __int64 total = 0;
  std::vector<std::pair<std::string, std::int64_t>> sizes;
  for (const auto &file : job.uploads) {
    struct stat st;
    std::int64_t size = 0;
    const auto local = LocalBytes(file.localPath);
    if (local && Sys().stat(local->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      size = st.st_size;
    }
    total += size;
    sizes.emplace_back(file.cloudPath, size);
  }
  Context ctx(t, total, sweep);
  if (!job.uploads.empty()) {
    ctx.ReportStart(job.uploads.front().localPath, sizes.front().second);
  }
  backend.CheckUploadFits(sizes);
  // Small files go in groups, each committed at once; a file that cannot
  // join one (large, or failed there) is uploaded by itself. Paced
  // transfers move file by file.
  std::unique_ptr<UploadGroup> group;
  if (t.bytesPerSecond <= 0) group = backend.BeginUploads();
  const std::size_t count = job.uploads.size();
  for (std::size_t i = 0; i < count;) {
    std::optional<HRESULT> first;
    if (group && sizes[i].second <= kGroupFileBytes) {
      const GroupRun run = UploadGroupRun(ctx, *group, job.uploads, sizes, i);
      if (FAILED(run.end)) return run.end;
      const bool moved = run.next != i;
      i = run.next;
      if (run.leftover == GroupRun::kNone && moved) continue;
      // (a group without room takes nothing: the file goes by itself)
      if (run.leftover == GroupRun::kFromFailure) first = run.attempt;
    }
    const UploadFile &file = job.uploads[i];
    ctx.FileBegin(file.localPath);
    const HRESULT hr = WithRetries(
        ctx, file.localPath, kReadLocal,
        [&] { return UploadAttempt(ctx, backend, file); }, first);
    ctx.FileComplete(file.localPath, hr);
    if (FAILED(hr)) return hr;
    ++i;
  }
  return S_OK;
}

HRESULT RunDownload(Transfer &t, const TransferJob &job,
                    const QueueSweep &sweep) {
  Backend &backend = *job.backend;
  const bool published = job.kind == TransferJob::kDownloadPublished;
  std::vector<std::optional<ItemInfo>> items;
  __int64 total = 0;
  for (const auto &file : job.downloads) {
    std::optional<ItemInfo> item = published
                                       ? backend.FindPublishedFile(file.source)
                                       : backend.FindItem(file.source);
    if (item && item->folder) item.reset();
    if (item) total += item->size;
    items.push_back(std::move(item));
  }
  Context ctx(t, total, sweep);
  if (!job.downloads.empty()) {
    ctx.ReportStart(job.downloads.front().localPath,
                    items.front() ? items.front()->size : 0);
  }
  for (std::size_t i = 0; i < job.downloads.size(); ++i) {
    const DownloadFile &file = job.downloads[i];
    ctx.FileBegin(file.localPath);
    HRESULT hr = S_OK;
    if (!items[i]) {
      hr = kNotFound;
    } else if (file.expectedSize >= 0 && file.expectedSize != items[i]->size) {
      hr = kReadServer;
    } else {
      // A destination that cannot be opened yet is the first attempt's
      // failure; one inside the store is refused without a question.
      Destination dest;
      OpenDestination(backend, file.localPath, dest);
      hr = dest.refused ? kWriteLocal
                        : WithRetries(ctx, file.localPath, kWriteLocal, [&] {
                            return DownloadAttempt(ctx, backend, *items[i],
                                                   file.localPath, dest);
                          });
    }
    ctx.FileComplete(file.localPath, hr);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

struct Transfers::Impl {
  std::mutex mutex;
  std::condition_variable joinedCv;
  std::map<const void *, std::shared_ptr<Proxy>> proxies;
  std::map<UINT, std::shared_ptr<Transfer>> transfers;
  std::deque<std::shared_ptr<Transfer>> queue;
  TransferLimits limits;
  int running = 0;
  UINT nextId = 1;
  bool sweeping = false;
  Clock::time_point lastSweep;

  void Run(const std::shared_ptr<Transfer> &t);
  // Ends the waiting transfers whose cancellation was asked for (by their
  // sink's answer or CancelOwner), each with its completion as cancelled.
  // Runs on a running transfer's thread, at most one at a time and every
  // kQueueSweepInterval; waiting transfers have no thread to ask with.
  void SweepQueue();
  // Starts queued transfers while places are free; the ones that cannot get
  // a thread are handed back to complete with 0x80040317. Needs the lock.
  std::vector<std::shared_ptr<Transfer>> DispatchLocked();
  void Dispatch();
  void Reap();
  // Marks the transfers that `pick` chooses as released; needs the lock.
  template <class Pick>
  std::vector<std::shared_ptr<Transfer>> MarkReleasedLocked(Pick &&pick) {
    std::vector<std::shared_ptr<Transfer>> picked;
    for (const auto &[id, t] : transfers) {
      if (!pick(*t)) continue;
      t->releasing = true;
      t->cancel = true;
      picked.push_back(t);
    }
    return picked;
  }
  // Stops the given transfers, lets each complete, joins them.
  void Release(std::vector<std::shared_ptr<Transfer>> ts);
  void JoinAll(const std::vector<std::shared_ptr<Transfer>> &ts);
};

void Transfers::Impl::Run(const std::shared_ptr<Transfer> &t) {
  TransferJob job;
  {
    std::lock_guard<std::mutex> lock(mutex);
    job = std::move(t->job);
  }
  const SinkCaller sink(*t);
  sink.Call([](BackgroundUploadProgress &s) { s.OnBackgroundUploadBegin(); });
  const QueueSweep sweep = [this] { SweepQueue(); };
  HRESULT hr;
  try {
    hr = job.kind == TransferJob::kUpload ? RunUpload(*t, job, sweep)
                                          : RunDownload(*t, job, sweep);
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    hr = CurrentFailure("transfer").hr;
  }
  job = TransferJob();  // the backend and the file lists go before the end
  // A release stopped it (whatever the interrupted step reported): the
  // partial work is gone by now, and it ends as cancelled.
  if (t->releasing.load() && FAILED(hr)) hr = kCancelled;
  CompleteTransfer(*t, hr);
  {
    std::lock_guard<std::mutex> lock(mutex);
    t->state = Transfer::kFinished;
    --running;
  }
  t->finished = true;
  Dispatch();
}

std::vector<std::shared_ptr<Transfer>> Transfers::Impl::DispatchLocked() {
  std::vector<std::shared_ptr<Transfer>> failed;
  while (!queue.empty() && running < limits.maxRunning) {
    std::shared_ptr<Transfer> t = queue.front();
    queue.pop_front();
    t->bytesPerSecond = limits.bytesPerSecond;
    try {
      t->thread = std::thread([this, t] { Run(t); });
    } catch (const std::system_error &) {
      t->state = Transfer::kFinished;
      t->claimed = t->joined = true;
      transfers.erase(t->id);
      failed.push_back(std::move(t));
      continue;
    }
    t->threadId = t->thread.get_id();
    t->state = Transfer::kRunning;
    ++running;
  }
  return failed;
}

void Transfers::Impl::Dispatch() {
  std::vector<std::shared_ptr<Transfer>> failed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    failed = DispatchLocked();
  }
  for (const auto &t : failed) CompleteTransfer(*t, kCreateThread);
}

void Transfers::Impl::SweepQueue() {
  std::vector<std::shared_ptr<Transfer>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = Clock::now();
    if (sweeping || queue.empty() || now - lastSweep < kQueueSweepInterval) {
      return;
    }
    sweeping = true;
    lastSweep = now;
    waiting.assign(queue.begin(), queue.end());
  }
  std::vector<std::shared_ptr<Transfer>> asked;
  for (const auto &t : waiting) {
    const UINT id = t->id;
    if (t->cancel.load() ||
        SinkCaller(*t).Ask(
            [id](BackgroundUploadProgress &s) { return s.CheckCancel(id); })) {
      asked.push_back(t);
    }
  }
  std::vector<std::shared_ptr<Transfer>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex);
    sweeping = false;
    for (const auto &t : asked) {
      if (t->state != Transfer::kQueued) continue;  // started meanwhile
      queue.erase(std::find(queue.begin(), queue.end(), t));
      t->state = Transfer::kFinished;
      t->cancel = true;
      // Claimed by this thread until its completion has been made: a
      // release meanwhile waits for it (or, from inside that completion,
      // mutes it), as for a transfer of its own thread.
      t->claimed = true;
      t->threadId = std::this_thread::get_id();
      ended.push_back(t);
    }
  }
  for (const auto &t : ended) {
    t->job = TransferJob();
    CompleteTransfer(*t, kCancelled);
    t->finished = true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      t->joined = true;
      transfers.erase(t->id);
    }
    joinedCv.notify_all();
  }
}

void Transfers::Impl::Reap() {
  std::vector<std::shared_ptr<Transfer>> done;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto &[id, t] : transfers) {
      if (t->finished.load() && !t->claimed) done.push_back(t);
    }
  }
  if (!done.empty()) JoinAll(done);
}

void Transfers::Impl::Release(std::vector<std::shared_ptr<Transfer>> ts) {
  // Queued ones never ran: they complete here, as cancelled.
  std::vector<std::shared_ptr<Transfer>> queued;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto &t : ts) {
      if (t->state != Transfer::kQueued) continue;
      queue.erase(std::find(queue.begin(), queue.end(), t));
      t->state = Transfer::kFinished;
      t->claimed = t->joined = true;
      transfers.erase(t->id);
      queued.push_back(t);
    }
  }
  for (const auto &t : queued) {
    t->job = TransferJob();
    CompleteTransfer(*t, kCancelled);
  }
  JoinAll(ts);
  Reap();
}

void Transfers::Impl::JoinAll(
    const std::vector<std::shared_ptr<Transfer>> &ts) {
  for (const auto &t : ts) {
    std::thread thread;
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (t->claimed) {
        // Someone else joins it; wait for that unless it is this thread,
        // which then makes no further sink call.
        if (t->threadId != std::this_thread::get_id()) {
          joinedCv.wait(lock, [&] { return t->joined; });
        } else {
          t->muted = true;
        }
        continue;
      }
      t->claimed = true;
      thread = std::move(t->thread);
      transfers.erase(t->id);
    }
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        // Released from inside one of its own sink calls: it makes no
        // further sink call and ends by itself.
        t->muted = true;
        thread.detach();
      } else {
        thread.join();
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      t->joined = true;
    }
    joinedCv.notify_all();
  }
}

Transfers::Transfers() : impl_(new Impl) {}

Transfers &Transfers::Instance() {
  static Transfers *transfers = new Transfers;  // never destroyed
  return *transfers;
}

void Transfers::SetLimits(const TransferLimits &limits) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->limits.maxRunning = std::max(1, limits.maxRunning);
    impl_->limits.bytesPerSecond =
        std::max<std::int64_t>(0, limits.bytesPerSecond);
  }
  impl_->Dispatch();
}

HCLOUDPROGRESSPROXY Transfers::CreateProxy(UploadProgress *sink) {
  if (sink == nullptr) return nullptr;
  auto proxy =
      std::make_shared<Proxy>(static_cast<BackgroundUploadProgress *>(sink));
  std::lock_guard<std::mutex> lock(impl_->mutex);
  HCLOUDPROGRESSPROXY handle = proxy.get();
  impl_->proxies.emplace(handle, std::move(proxy));
  return handle;
}

HRESULT Transfers::ReleaseProxy(HCLOUDPROGRESSPROXY handle) {
  if (handle == nullptr) return E_POINTER;
  std::vector<std::shared_ptr<Transfer>> users;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->proxies.find(handle);
    if (it == impl_->proxies.end()) return E_POINTER;
    std::shared_ptr<Proxy> proxy = it->second;
    impl_->proxies.erase(it);
    users = impl_->MarkReleasedLocked(
        [&](const Transfer &t) { return t.proxy == proxy; });
  }
  impl_->Release(std::move(users));
  return S_OK;
}

HRESULT Transfers::Start(const void *owner, HCLOUDPROGRESSPROXY handle,
                         TransferJob job, UINT *threadId) {
  impl_->Reap();
  auto t = std::make_shared<Transfer>();
  std::vector<std::shared_ptr<Transfer>> failed;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->proxies.find(handle);
    if (handle == nullptr || it == impl_->proxies.end()) return E_POINTER;
    UINT id;
    do {
      id = impl_->nextId++;
      if (impl_->nextId == 0) impl_->nextId = 1;
    } while (id == 0 || impl_->transfers.count(id) != 0);
    t->id = id;
    t->owner = owner;
    t->proxy = it->second;
    t->job = std::move(job);
    impl_->transfers.emplace(id, t);
    impl_->queue.push_back(t);
    failed = impl_->DispatchLocked();
  }
  // Queued transfers that could not get a thread end with 0x80040317; this
  // one, when it is among them, was never started.
  const auto self = std::find(failed.begin(), failed.end(), t);
  const bool started = self == failed.end();
  if (!started) failed.erase(self);
  for (const auto &f : failed) CompleteTransfer(*f, kCreateThread);
  if (!started) return kCreateThread;
  DebugLog("transfer %u started", t->id);
  if (threadId != nullptr) *threadId = t->id;
  return S_OK;
}

void Transfers::CancelOwner(const void *owner) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto &[id, t] : impl_->transfers) {
    if (t->owner == owner) t->cancel = true;
  }
}

void Transfers::ReleaseOwner(const void *owner) {
  std::vector<std::shared_ptr<Transfer>> mine;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    mine = impl_->MarkReleasedLocked(
        [&](const Transfer &t) { return t.owner == owner; });
  }
  impl_->Release(std::move(mine));
}

}  // namespace cloudmgr
