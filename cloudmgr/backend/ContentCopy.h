// What backends share for moving whole files: a pipelined copy between two
// descriptors that hashes the bytes with MD5 on the way.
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

// Copies `in` from its current offset to its end into `out` in chunks of
// kChunkBytes, asking `hook` between chunks whether to stop and telling it
// the bytes copied. Hashing runs behind on a second thread (inline for a
// file of one chunk), and the disk write-back of the written bytes starts
// as they are written, so that a final flush finds little left to do.
// `sizeHint` (the expected size, or -1) only sizes the buffers.
CopyResult CopyAndHash(int in, int out, std::int64_t sizeHint,
                       ContentHook &hook);

}  // namespace cloudmgr
