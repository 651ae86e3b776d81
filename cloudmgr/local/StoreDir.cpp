#include "cloudmgr/local/StoreDir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "cloudmgr/common/Errors.h"

namespace cloudmgr {
namespace {

std::vector<std::string> Components(const std::string &relative) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t end = relative.find('/', pos);
    if (end == std::string::npos) end = relative.size();
    parts.push_back(relative.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

bool PlainName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

}  // namespace

void CheckNotWritableByOthers(const struct stat &st, const char *what) {
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Throw(kAccessDenied, kServerUnavailable,
          std::string(what) +
              " may be changed by others: it must belong to this user and "
              "be writable by nobody else");
  }
}

StoreDir::StoreDir(const std::string &root) {
  char *resolved = ::realpath(root.c_str(), nullptr);
  if (resolved == nullptr) {
    Throw(kServiceClosed, kServerUnavailable, "no cloud store at " + root);
  }
  path_ = resolved;
  ::free(resolved);
  fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_.valid() && OutOfDescriptors()) {
    Throw(kTooManyOpenFiles, kServerInternal,
          "the store directory cannot be opened: no descriptor left");
  }
  struct stat st;
  if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) {
    Throw(kServiceClosed, kServerUnavailable, "no cloud store at " + root);
  }
  CheckNotWritableByOthers(st, "the store directory");
}

UniqueFd StoreDir::Parent(const std::string &relative, bool create,
                          std::string &name) const {
  std::vector<std::string> parts = Components(relative);
  name = parts.back();
  parts.pop_back();
  UniqueFd dir(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  for (const auto &part : parts) {
    if (!dir.valid()) break;
    if (!PlainName(part)) {
      errno = EINVAL;
      return UniqueFd();
    }
    int next = ::openat(dir.get(), part.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        return UniqueFd();
      }
      next = ::openat(dir.get(), part.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    dir = UniqueFd(next);
  }
  if (dir.valid() && !PlainName(name)) {
    errno = EINVAL;
    return UniqueFd();
  }
  return dir;
}

UniqueFd StoreDir::Open(const std::string &relative, int flags,
                        mode_t mode) const {
  std::string name;
  UniqueFd dir = Parent(relative, false, name);
  if (!dir.valid()) return dir;
  return UniqueFd(
      ::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

UniqueFd StoreDir::OpenDir(const std::string &relative, bool create) const {
  std::string name;
  UniqueFd dir = Parent(relative, create, name);
  if (!dir.valid()) return dir;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir.get(), name.c_str(), flags);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return UniqueFd();
    }
    fd = ::openat(dir.get(), name.c_str(), flags);
  }
  return UniqueFd(fd);
}

bool StoreDir::Unlink(const std::string &relative) const {
  std::string name;
  UniqueFd dir = Parent(relative, false, name);
  return dir.valid() && ::unlinkat(dir.get(), name.c_str(), 0) == 0;
}

bool StoreDir::Rename(const std::string &from, const std::string &to) const {
  std::string fromName;
  std::string toName;
  UniqueFd fromDir = Parent(from, false, fromName);
  UniqueFd toDir = Parent(to, true, toName);
  return fromDir.valid() && toDir.valid() &&
         ::renameat(fromDir.get(), fromName.c_str(), toDir.get(),
                    toName.c_str()) == 0;
}

bool StoreDir::SyncFileSystem() const { return ::syncfs(fd_.get()) == 0; }

bool StoreDir::SyncDir(const std::string &relative) const {
  if (relative.empty()) return ::fsync(fd_.get()) == 0;
  UniqueFd dir = OpenDir(relative, false);
  return dir.valid() && ::fsync(dir.get()) == 0;
}

}  // namespace cloudmgr
