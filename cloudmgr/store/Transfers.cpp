/*
 * Runs uploads and downloads between local files and the cloud store, each transfer on its own
 * thread, and reports to a progress sink. Start registers a Transfer and launches Run, which picks
 * RunUpload or RunDownload; these copy file after file through WithRetries and PipedCopy while
 * Md5Worker hashes alongside. One mutex guards the registry of proxies and transfers, and atomic
 * flags carry cancel and release requests to the running threads. CreateProxy has to come before
 * Start, and releasing a proxy or an owner stops its transfers and joins them, except one whose
 * own thread asks for it.
 */
#include "cloudmgr/store/Transfers.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "cloudmgr/store/Digest.h"
#include "cloudmgr/store/Errors.h"
#include "cloudmgr/store/FileUtil.h"
#include "cloudmgr/store/Utf8.h"

namespace cloudmgr {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// Written bytes a copy hands to the disk's write-back at a time.
constexpr __int64 kWriteBackBytes = 8 << 20;
// Chunks a copy may read and write ahead of its hashing.
constexpr std::size_t kPipelineChunks = 8;

// The address of this object is the handle callers get. It does not own the sink, which must stay
// valid until ReleaseProxy has returned, because stopping transfers still make their completion
// call through it.
struct Proxy {
  explicit Proxy(BackgroundUploadProgress *s) : sink(s) {}
  BackgroundUploadProgress *const sink;
};

struct Transfer {
  UINT id = 0;
  const void *owner = nullptr;
  std::shared_ptr<Proxy> proxy;
  std::atomic<bool> cancel{false};
  // Set when its proxy or instance is released: the transfer stops, and its
  // completion is the one sink call left to it.
  std::atomic<bool> releasing{false};
  // Set when it was released from inside one of its own sink calls: the
  // release has returned before the transfer ends, so no sink call is left.
  std::atomic<bool> muted{false};
  std::atomic<bool> finished{false};
  // Guarded by the registry lock.
  std::thread thread;
  std::thread::id threadId;
  // Whoever sets claimed joins or detaches the thread, and others wait for joined. threadId is
  // stored separately because the claimer moves the thread object out.
  bool claimed = false;
  bool joined = false;
};

// Negative values and NaN fail the first test and become 0; large ones are capped, since
// converting an out-of-range value is undefined. Fractions are dropped: 7.9 gives 7.
DWORD ClampDword(long double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0L) return 0xFFFFFFFFu;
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

