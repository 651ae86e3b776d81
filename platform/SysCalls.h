// The system calls through which the cloud library (and the helpers it shares
// with the module, RegularFile) reaches files: one table of function
// pointers, the real calls unless a test has put another in force, so that
// a test can make any flush, rename, write or read fail, be interrupted or
// come up short at the moment it chooses. Calls go through Sys() at every
// use; handling EINTR and short counts stays with the callers, so an
// interrupted call that a test injects is retried like a real one.
//
// SQLite's catalog I/O is not on this table: SQLite has its own layer for
// that (its VFS).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace platform {

struct SysCalls {
  int (*open)(const char *path, int flags, mode_t mode);
  int (*openat)(int dirFd, const char *path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void *buffer, std::size_t size);
  ssize_t (*write)(int fd, const void *data, std::size_t size);
  ssize_t (*pread)(int fd, void *buffer, std::size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void *data, std::size_t size, off_t offset);
  ssize_t (*copy_file_range)(int in, off_t *inOffset, int out, off_t *outOffset,
                             std::size_t size, unsigned flags);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  int (*sync_file_range)(int fd, off_t offset, off_t size, unsigned flags);
  int (*posix_fadvise)(int fd, off_t offset, off_t size, int advice);
  int (*renameat)(int fromDir, const char *from, int toDir, const char *to);
  int (*unlinkat)(int dirFd, const char *path, int flags);
  int (*mkdir)(const char *path, mode_t mode);
  int (*mkdirat)(int dirFd, const char *path, mode_t mode);
  int (*stat)(const char *path, struct stat *st);
  int (*lstat)(const char *path, struct stat *st);
  int (*fstat)(int fd, struct stat *st);
  int (*fstatat)(int dirFd, const char *path, struct stat *st, int flags);
  int (*fchmod)(int fd, mode_t mode);
  int (*flock)(int fd, int operation);
  int (*access)(const char *path, int mode);
  // fcntl(2) with an integer argument (F_DUPFD_CLOEXEC, F_GETFL, F_SETFL).
  int (*fcntl)(int fd, int cmd, long arg);
  // fcntl(2) with a lock (F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK).
  int (*fcntl_lock)(int fd, int cmd, struct flock *lock);
  DIR *(*fdopendir)(int fd);
  struct dirent *(*readdir)(DIR *dir);
  int (*closedir)(DIR *dir);
  char *(*realpath)(const char *path, char *resolved);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*syncfs)(int fd);
  int (*linkat)(int fromDir, const char *from, int toDir, const char *to,
                int flags);
};

// The table in force.
const SysCalls &Sys();
// The real calls, for a table that changes only some of them.
const SysCalls &RealSysCalls();
// For tests: puts `table` in force (nullptr: the real calls again) and
// returns the one it replaces. The table must outlive every call made
// through it; calls already running keep the table they started with.
const SysCalls *InstallSysCalls(const SysCalls *table);

}  // namespace platform
