/*
 * Resolves store-relative paths against one directory descriptor kept from construction. Open,
 * OpenDir, Unlink and Rename split the path through Parent, which walks the folders with SubDir
 * and hands back the last folder's descriptor and the final name for a call relative to it. The
 * constructor and CheckNotWritableByOthers throw through Fail, while the path operations report
 * failure by their return value.
 */
#include "cloudmgr/local/StoreDir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "cloudmgr/common/Errors.h"

namespace cloudmgr {
namespace {

// Keeps empty pieces so that Parent can refuse them: "a//b" gives "a", "", "b", and "a/" gives
// "a", "". The `<=` yields that last piece and makes "" give one empty piece, so the result is
// never empty, which Parent's back() relies on.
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

// An absolute path fails here too: "/x" splits into "" and "x", and the empty piece is refused.
bool PlainName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

}  // namespace

// Mode 0644 owned by root passes; 0664 fails on the group bit even when this user owns it.
void CheckNotWritableByOthers(const struct stat &st, const char *what) {
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Fail(Fault::kAccessDenied,
         std::string(what) +
             " may be changed by others: it must belong to this user and "
             "be writable by nobody else");
  }
}

StoreDir::StoreDir(const std::string &root, DirSharing sharing)
    : sharing_(sharing) {
  // With a null buffer realpath allocates the result, which has to be released with free once
  // copied.
  char *resolved = Sys().realpath(root.c_str(), nullptr);
  if (resolved == nullptr) {
    Fail(Fault::kUnavailable, "no cloud store at " + root);
  }
  path_ = resolved;
  ::free(resolved);
  fd_ = UniqueFd(
      Sys().open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  // Tested before the general failure, so that running out of descriptors is not reported as a
  // missing store.
  if (!fd_.valid() && OutOfDescriptors()) {
    Fail(Fault::kOutOfDescriptors,
         "the store directory cannot be opened: no descriptor left");
  }
  struct stat st;
  // Examines the opened descriptor rather than the path, so the checks below apply to the very
  // directory that will be used.
  if (!fd_.valid() || Sys().fstat(fd_.get(), &st) != 0) {
    Fail(Fault::kUnavailable, "no cloud store at " + root);
  }
  if (sharing_ == DirSharing::kPrivate) {
    CheckNotWritableByOthers(st, "the store directory");
    return;
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    Fail(Fault::kAccessDenied, "the shared content directory " + path_ +
                                   " may be changed by anyone: only its "
                                   "owner and group may write it");
  }
  if ((st.st_mode & S_ISGID) == 0) {
    Fail(Fault::kBadSettings,
         "the shared content directory " + path_ +
             " is not setgid (chmod g+s): its files would not take its group");
  }
}

UniqueFd StoreDir::SubDir(int dirFd, const std::string &name,
                          bool create) const {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = Sys().openat(dirFd, name.c_str(), flags, 0);
  if (fd >= 0 || errno != ENOENT || !create) return UniqueFd(fd);
  const mode_t mode = sharing_ == DirSharing::kGroup ? 03770 : 0700;
  // For kGroup, 03770 & 0777 passes 0770 here; the remaining bits are set by the fchmod below.
  if (Sys().mkdirat(dirFd, name.c_str(), mode & 0777) != 0) {
    // Another process made the folder since the first openat: its folder is used and its mode left
    // alone.
    if (errno != EEXIST) return UniqueFd();
    return UniqueFd(Sys().openat(dirFd, name.c_str(), flags, 0));
  }
  UniqueFd made(Sys().openat(dirFd, name.c_str(), flags, 0));
  // The setgid and sticky bits, and the group's access whatever the umask
  // took away.
  if (made.valid() && sharing_ == DirSharing::kGroup &&
      Sys().fchmod(made.get(), mode) != 0) {
    return UniqueFd();
  }
  return made;
}

UniqueFd StoreDir::Parent(const std::string &relative, bool create,
                          std::string &name) const {
  std::vector<std::string> parts = Components(relative);
  name = parts.back();
  parts.pop_back();
  // Walks on a duplicate, because each step replaces `dir` and closes the descriptor it held; fd_
  // must stay open.
  UniqueFd dir(Sys().fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  for (const auto &part : parts) {
    if (!dir.valid()) break;
    if (!PlainName(part)) {
      errno = EINVAL;
      return UniqueFd();
    }
    dir = SubDir(dir.get(), part, create);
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
  return SubDir(dir.get(), name, create);
}

bool StoreDir::Unlink(const std::string &relative) const {
  std::string name;
  UniqueFd dir = Parent(relative, false, name);
  return dir.valid() && Sys().unlinkat(dir.get(), name.c_str(), 0) == 0;
}

bool StoreDir::Rename(const std::string &from, const std::string &to) const {
  std::string fromName;
  std::string toName;
  // The source's folders are only looked up, while missing folders of the target are made.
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
  // Handled apart because Parent refuses an empty name.
  if (relative.empty()) return Fsync(fd_.get());
  UniqueFd dir = OpenDir(relative, false);
  return dir.valid() && Fsync(dir.get());
}

}  // namespace cloudmgr
