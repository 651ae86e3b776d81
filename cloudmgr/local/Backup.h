// A consistent copy of a live store: its catalog through SQLite's online
// backup, the content files that catalog refers to (hard links where the
// file system allows, else copies that are flushed and checked against the
// catalog's MD5 digests), and its settings. A plain copy of the directory
// while the store is in use is no backup: the catalog may be caught between
// its file and its write-ahead log, and content replaced meanwhile is gone.
#pragma once

#include <cstdint>
#include <string>

#include "cloudmgr/local/StoreDir.h"

namespace cloudmgr {

struct BackupMade {
  std::string root;         // the backup's resolved location
  std::string storeId;      // its identity
  std::uint64_t files = 0;  // content files
  std::uint64_t bytes = 0;
  std::uint64_t linked = 0;  // of the files, those hard-linked
};

// Copies the store in `source` to `target`, a directory that does not exist
// or is empty (made 0700). The copy takes a new identity unless `keepId`
// (a restore in the original's place); its tokens are the source's, which
// the settings keep only as digests. Writers of the source go on meanwhile:
// content that goes away before it is copied makes the catalog be copied
// again. Throws CloudError (0x80040305 with server code 409 when `target`
// is not empty); a half-made backup is removed.
BackupMade BackupStore(const StoreDir &source, const std::string &target,
                       bool keepId);

}  // namespace cloudmgr
