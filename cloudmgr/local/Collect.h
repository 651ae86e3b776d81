// Collecting what writers that are gone left behind in a store: uploads in
// tmp/ and content files the catalog does not hold.
//
// An upload holds an exclusive lock (flock) on the file it writes from
// before it creates it in tmp/ until the catalog commit that adopts the
// content is done (see RemoveIfAbandoned). A file whose lock is held
// belongs to a live writer, in this process or another, and is left alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cloudmgr/local/Store.h"
#include "cloudmgr/local/StoreDir.h"

namespace cloudmgr {

struct Collected {
  std::uint64_t files = 0;  // removed
  std::uint64_t bytes = 0;  // their size
  bool complete = true;     // false: the time ran out first
};

// Collects the store's leftovers, for at most `budget` (a store opened by
// an application collects a little each time; the admin command takes its
// time). Content files are removed only under the catalog's write lock,
// after the catalog was seen not to hold them.
Collected CollectStoreGarbage(const StoreDir &dir, Store &store,
                              std::chrono::milliseconds budget);

}  // namespace cloudmgr
