#include "cloudmgr/backend/ContentCopy.h"

#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"

namespace cloudmgr {
namespace {

// Written bytes a copy hands to the disk's write-back at a time.
constexpr std::int64_t kWriteBackBytes = 8 << 20;
// Chunks a copy may read and write ahead of its hashing.
constexpr std::size_t kPipelineChunks = 8;

// Hashes queued chunks in queue order on a thread of its own, so that a copy
// reads and writes the next chunks meanwhile. A queued chunk must stay as it
// is until WaitHashed() has counted it. Without a thread it hashes inline.
class Md5Worker {
 public:
  explicit Md5Worker(bool threaded) {
    if (!threaded) return;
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

}  // namespace

CopyResult CopyAndHash(int in, int out, std::int64_t sizeHint,
                       ContentHook &hook) {
  (void)::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto chunksHint = static_cast<std::size_t>(
      sizeHint < 0 ? kPipelineChunks
                   : (sizeHint + static_cast<std::int64_t>(kChunkBytes) - 1) /
                         static_cast<std::int64_t>(kChunkBytes));
  const std::size_t slots =
      std::clamp<std::size_t>(chunksHint, 1, kPipelineChunks);
  // The buffer outlives the hashing thread, which may still read a chunk.
  std::vector<char> buffer(slots * kChunkBytes);
  Md5Worker md5(/*threaded=*/slots > 1);
  CopyResult result;
  std::int64_t flushed = 0;
  for (std::uint64_t k = 0;; ++k) {
    if (hook.Cancelled()) {
      result.end = CopyEnd::kCancelled;
      return result;
    }
    if (k >= slots) md5.WaitHashed(k - slots + 1);
    char *chunk = buffer.data() + (k % slots) * kChunkBytes;
    const ssize_t n = ReadSome(in, chunk, kChunkBytes);
    if (n < 0) {
      result.end = CopyEnd::kReadFailed;
      return result;
    }
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    md5.Push(chunk, size);
    if (!WriteAll(out, chunk, size)) {
      result.end = CopyEnd::kWriteFailed;
      return result;
    }
    result.bytes += n;
    if (result.bytes - flushed >= kWriteBackBytes) {
      (void)::sync_file_range(out, flushed, result.bytes - flushed,
                              SYNC_FILE_RANGE_WRITE);
      flushed = result.bytes;
    }
    hook.Moved(result.bytes);
  }
  result.md5 = md5.FinalHex();
  return result;
}

}  // namespace cloudmgr
