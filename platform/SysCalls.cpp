#include "SysCalls.h"

#include <stdio.h>  // renameat
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

const SysCalls kReal = {
    [](const char *path, int flags, mode_t mode) {
      return ::open(path, flags, mode);
    },
    [](int dirFd, const char *path, int flags, mode_t mode) {
      return ::openat(dirFd, path, flags, mode);
    },
    ::close,
    ::read,
    ::write,
    ::pread,
    ::pwrite,
    ::copy_file_range,
    ::fsync,
    ::fdatasync,
    ::sync_file_range,
    ::posix_fadvise,
    ::renameat,
    ::unlinkat,
    ::mkdir,
    ::mkdirat,
    [](const char *path, struct stat *st) { return ::stat(path, st); },
    [](const char *path, struct stat *st) { return ::lstat(path, st); },
    [](int fd, struct stat *st) { return ::fstat(fd, st); },
    [](int dirFd, const char *path, struct stat *st, int flags) {
      return ::fstatat(dirFd, path, st, flags);
    },
    ::fchmod,
    ::flock,
    ::access,
    [](int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); },
    [](int fd, int cmd, struct flock *lock) { return ::fcntl(fd, cmd, lock); },
    ::fdopendir,
    ::readdir,
    ::closedir,
    ::realpath,
    ::fchown,
    ::syncfs,
    ::linkat,
};

std::atomic<const SysCalls *> g_table{&kReal};

}  // namespace

const SysCalls &Sys() { return *g_table.load(std::memory_order_acquire); }

const SysCalls &RealSysCalls() { return kReal; }

const SysCalls *InstallSysCalls(const SysCalls *table) {
  return g_table.exchange(table ? table : &kReal, std::memory_order_acq_rel);
}

}  // namespace platform
