// The store's directory, opened once: every file of the store is reached
// from it by plain names, one component at a time, without following a
// symbolic link, so that nothing a store holds (a link planted in content/
// or tmp/, a catalog row naming "../x") leads outside it. A link in the path
// above the store is resolved when the directory is opened.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "cloudmgr/common/FileUtil.h"

namespace cloudmgr {

// Who shares a directory's files.
enum class DirSharing {
  // This user alone: folders 0700, files 0600.
  kPrivate,
  // The users of the directory's group, on a shared mount: the directory is
  // setgid, so what is made in it takes its group; folders are made 03770
  // (the group writes, each member removes only its own files), files 0640.
  // Nothing is readable by others.
  kGroup,
};

class StoreDir {
 public:
  // Opens `root` (an existing directory). Throws CloudError: 0x80040310 when
  // there is no directory, 0x80070005 when someone other than its owner may
  // write it or its owner is neither this user nor root. For kGroup: 0x80070005
  // when others (not its owner or group) may write it, 0x80040307 when it is
  // not setgid.
  explicit StoreDir(const std::string &root,
                    DirSharing sharing = DirSharing::kPrivate);

  // The directory's own path, with every link resolved.
  const std::string &path() const { return path_; }
  int fd() const { return fd_.get(); }
  DirSharing sharing() const { return sharing_; }
  // The mode of the files made in it.
  mode_t FileMode() const {
    return sharing_ == DirSharing::kGroup ? 0640 : 0600;
  }

  // Opens `relative` ("content/ab/<id>"): every component a plain name, no
  // link followed. Sets errno and gives an invalid descriptor on failure.
  UniqueFd Open(const std::string &relative, int flags, mode_t mode = 0) const;
  // Opens the directory `relative`, creating the missing components (0700,
  // or 03770 for kGroup).
  UniqueFd OpenDir(const std::string &relative, bool create) const;
  bool Unlink(const std::string &relative) const;
  bool Rename(const std::string &from, const std::string &to) const;
  // Flushes the directory `relative` ("" for the store's own).
  bool SyncDir(const std::string &relative) const;
  // Flushes everything written to the file system that holds the store:
  // the bytes of its files and every folder's entries.
  bool SyncFileSystem() const;

 private:
  // The directory holding the last component of `relative`, and that name.
  UniqueFd Parent(const std::string &relative, bool create,
                  std::string &name) const;
  // Opens the folder `name` in `dirFd`, making it when `create` and missing.
  UniqueFd SubDir(int dirFd, const std::string &name, bool create) const;

  DirSharing sharing_;
  std::string path_;
  UniqueFd fd_;
};

// Refuses a file or directory that others may change: 0x80070005 unless it is
// owned by this user (or root) and writable by nobody else. `what` names it
// in the error.
void CheckNotWritableByOthers(const struct stat &st, const char *what);

}  // namespace cloudmgr
