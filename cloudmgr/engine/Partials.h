// The hidden files a download writes before it renames them over their
// destinations, and collecting the ones whose download is gone.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace cloudmgr
