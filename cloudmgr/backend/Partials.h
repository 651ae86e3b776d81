// The hidden files a download writes before it renames them over their
// destinations, the record of the folders downloads are writing to, and
// collecting the partial files whose download is gone.
#pragma once

#include <cstdint>
#include <string>

#include "cloudmgr/common/FileUtil.h"

namespace cloudmgr {

// A fresh hidden name for a partial download: short, so that it fits
// wherever the destination's own name fits.
std::string PartialDownloadName();
// Whether a name is one of a partial download (of this or an earlier
// version).
bool IsPartialDownloadName(const std::string &name);

// Removes partial downloads in the local folder `folder` (open on `dirFd`)
// whose download is gone (the download holds a lock on its file, see
// RemoveIfAbandoned), at most once every few minutes per folder and
// process. Returns the files removed.
std::uint64_t CollectPartialDownloads(const std::string &folder, int dirFd);

// A running download's entry in a backend's record of download folders
// (Backend::DownloadRecordFolder): a small file that names the destination
// folder, locked while the download runs and removed when it ends. A
// download killed meanwhile leaves it unlocked, and the collector below
// finds its partial files from it.
class DownloadRecord {
 public:
  DownloadRecord(int recordDirFd, const std::string &folder);
  ~DownloadRecord();
  DownloadRecord(const DownloadRecord &) = delete;
  DownloadRecord &operator=(const DownloadRecord &) = delete;

 private:
  int recordDirFd_;
  std::string name_;  // empty when it could not be made
  UniqueFd fd_;
};

// Goes through the record open on `recordDirFd`: for each entry whose
// download is gone, removes the partial files of gone downloads in the
// folder it names, then the entry. Adds the files and bytes removed.
void CollectRecordedDownloads(int recordDirFd, std::uint64_t &files,
                              std::uint64_t &bytes);

}  // namespace cloudmgr
