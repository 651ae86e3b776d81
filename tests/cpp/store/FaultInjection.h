// Faults put on the library's table of system calls for the length of a
// scope: the Nth flush, rename, write, read or in-kernel copy made while it
// is in force fails with EIO or ENOSPC, is interrupted (EINTR) or moves
// fewer bytes than asked; every other call is the real one. Calls are
// counted across all threads, so a transfer's own threads count too.
#pragma once
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>

#include "platform/SysCalls.h"

namespace storetest {

enum class FaultOp { kFlush, kRename, kWrite, kRead, kCopy };
enum class FaultKind { kEio, kEnospc, kEintr, kShort };

struct FaultCase {
  const char *name;
  FaultOp op;
  FaultKind kind;
};

class InjectedFaults {
 public:
  // The `nth` call (from 1) of `op` gets `kind`. With `noCopyRange` every
  // copy_file_range is refused as between two file systems (EXDEV), so the
  // bytes go through read and write.
  InjectedFaults(FaultOp op, FaultKind kind, int nth, bool noCopyRange) {
    State &s = state();
    s.op = static_cast<int>(op);
    s.kind = kind;
    s.nth = nth;
    s.calls = 0;
    s.fired = false;
    s.noCopyRange = noCopyRange;
    table_ = platform::RealSysCalls();
    table_.fsync = [](int fd) {
      return Fails(FaultOp::kFlush) ? -1 : Real().fsync(fd);
    };
    table_.fdatasync = [](int fd) {
      return Fails(FaultOp::kFlush) ? -1 : Real().fdatasync(fd);
    };
    table_.syncfs = [](int fd) {
      return Fails(FaultOp::kFlush) ? -1 : Real().syncfs(fd);
    };
    table_.renameat = [](int fromDir, const char *from, int toDir,
                         const char *to) {
      return Fails(FaultOp::kRename)
                 ? -1
                 : Real().renameat(fromDir, from, toDir, to);
    };
    table_.write = [](int fd, const void *data, std::size_t size) -> ssize_t {
      return !BestEffort(fd) && Fails(FaultOp::kWrite, &size)
                 ? -1
                 : Real().write(fd, data, size);
    };
    table_.pwrite = [](int fd, const void *data, std::size_t size,
                       off_t offset) -> ssize_t {
      return !BestEffort(fd) && Fails(FaultOp::kWrite, &size)
                 ? -1
                 : Real().pwrite(fd, data, size, offset);
    };
    table_.read = [](int fd, void *buffer, std::size_t size) -> ssize_t {
      return Fails(FaultOp::kRead, &size) ? -1 : Real().read(fd, buffer, size);
    };
    table_.pread = [](int fd, void *buffer, std::size_t size,
                      off_t offset) -> ssize_t {
      return Fails(FaultOp::kRead, &size)
                 ? -1
                 : Real().pread(fd, buffer, size, offset);
    };
    table_.copy_file_range = [](int in, off_t *inOffset, int out,
                                off_t *outOffset, std::size_t size,
                                unsigned flags) -> ssize_t {
      if (state().noCopyRange) {
        errno = EXDEV;
        return -1;
      }
      return Fails(FaultOp::kCopy, &size)
                 ? -1
                 : Real().copy_file_range(in, inOffset, out, outOffset, size,
                                          flags);
    };
    previous_ = platform::InstallSysCalls(&table_);
  }
  ~InjectedFaults() { platform::InstallSysCalls(previous_); }
  InjectedFaults(const InjectedFaults &) = delete;
  InjectedFaults &operator=(const InjectedFaults &) = delete;

  // Whether the fault was injected, and the calls of its kind seen so far.
  bool fired() const { return state().fired; }
  int calls() const { return state().calls; }

 private:
  struct State {
    std::atomic<int> op{-1};
    std::atomic<FaultKind> kind{FaultKind::kEio};
    std::atomic<int> nth{0};
    std::atomic<int> calls{0};
    std::atomic<bool> fired{false};
    std::atomic<bool> noCopyRange{false};
  };
  static State &state() {
    static State s;
    return s;
  }
  static const platform::SysCalls &Real() { return platform::RealSysCalls(); }

  // A download's record (downloads/*.download) is a note for the collector
  // that the download goes on without: its writes get no fault.
  static bool BestEffort(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string path(target, static_cast<std::size_t>(n));
    static const std::string kRecord = ".download";
    return path.size() > kRecord.size() &&
           path.compare(path.size() - kRecord.size(), kRecord.size(),
                        kRecord) == 0 &&
           path.find("/downloads/") != std::string::npos;
  }

  // Counts a call of `op`; true (errno set) when it is to fail. A short
  // count halves `*size` instead.
  static bool Fails(FaultOp op, std::size_t *size = nullptr) {
    State &s = state();
    if (s.op != static_cast<int>(op) || s.calls.fetch_add(1) + 1 != s.nth) {
      return false;
    }
    s.fired = true;
    switch (s.kind.load()) {
      case FaultKind::kEio:
        errno = EIO;
        return true;
      case FaultKind::kEnospc:
        errno = ENOSPC;
        return true;
      case FaultKind::kEintr:
        errno = EINTR;
        return true;
      case FaultKind::kShort:
        if (size) *size = std::max<std::size_t>(1, *size / 2);
        return false;
    }
    return false;
  }

  platform::SysCalls table_{};
  const platform::SysCalls *previous_ = nullptr;
};

}  // namespace storetest
