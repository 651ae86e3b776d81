/*
 * Moves bytes between two descriptors while a hasher trails behind the writer. The copy loop
 * publishes its running total, and the hashing thread sleeps until that total passes what it has
 * hashed. Finish lets the thread catch up and takes the digest, while Stop gives it up. The mutex
 * guards the total and the two flags; the hash state belongs to the thread until it has been
 * joined.
 */
#include "cloudmgr/backend/ContentCopy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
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

}  // namespace

ReadBackHasher::ReadBackHasher(int fd, bool threaded) : fd_(fd) {
  if (!threaded) return;
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error &) {
    DebugLog("no hashing thread: hashing at the end");
  }
}

ReadBackHasher::~ReadBackHasher() { Stop(); }

void ReadBackHasher::Written(std::int64_t total) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // This is a running total, not an increment, so wake-ups that merge lose nothing: the thread
    // goes straight to the newest value.
    written_ = total;
  }
  cv_.notify_one();
}

bool ReadBackHasher::Finish(std::int64_t total, std::string &hex) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    written_ = total;
    finishing_ = true;
  }
  cv_.notify_one();
  // Joining first is what makes the unlocked reads of failed_ and md5_ below sound. If no thread
  // was started, the whole range is hashed here instead.
  if (thread_.joinable()) {
    thread_.join();
  } else {
    HashUpTo(total);
  }
  if (failed_) return false;
  hex = md5_.FinalHex();
  return true;
}

// Can be called again, as the destructor does after a failed copy, because a joined thread is no
// longer joinable. The flag is seen only between HashUpTo calls, so this waits for the range in
// progress.
void ReadBackHasher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ReadBackHasher::Loop() {
  for (;;) {
    std::int64_t target;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stop_ || finishing_ || written_ > hashed_; });
      if (stop_) return;
      target = written_;
      // Finishing alone does not end the loop: with 3 MiB written and 2 MiB hashed, the last 1 MiB
      // is hashed first and the next pass returns here.
      if (finishing_ && hashed_ >= target) return;
    }
    if (!HashUpTo(target)) return;
  }
}

bool ReadBackHasher::HashUpTo(std::int64_t target) {
  // Sized at first use: a small file needs no chunk-sized buffer.
  if (buffer_.empty() && hashed_ < target) {
    // The size is held between 64 KiB and 1 MiB and then stays: a first target of 10 KiB gives 64
    // KiB, and later, larger targets take more rounds.
    buffer_.resize(static_cast<std::size_t>(std::min<std::int64_t>(
        static_cast<std::int64_t>(kChunkBytes),
        std::max<std::int64_t>(target - hashed_, 64 << 10))));
  }
  while (hashed_ < target && !failed_) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
        target - hashed_, static_cast<std::int64_t>(buffer_.size())));
    ssize_t n;
    do {
      // pread takes an explicit position and leaves the descriptor's offset alone, which the
      // writer is advancing at the same time.
      n = Sys().pread(fd_, buffer_.data(), want, hashed_);
    } while (n < 0 && errno == EINTR);
    // End of file before the target counts as a failure too, since the writer has reported those
    // bytes as stored.
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    md5_.Update(buffer_.data(), static_cast<std::size_t>(n));
    hashed_ += n;
  }
  return !failed_;
}

namespace {

// Whether copy_file_range refused the pair of files as such (another file
// system, no support), so that plain reads and writes can take over.
bool CopyRangeUnsupported(int error) {
  return error == EXDEV || error == EOPNOTSUPP || error == EINVAL ||
         error == ENOSYS || error == EBADF || error == ETXTBSY;
}

// Whether a failed copy_file_range failed on the side it writes.
bool WriteSideError(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

}  // namespace

CopyResult CopyAndHash(int in, int out, std::int64_t /*sizeHint*/,
                       ContentHook &hook, bool flush, bool hashThread) {
  (void)Sys().posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  CopyResult result;
  ReadBackHasher hasher(out, hashThread);
  // Every early exit from the loop goes through here, so the hashing thread is done with `out`
  // before the caller gets the descriptor back. The byte count reached so far stays in the result.
  auto fail = [&](CopyEnd end) {
    hasher.Stop();
    result.end = end;
    return result;
  };
  bool zeroCopy = true;
  std::vector<char> buffer;  // for plain reads and writes only
  std::int64_t flushed = 0;
  for (;;) {
    if (hook.Cancelled()) return fail(CopyEnd::kCancelled);
    ssize_t n = -1;
    if (zeroCopy) {
      // Null offsets make the kernel use and advance both descriptors' own offsets, which is why
      // the fallback can carry on with plain reads and writes.
      n = Sys().copy_file_range(in, nullptr, out, nullptr, kChunkBytes, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && CopyRangeUnsupported(errno)) {
        zeroCopy = false;  // nothing was moved: go on from the same offsets
        continue;
      }
      if (n < 0) {
        return fail(WriteSideError(errno) ? CopyEnd::kWriteFailed
                                          : CopyEnd::kReadFailed);
      }
    } else {
      if (buffer.empty()) buffer.resize(kChunkBytes);
      n = ReadSome(in, buffer.data(), buffer.size());
      if (n < 0) return fail(CopyEnd::kReadFailed);
      if (n > 0 && !WriteAll(out, buffer.data(), static_cast<std::size_t>(n))) {
        return fail(CopyEnd::kWriteFailed);
      }
    }
    if (n == 0) break;
    result.bytes += n;
    hasher.Written(result.bytes);
    // With full 1 MiB chunks this fires after every eighth one. It only starts write-back, so
    // durability still rests on the fdatasync below.
    if (result.bytes - flushed >= kWriteBackBytes) {
      (void)Sys().sync_file_range(out, flushed, result.bytes - flushed,
                                  SYNC_FILE_RANGE_WRITE);
      flushed = result.bytes;
    }
    hook.Moved(result.bytes);
  }
  // The flush runs while the digest catches up with the copy.
  const bool synced = !flush || Fdatasync(out);
  if (!hasher.Finish(result.bytes, result.md5)) {
    result.end = CopyEnd::kWriteFailed;
    return result;
  }
  if (!synced) result.end = CopyEnd::kWriteFailed;
  return result;
}

}  // namespace cloudmgr