  // A question that is not asked, or whose sink throws, counts as no: CheckCancel then lets the
  // transfer go on and CheckRetry gives the file up.
  template <class F>
  bool Ask(F &&f) const {
    if (t_.releasing.load()) return false;
    try {
      return f(*t_.proxy->sink);
    } catch (abi::__forced_unwind &) {
      // glibc ends a cancelled thread by unwinding it with this exception and aborts the process
      // if a handler swallows it, so it must get past the catch-all below.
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

// What one transfer's job sees of its transfer: cancellation, retry
// questions and throttled progress.
class Context {
 public:
  Context(Transfer &t, __int64 overallTotal)
      : t_(t), sink_(t), total_(overallTotal), start_(Clock::now()) {}

  UINT id() const { return t_.id; }
  const SinkCaller &sink() const { return sink_; }

  // A yes from the sink is stored in the flag, so a cancel is final even if the sink would later
  // say no. Ask answers no during a release, which is why a release sets the flag itself.
  bool Cancelled() {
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

  __int64 sent() const { return sent_; }
  void SetSent(__int64 sent) { sent_ = sent; }
  void Add(__int64 bytes) { sent_ += bytes; }
  void GrowTotal(__int64 by) { total_ += by; }

  // Reports when forced, or once 1 MiB or 100 ms have passed since the last
  // report.
  void Report(const std::wstring &path, __int64 fileSent, __int64 fileTotal,
              bool force) {
    const auto now = Clock::now();
    if (!force && sent_ - lastBytes_ < static_cast<__int64>(kChunkBytes) &&
        now - lastTime_ < kProgressInterval) {
      return;
    }
    lastBytes_ = sent_;
    lastTime_ = now;
    // The rate is the average since the context was made, and the 1 ms floor avoids a division by
    // zero. With 30,000,000 of 100,000,000 bytes sent after 3 seconds, bps is 10,000,000 and
    // allLeft is 7.
    const long double seconds = std::max<long double>(
        std::chrono::duration<long double>(now - start_).count(), 1e-3L);
    const long double rate = static_cast<long double>(sent_) / seconds;
    // A file can grow after its size was taken; raising the totals to the bytes sent keeps the
    // remainders from going negative.
    const __int64 total = std::max(total_, sent_);
    fileTotal = std::max(fileTotal, fileSent);
    const DWORD bps = ClampDword(rate);
    const DWORD fileLeft =
        rate > 0 ? ClampDword((fileTotal - fileSent) / rate) : 0;
    const DWORD allLeft = rate > 0 ? ClampDword((total - sent_) / rate) : 0;
    const __int64 sentNow = sent_;
    sink_.Call([&](BackgroundUploadProgress &s) {
      s.OnFileProgress(path.c_str(), fileSent, fileTotal, fileLeft, sentNow,
                       total, allLeft, bps);
    });
  }

 private:
  Transfer &t_;
  SinkCaller sink_;
  __int64 total_;
  __int64 sent_ = 0;
  __int64 lastBytes_ = 0;
  Clock::time_point start_;
  Clock::time_point lastTime_{};
};

// The outcome of one attempt at one file.
struct Attempt {
  // Stays S_OK for a local failure too, so localFailure has to be tested before hr is used.
  HRESULT hr = S_OK;
  bool localFailure = false;  // the local file: worth a retry question
  static Attempt Local() { return {S_OK, true}; }
};

// Hashes queued chunks in queue order on a thread of its own, so that a copy
// reads and writes the next chunks meanwhile. A queued chunk must stay as it
// is until WaitHashed() has counted it. Without a thread it hashes inline.
class Md5Worker {
 public:
  Md5Worker() {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error &) {
      DebugLog("no hashing thread: hashing inline");
    }
  }
  ~Md5Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    queuedCv_.notify_all();
    // Loop tests stop_ before the queue, so chunks still waiting are dropped and this waits for at
    // most the one being hashed. Afterwards the caller's buffer is free for another attempt.
    if (thread_.joinable()) thread_.join();
  }
  Md5Worker(const Md5Worker &) = delete;
  Md5Worker &operator=(const Md5Worker &) = delete;

  void Push(const char *data, std::size_t size) {
    ++queued_;
    if (!thread_.joinable()) {
      md5_.Update(data, size);
      std::lock_guard<std::mutex> lock(mutex_);
      ++hashed_;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back({data, size});
    }
    queuedCv_.notify_one();
  }

  // Waits until the first `count` chunks are hashed; rethrows a hashing
  // failure (after which no queued chunk is touched any more).
  void WaitHashed(std::uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    hashedCv_.wait(lock, [&] { return hashed_ >= count || error_; });
    if (error_) std::rethrow_exception(error_);
  }

  // Once the pushed chunks are all counted the worker leaves md5_ alone, so it can be read without
  // the lock. With nothing pushed, the wait ends at once.
  std::string FinalHex() {
    WaitHashed(queued_);
    return md5_.FinalHex();
  }

 private:
  struct Chunk {
    const char *data;
    std::size_t size;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      queuedCv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      const Chunk chunk = queue_.front();
      queue_.pop_front();
      // Hashing runs unlocked so that Push can queue more meanwhile; md5_ needs no lock, as only
      // this thread uses it until FinalHex has waited.
      lock.unlock();
      std::exception_ptr error;
      try {
        md5_.Update(chunk.data, chunk.size);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      ++hashed_;
      if (error) {
        error_ = error;
        queue_.clear();
      }
      hashedCv_.notify_all();
    }
  }

  Md5 md5_;
  std::uint64_t queued_ = 0;  // the caller's thread only
  std::mutex mutex_;
  std::condition_variable queuedCv_;
  std::condition_variable hashedCv_;
  std::deque<Chunk> queue_;
  std::uint64_t hashed_ = 0;
  std::exception_ptr error_;
  bool stop_ = false;
  std::thread thread_;
};

enum class CopyEnd { kDone, kCancelled, kReadFailed, kWriteFailed };

// Copies `in` from its current offset to `out` in chunks of kChunkBytes,
// checking for cancellation and reporting progress between chunks. Hashing
// runs behind on `md5`'s thread, the chunks rotating through `buffer`, and
// the disk write-back of each written chunk starts right away so the final
// flush finds little left to do.
CopyEnd PipedCopy(Context &ctx, int in, int out, std::vector<char> &buffer,
                  Md5Worker &md5, const std::wstring &path, __int64 fileTotal,
                  __int64 &done) {
  (void)::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::size_t slots = buffer.size() / kChunkBytes;
  __int64 flushed = done;
  for (std::uint64_t k = 0;; ++k) {
    if (ctx.Cancelled()) return CopyEnd::kCancelled;
    // The chunk that last used this slot must be hashed before the read overwrites it. With 8
    // slots, chunk 10 goes into slot 2 and so waits for 3 hashed chunks, numbers 0 to 2.
    if (k >= slots) md5.WaitHashed(k - slots + 1);
    char *chunk = buffer.data() + (k % slots) * kChunkBytes;
    const ssize_t n = ReadSome(in, chunk, kChunkBytes);
    if (n < 0) return CopyEnd::kReadFailed;
    if (n == 0) return CopyEnd::kDone;
    const std::size_t size = static_cast<std::size_t>(n);
    // Queued before the write so that hashing and writing overlap; neither of them changes the
    // chunk.
    md5.Push(chunk, size);
    if (!WriteAll(out, chunk, size)) return CopyEnd::kWriteFailed;
    done += n;
    // This only starts the write-back and makes nothing durable, so its result is ignored and the
    // caller's fdatasync still decides. A tail below 8 MiB is left to that call.
    if (done - flushed >= kWriteBackBytes) {
      (void)::sync_file_range(out, flushed, done - flushed,
                              SYNC_FILE_RANGE_WRITE);
      flushed = done;
    }
    ctx.Add(n);
    ctx.Report(path, done, fileTotal, false);
  }
}

Attempt UploadAttempt(Context &ctx, Store &store, const UploadFile &file,
                      std::uint64_t quota, std::vector<char> &buffer) {
  const std::string local = ToUtf8(file.localPath);
  UniqueFd in(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Attempt::Local();
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Attempt::Local();
  }
  const StoreLayout &layout = store.layout();
  const std::string blobId = RandomHex(16);
  TempPath temp(layout.TmpDir() + "/" + blobId + ".part");
  UniqueFd out(::open(temp.path().c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) {
    // O_EXCL refuses an existing name, so after a failed open the path may belong to someone else;
    // Keep stops temp from removing it.
    temp.Keep();
    return {kErrWriteStore};
  }
  Md5Worker md5;
  __int64 done = 0;
  switch (PipedCopy(ctx, in.get(), out.get(), buffer, md5, file.localPath,
                    st.st_size, done)) {
    case CopyEnd::kDone:
      break;
    case CopyEnd::kCancelled:
      return {kErrCancelled};
    case CopyEnd::kReadFailed:
      return Attempt::Local();
    case CopyEnd::kWriteFailed:
      return {kErrWriteStore};
  }
  // The content has to be on disk before the catalog names it, or a crash could leave an entry
  // with incomplete data.
  if (::fdatasync(out.get()) != 0 || !out.Close()) return {kErrWriteStore};
  const std::string md5Hex = md5.FinalHex();
  const std::string blobPath = layout.BlobPath(blobId);
  if (!MakeDirs(layout.BlobDir(blobId), 0700) ||
      ::rename(temp.path().c_str(), blobPath.c_str()) != 0) {
    return {kErrWriteStore};
  }
  temp.Keep();
  TempPath blob(blobPath);  // removed again unless the catalog adopts it
  FsyncDir(layout.BlobDir(blobId));
  FileCommit commit;
  commit.path = file.cloudPath;
  commit.blobId = blobId;
  // The bytes really copied, not st_size: the file may have changed length meanwhile, and the
  // digest covers these bytes.
  commit.size = done;
  commit.md5 = md5Hex;
  commit.mediaType = file.mediaType;
  commit.meta = file.meta;
  try {
    store.CommitFile(commit, quota);
  } catch (const CloudError &e) {
    DebugLog("transfer %u: commit failed: %s", ctx.id(), e.what());
    return {e.hr()};
  }
  blob.Keep();
  ctx.Report(file.localPath, done, done, true);
  return {};
}

Attempt DownloadAttempt(Context &ctx, const ItemRow &row, int blobFd,
                        const std::wstring &localPath,
                        std::vector<char> &buffer) {
  const std::string local = ToUtf8(localPath);
  // A retry gets the same descriptor, left where the last attempt stopped, and PipedCopy reads
  // from the current offset.
  if (::lseek(blobFd, 0, SEEK_SET) != 0) return {kErrReadStore};
  // Placed beside the target so that the rename stays in one directory and replaces the file in a
  // single step. For docs/a.txt the name is docs/.a.txt.cloudmgr- followed by random hex and
  // .part.
  TempPath temp(DirName(local) + "/." + BaseName(local) + ".cloudmgr-" +
                RandomHex(6) + ".part");
  UniqueFd out(::open(temp.path().c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out.valid()) {
    temp.Keep();
    return Attempt::Local();
  }
  Md5Worker md5;
  __int64 done = 0;
  switch (PipedCopy(ctx, blobFd, out.get(), buffer, md5, localPath, row.size,
                    done)) {
    case CopyEnd::kDone:
      break;
    case CopyEnd::kCancelled:
      return {kErrCancelled};
    case CopyEnd::kReadFailed:
      return {kErrReadStore};
    case CopyEnd::kWriteFailed:
      return Attempt::Local();
  }
  // Checked before the rename, so content that fails leaves an existing local file as it was. No
  // retry is offered for it.
  if (done != row.size || md5.FinalHex() != row.md5) return {kErrMd5Mismatch};
  if (::fdatasync(out.get()) != 0 || !out.Close()) return Attempt::Local();
  if (::rename(temp.path().c_str(), local.c_str()) != 0)
    return Attempt::Local();
  temp.Keep();
  ctx.Report(localPath, done, done, true);
  return {};
}

// Runs attempts with the retry questions; returns the file's result.
template <class F>
HRESULT WithRetries(Context &ctx, const std::wstring &path, HRESULT localError,
                    F &&attempt) {
  // retries counts the repeats made so far: a kMaxRetries of 3 would allow four attempts and three
  // questions.
  for (int retries = 0;; ++retries) {
    const __int64 base = ctx.sent();
    Attempt result = attempt();
    if (!result.localFailure) return result.hr;
    // Takes back what the failed attempt counted, or the repeat would count it twice: starting at
    // 500, an attempt that fails after 200 bytes goes from 700 back to 500.
    ctx.SetSent(base);
    if (path.empty() || retries >= kMaxRetries || !ctx.AskRetry(path)) {
      return localError;
    }
  }
}

HRESULT RunUpload(Transfer &t, const TransferJob &job) {
  const StoreLayout layout(job.root);
  auto store = Store::Open(layout, job.busyTimeoutMs);
  const StoreSettings settings = LoadSettings(layout);
  __int64 total = 0;
  __int64 replaced = 0;
  std::set<std::string> seen;
  for (const auto &file : job.uploads) {
    struct stat st;
    if (::stat(ToUtf8(file.localPath).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      total += st.st_size;
    }
    // A cloud path may be listed twice, but the item stored there now frees its space only once.
    if (seen.insert(file.cloudPath).second) {
      auto existing = store->FindItem(file.cloudPath);
      if (existing && !existing->folder) replaced += existing->size;
    }
  }
  Context ctx(t, total);
  // Rejects an upload over the quota before its first file begins. With 900 bytes used, 200
  // replaced and 250 new, after is 950 and fits a quota of 1000. The test for > 0 keeps a negative
  // result from becoming huge in the unsigned cast.
  const __int64 after = store->UsedBytes() - replaced + total;
  if (after > 0 && static_cast<std::uint64_t>(after) > settings.quotaBytes) {
    DebugLog("transfer %u: the upload exceeds the quota", t.id);
    return kErrWriteStore;
  }
  std::vector<char> buffer(kPipelineChunks * kChunkBytes);
  for (const auto &file : job.uploads) {
    ctx.FileBegin(file.localPath);
    const HRESULT hr = WithRetries(ctx, file.localPath, kErrReadLocal, [&] {
      return UploadAttempt(ctx, *store, file, settings.quotaBytes, buffer);
    });
    ctx.FileComplete(file.localPath, hr);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT RunDownload(Transfer &t, const TransferJob &job) {
  const StoreLayout layout(job.root);
  auto store = Store::Open(layout, job.busyTimeoutMs);
  const bool published = job.kind == TransferJob::kDownloadPublished;
  // Items are looked up before the first copy to give progress its total. Indexes match
  // job.downloads, and an unknown path or a folder leaves an empty entry.
  std::vector<std::optional<ItemRow>> rows;
  __int64 total = 0;
  for (const auto &file : job.downloads) {
    std::optional<ItemRow> row = published
                                     ? store->FindPublishedFile(file.source)
                                     : store->FindItem(file.source);
    if (row && row->folder) row.reset();
    if (row) total += row->size;
    rows.push_back(std::move(row));
  }
  Context ctx(t, total);
  std::vector<char> buffer(kPipelineChunks * kChunkBytes);
  for (std::size_t i = 0; i < job.downloads.size(); ++i) {
    const DownloadFile &file = job.downloads[i];
    ctx.FileBegin(file.localPath);
    HRESULT hr = S_OK;
    UniqueFd blob;
    if (!rows[i]) {
      hr = kErrNotFound;
    } else if (file.expectedSize >= 0 && file.expectedSize != rows[i]->size) {
      // A negative expectedSize skips this check; expecting 500 bytes where the catalog says 512
      // fails without opening the blob.
      hr = kErrReadStore;
    } else {
      // Opened once for all attempts, so a retry reads the same file even if its name is removed
      // meanwhile. O_NOFOLLOW refuses a symbolic link as the last path component.
      blob = UniqueFd(::open(layout.BlobPath(rows[i]->blob).c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!blob.valid()) hr = kErrReadStore;
    }
    if (SUCCEEDED(hr)) {
      hr = WithRetries(ctx, file.localPath, kErrWriteLocal, [&] {
        return DownloadAttempt(ctx, *rows[i], blob.get(), file.localPath,
                               buffer);
      });
    }
    ctx.FileComplete(file.localPath, hr);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

// The mutex is not recursive and a sink may call back into this class, so sink calls and joins
// happen outside it.
struct Transfers::Impl {
  std::mutex mutex;
  std::condition_variable joinedCv;
  std::map<const void *, std::shared_ptr<Proxy>> proxies;
  std::map<UINT, std::shared_ptr<Transfer>> transfers;
  UINT nextId = 1;

  static void Run(std::shared_ptr<Transfer> t, TransferJob job);
  void Reap();
  void JoinAll(const std::vector<std::shared_ptr<Transfer>> &ts);
};

void Transfers::Impl::Run(std::shared_ptr<Transfer> t, TransferJob job) {
  // A destructor sets finished on each way out, a forced unwind included, so that Reap can find
  // the ended thread.
  struct Finish {
    Transfer &t;
    ~Finish() { t.finished = true; }
  } finish{*t};
  const SinkCaller sink(*t);
  sink.Call([](BackgroundUploadProgress &s) { s.OnBackgroundUploadBegin(); });
  HRESULT hr;
  try {
    hr = job.kind == TransferJob::kUpload ? RunUpload(*t, job)
                                          : RunDownload(*t, job);
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (const CloudError &e) {
    DebugLog("transfer %u: %s", t->id, e.what());
    hr = e.hr();
  } catch (const std::bad_alloc &) {
    hr = kErrOutOfMemory;
  } catch (...) {
    hr = E_FAIL;
  }
  // A release stopped it (whatever the interrupted step reported): the
  // partial work is gone by now, and it ends as cancelled.
  if (t->releasing.load() && FAILED(hr)) hr = kErrCancelled;
  DebugLog("transfer %u ends: hr 0x%x", t->id, static_cast<unsigned>(hr));
  const UINT id = t->id;
  sink.Complete([&](BackgroundUploadProgress &s) {
    s.OnBackgroundUploadComplete(hr, id);
  });
}

// Collects threads that ended by themselves. They are gathered under the lock and joined after it
// is dropped, because JoinAll takes the same mutex.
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
      // Claiming, taking the thread and erasing the entry share one lock, so two releases at once
      // cannot both join it.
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
      // Set after a detach as well, so that other callers waiting for this transfer wake up.
      t->joined = true;
    }
    joinedCv.notify_all();
  }
}

Transfers::Transfers() : impl_(new Impl) {}

Transfers &Transfers::Instance() {
  // Destroying a registry that still holds a joinable thread could end the process through
  // std::terminate.
  static Transfers *transfers = new Transfers;  // never destroyed
  return *transfers;
}

HCLOUDPROGRESSPROXY Transfers::CreateProxy(UploadProgress *sink) {
  if (sink == nullptr) return nullptr;
  // The cast makes no run-time check, so sink must point to an object that really is a
  // BackgroundUploadProgress.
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
    // Erased before the joins, so that Start cannot attach another transfer to this handle while
    // the present ones stop.
    impl_->proxies.erase(it);
    for (const auto &[id, t] : impl_->transfers) {
      if (t->proxy == proxy) {
        // Set before cancel, so a job that this cancel stops already finds itself released and
        // makes no further progress call.
        t->releasing = true;
        t->cancel = true;
        users.push_back(t);
      }
    }
  }
  impl_->JoinAll(users);
  impl_->Reap();
  return S_OK;
}

HRESULT Transfers::Start(const void *owner, HCLOUDPROGRESSPROXY handle,
                         TransferJob job, UINT *threadId) {
  // Runs before the lock is taken because Reap locks the same mutex.
  impl_->Reap();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->proxies.find(handle);
  if (handle == nullptr || it == impl_->proxies.end()) return E_POINTER;
  UINT id;
  // Skips 0 and ids still registered: after 4294967295 the counter wraps to 0 and is put back to
  // 1.
  do {
    id = impl_->nextId++;
    if (impl_->nextId == 0) impl_->nextId = 1;
  } while (id == 0 || impl_->transfers.count(id) != 0);
  auto t = std::make_shared<Transfer>();
  t->id = id;
  t->owner = owner;
  t->proxy = it->second;
  try {
    // The new thread may call its sink before Start returns or *threadId is written. The lock is
    // held until the transfer is registered, so a release from that first call waits and then
    // finds it.
    t->thread = std::thread(&Impl::Run, t, std::move(job));
    t->threadId = t->thread.get_id();
  } catch (const std::system_error &) {
    return kErrCreateThread;
  }
  impl_->transfers.emplace(id, t);
  DebugLog("transfer %u started", id);
  if (threadId != nullptr) *threadId = id;
  return S_OK;
}

// Only sets flags and returns at once: sink calls go on, and a later Reap or release joins the
// threads.
void Transfers::CancelOwner(const void *owner) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto &[id, t] : impl_->transfers) {
    if (t->owner == owner) t->cancel = true;
  }
}

// The owner must start nothing meanwhile, since a transfer registered after the scan below is
// neither stopped nor joined here.
void Transfers::ReleaseOwner(const void *owner) {
  std::vector<std::shared_ptr<Transfer>> mine;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto &[id, t] : impl_->transfers) {
      if (t->owner == owner) {
        t->releasing = true;
        t->cancel = true;
        mine.push_back(t);
      }
    }
  }
  impl_->JoinAll(mine);
  impl_->Reap();
}

}  // namespace cloudmgr
