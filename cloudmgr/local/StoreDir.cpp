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
    Fail(Fault::kAccessDenied,
         std::string(what) +
             " may be changed by others: it must belong to this user and "
             "be writable by nobody else");
  }
}

StoreDir::StoreDir(const std::string &root) {
  char *resolved = Sys().realpath(root.c_str(), nullptr);
  if (resolved == nullptr) {
    Fail(Fault::kUnavailable, "no cloud store at " + root);
  }
  path_ = resolved;
  ::free(resolved);
  fd_ = UniqueFd(
      Sys().open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd_.valid() && OutOfDescriptors()) {
    Fail(Fault::kOutOfDescriptors,
         "the store directory cannot be opened: no descriptor left");
  }
  struct stat st;
  if (!fd_.valid() || Sys().fstat(fd_.get(), &st) != 0) {
    Fail(Fault::kUnavailable, "no cloud store at " + root);
  }
  CheckNotWritableByOthers(st, "the store directory");
}

UniqueFd StoreDir::Parent(const std::string &relative, bool create,
                          std::string &name) const {
  std::vector<std::string> parts = Components(relative);
  name = parts.back();
  parts.pop_back();
  UniqueFd dir(Sys().fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  for (const auto &part : parts) {
    if (!dir.valid()) break;
    if (!PlainName(part)) {
      errno = EINVAL;
      return UniqueFd();
    }
    int next = Sys().openat(dir.get(), part.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next < 0 && errno == ENOENT && create) {
      if (Sys().mkdirat(dir.get(), part.c_str(), 0700) != 0 &&
          errno != EEXIST) {
        return UniqueFd();
      }
      next = Sys().openat(dir.get(), part.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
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
  return UniqueFd(Sys().openat(dir.get(), name.c_str(),
                               flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

UniqueFd StoreDir::OpenDir(const std::string &relative, bool create) const {
  std::string name;
  UniqueFd dir = Parent(relative, create, name);
  if (!dir.valid()) return dir;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = Sys().openat(dir.get(), name.c_str(), flags, 0);
  if (fd < 0 && errno == ENOENT && create) {
    if (Sys().mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return UniqueFd();
    }
    fd = Sys().openat(dir.get(), name.c_str(), flags, 0);
  }
  return UniqueFd(fd);
}

bool StoreDir::Unlink(const std::string &relative) const {
  std::string name;
  UniqueFd dir = Parent(relative, false, name);
  return dir.valid() && Sys().unlinkat(dir.get(), name.c_str(), 0) == 0;
}

bool StoreDir::Rename(const std::string &from, const std::string &to) const {
  std::string fromName;
  std::string toName;
  UniqueFd fromDir = Parent(from, false, fromName);
  UniqueFd toDir = Parent(to, true, toName);
  return fromDir.valid() && toDir.valid() &&
         RenameAt(fromDir.get(), fromName.c_str(), toDir.get(), toName.c_str());
}

bool StoreDir::SyncFileSystem() const {
  int rc;
  do {
    rc = Sys().syncfs(fd_.get());
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool StoreDir::SyncDir(const std::string &relative) const {
  if (relative.empty()) return Fsync(fd_.get());
  UniqueFd dir = OpenDir(relative, false);
  return dir.valid() && Fsync(dir.get());
}

}  // namespace cloudmgr
