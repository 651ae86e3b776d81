// What backends share for moving whole files: a copy between two
// descriptors that hashes the bytes it stored with MD5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cloudmgr/backend/Backend.h"

namespace cloudmgr {

constexpr std::size_t kChunkBytes = 1u << 20;  // 1 MiB

enum class CopyEnd { kDone, kCancelled, kReadFailed, kWriteFailed };

struct CopyResult {
  CopyEnd end = CopyEnd::kDone;
  std::int64_t bytes = 0;  // copied
  std::string md5;         // of the copied bytes, when kDone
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
// expected size, or -1) is only a hint.
CopyResult CopyAndHash(int in, int out, std::int64_t sizeHint,
                       ContentHook &hook, bool flush);

}  // namespace cloudmgr
