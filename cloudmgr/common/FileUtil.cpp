/*
 * Wraps system calls, reached through Sys(), with rules for retrying, ownership and durability.
 * UniqueFd and TempPath own a descriptor and a file's name, so the early returns in the functions
 * here clean up by themselves. WriteFileAtomically joins most of the pieces: write under a
 * temporary name, flush, close, rename, flush the folder. RemoveIfAbandoned relies on writers
 * holding a lock on their file for as long as they run.
 */
#include "cloudmgr/common/FileUtil.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "cloudmgr/common/Digest.h"

namespace cloudmgr {

void UniqueFd::Reset() {
  if (fd_ >= 0) {
    const int saved = errno;  // a caller still reads the failure before
    Sys().close(fd_);
    errno = saved;
  }
  fd_ = -1;
}

// Unlike Reset, this reports the result, since some file systems only tell of a failed write at
// close. The descriptor is given up even on failure: Linux has released the number by then, and
// closing it again could hit another thread's file.
bool UniqueFd::Close() {
  if (fd_ < 0) return true;
  const int rc = Sys().close(fd_);
  fd_ = -1;
  return rc == 0;
}

TempPath::~TempPath() {
  if (!path_.empty()) Sys().unlinkat(dirFd_, path_.c_str(), 0);
}

TempPath &TempPath::operator=(TempPath &&other) noexcept {
  // Moving an object onto itself would otherwise delete the very file it holds.
  if (this != &other) {
    if (!path_.empty()) Sys().unlinkat(dirFd_, path_.c_str(), 0);
    path_ = std::move(other.path_);
    dirFd_ = other.dirFd_;
    // Leaves the source with nothing to remove, so its destructor does not unlink the file just
    // taken over.
    other.path_.clear();
  }
  return *this;
}

// May return fewer bytes than asked for, and 0 at the end of the file; only interruption by a
// signal is retried.
ssize_t ReadSome(int fd, void *buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = Sys().read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool WriteAll(int fd, const void *data, std::size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = Sys().write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may be short: if 60 of 100 bytes went out, the next round sends the remaining 40
    // from there.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool Fsync(int fd) {
  while (Sys().fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool Fdatasync(int fd) {
  while (Sys().fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool RenameAt(int fromDir, const char *from, int toDir, const char *to) {
  while (Sys().renameat(fromDir, from, toDir, to) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool MakeDirs(const std::string &path, mode_t mode) {
  if (path.empty()) return false;
  struct stat st;
  if (Sys().stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::string parent = DirName(path);
  // The recursion ends where DirName returns its own argument, at "/" or ".".
  if (parent != path && !MakeDirs(parent, mode)) return false;
  if (Sys().mkdir(path.c_str(), mode) == 0) return true;
  // Another process may have made the directory since the first stat. A trailing slash leads here
  // too: for "a/b/" the parent step has already made "a/b".
  return errno == EEXIST && Sys().stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

bool FsyncDir(const std::string &dir) {
  UniqueFd fd(Sys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd.valid()) return false;
  return Fsync(fd.get());
}

std::string DirName(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool PathExists(const std::string &path) {
  struct stat st;
  // Uses lstat, so a dangling symbolic link counts as existing. Any error counts as absent.
  return Sys().lstat(path.c_str(), &st) == 0;
}

// Reads errno, so call it right after the failed call, before anything else can change it.
bool OutOfDescriptors() { return errno == EMFILE || errno == ENFILE; }

// Climbs from dirFd through ".." and compares device and inode numbers, so links and differing
// spellings of a path do not matter. False also stands for "could not tell", when a step fails or
// 4096 levels are used up.
bool IsSameOrInside(int dirFd, int ancestorFd) {
  struct stat ancestor;
  if (Sys().fstat(ancestorFd, &ancestor) != 0) return false;
  // Works on a duplicate because `at` is replaced and closed at each step, and the caller's
  // descriptor must stay open.
  UniqueFd at(Sys().fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  struct stat st;
  if (!at.valid() || Sys().fstat(at.get(), &st) != 0) return false;
  for (int depth = 0; depth < 4096; ++depth) {
    if (st.st_dev == ancestor.st_dev && st.st_ino == ancestor.st_ino) {
      return true;
    }
    // O_PATH suffices for fstat and the next openat, and needs no read permission on the parent.
    UniqueFd up(
        Sys().openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    struct stat upper;
    if (!up.valid() || Sys().fstat(up.get(), &upper) != 0) return false;
    // Only the root is its own parent, so the climb ends here without a match.
    if (upper.st_dev == st.st_dev && upper.st_ino == st.st_ino) return false;
    at = std::move(up);
    st = upper;
  }
  return false;
}

// The lock belongs to the open file and goes when its last descriptor is closed, which the kernel
// also does for a killed process. False covers both a lock held elsewhere and an error.
bool TryLockExclusive(int fd) {
  return Sys().flock(fd, LOCK_EX | LOCK_NB) == 0;
}

bool RemoveIfAbandoned(int dirFd, const std::string &name,
                       std::uint64_t &bytes) {
  UniqueFd fd(Sys().openat(
      dirFd, name.c_str(),
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  struct stat st;
  if (!fd.valid() || Sys().fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  // A writer creates its file and locks it at once; an empty file of the
  // last minute may be one caught between the two.
  if (st.st_size == 0 && std::time(nullptr) - st.st_mtime < 60) return false;
  // Getting the lock shows that no writer holds it. It is kept until `fd` closes on return, so it
  // spans the unlink.
  if (!TryLockExclusive(fd.get())) return false;
  if (Sys().unlinkat(dirFd, name.c_str(), 0) != 0) return false;
  bytes += static_cast<std::uint64_t>(st.st_size);
  return true;
}

// If the open fails, `out` is left as it was; if a later read fails, it holds the part read so
// far.
bool ReadWholeFile(const std::string &path, std::string &out) {
  UniqueFd fd(Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!fd.valid()) return false;
  out.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ReadSome(fd.get(), buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool WriteFileAtomically(const std::string &path, const std::string &data,
                         mode_t mode) {
  // The temporary file sits beside its destination because a rename cannot cross file systems.
  TempPath temp(path + "." + RandomHex(6) + ".tmp");
  UniqueFd fd(Sys().open(temp.path().c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) {
    temp.Keep();  // nothing was created
    return false;
  }
  if (!WriteAll(fd.get(), data.data(), data.size())) return false;
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (!Fsync(fd.get())) return false;
  if (!fd.Close()) return false;
  if (!RenameAt(AT_FDCWD, temp.path().c_str(), AT_FDCWD, path.c_str())) {
    return false;
  }
  temp.Keep();
  // In place but not flushed is a failure too: it may not survive a crash.
  return FsyncDir(DirName(path));
}

}  // namespace cloudmgr
