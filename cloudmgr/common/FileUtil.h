// Small POSIX file helpers with RAII descriptors.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cloudmgr/common/SysCalls.h"

namespace cloudmgr {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.Release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();
  // Closes and reports whether close succeeded (a deferred write error).
  bool Close();

 private:
  int fd_ = -1;
};

// A file that is removed on destruction unless Keep() was called: `path`
// relative to the directory open on `dirFd` (which must stay open), or to
// the working directory.
class TempPath {
 public:
  TempPath() = default;
  explicit TempPath(std::string path, int dirFd = AT_FDCWD)
      : path_(std::move(path)), dirFd_(dirFd) {}
  ~TempPath();
  TempPath(TempPath &&other) noexcept
      : path_(std::move(other.path_)), dirFd_(other.dirFd_) {
    other.path_.clear();
  }
  TempPath &operator=(TempPath &&other) noexcept;
  TempPath(const TempPath &) = delete;
  TempPath &operator=(const TempPath &) = delete;

  const std::string &path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
  int dirFd_ = AT_FDCWD;
};

// read(2) and write(2) that retry on EINTR; WriteAll writes everything.
ssize_t ReadSome(int fd, void *buffer, std::size_t size);
bool WriteAll(int fd, const void *data, std::size_t size);
// fsync(2), fdatasync(2) and renameat(2) that retry on EINTR (an interrupted
// rename has not happened).
bool Fsync(int fd);
bool Fdatasync(int fd);
bool RenameAt(int fromDir, const char *from, int toDir, const char *to);

// mkdir -p with the given mode for the directories it creates.
bool MakeDirs(const std::string &path, mode_t mode);
bool FsyncDir(const std::string &dir);
std::string DirName(const std::string &path);
std::string BaseName(const std::string &path);
bool PathExists(const std::string &path);

// True when the last call failed because the process or the system has no
// descriptor left (EMFILE, ENFILE).
bool OutOfDescriptors();

// True when the directory open on `dirFd` is the one open on `ancestorFd`
// or lies below it, following ".." up to the root (false when that cannot
// be found out).
bool IsSameOrInside(int dirFd, int ancestorFd);

// Takes an exclusive lock (flock) on the open file without waiting: the
// mark of a file's live writer.
bool TryLockExclusive(int fd);

// Removes `name` in the directory `dirFd` when it is a leftover: a regular
// file whose writer's lock (TryLockExclusive) is free, so the writer is gone
// (an empty file only when older than a minute: its writer may not have
// locked it yet). Adds its size to `bytes`. Links are not followed.
bool RemoveIfAbandoned(int dirFd, const std::string &name,
                       std::uint64_t &bytes);

// Reads a whole (small) file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string &path, std::string &out);
// Writes a file through a temporary file in the same directory, flushed and
// renamed into place, created with `mode`; false when any step failed (the
// new file may then be in place, its name not yet flushed).
bool WriteFileAtomically(const std::string &path, const std::string &data,
                         mode_t mode);

}  // namespace cloudmgr
