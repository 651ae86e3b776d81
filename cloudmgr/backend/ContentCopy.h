// What backends share for moving whole files: a copy between two
// descriptors that hashes the bytes it stored with MD5.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloudmgr/backend/Backend.h"
#include "cloudmgr/common/Digest.h"

namespace cloudmgr {

constexpr std::size_t kChunkBytes = 1u << 20;  // 1 MiB

enum class CopyEnd { kDone, kCancelled, kReadFailed, kWriteFailed };

struct CopyResult {
  CopyEnd end = CopyEnd::kDone;
  std::int64_t bytes = 0;  // copied
  std::string md5;         // of the copied bytes, when kDone
};

// Hashes what a writer has written to `fd` (open for reading) by reading
// it back, on a thread of its own, so that the digest is that of exactly the
// bytes stored and the writer never waits for it. Without a thread it hashes
// at the end, inline, as it does when asked to (`threaded` false: a small
// file is hashed sooner than a thread starts).
class ReadBackHasher {
 public:
  explicit ReadBackHasher(int fd, bool threaded = true);
  ~ReadBackHasher();
  ReadBackHasher(const ReadBackHasher &) = delete;
  ReadBackHasher &operator=(const ReadBackHasher &) = delete;

  // The writer has written the first `total` bytes.
  void Written(std::int64_t total);
  // Waits for the digest of the first `total` bytes; false when they could
  // not be read back.
  bool Finish(std::int64_t total, std::string &hex);
  // Ends the thread without a digest (the write failed or stopped).
  void Stop();

 private:
  void Loop();
  // Reads back and hashes the bytes from where it is up to `target`.
  bool HashUpTo(std::int64_t target);

  const int fd_;
  std::vector<char> buffer_;
  Md5 md5_;
  std::int64_t hashed_ = 0;  // the hashing thread's own
  bool failed_ = false;      // read after the thread is joined
  std::mutex mutex_;
  std::condition_variable cv_;
  std::int64_t written_ = 0;
  bool finishing_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Copies `in` from its current offset to its end into `out` (open for
// reading and writing, at offset 0) in chunks of kChunkBytes, asking `hook`
// between chunks whether to stop and telling it the bytes copied. The data
// moves inside the kernel (copy_file_range) where the two files allow it,
// else through a buffer. The digest is taken by reading the written bytes
// back on a second thread, so it is that of exactly what was stored and
// the copy never waits for it; the disk write-back starts as the bytes are
// written, and with `flush` the final fdatasync runs while the digest
// catches up. A failed read-back or flush is kWriteFailed. `sizeHint` (the
// expected size, or -1) is only a hint. Without `hashThread` the bytes are
// read back and hashed after the copy, on the calling thread.
CopyResult CopyAndHash(int in, int out, std::int64_t sizeHint,
                       ContentHook &hook, bool flush, bool hashThread = true);

}  // namespace cloudmgr
