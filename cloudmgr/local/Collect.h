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
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cloudmgr/backend/ContentStore.h"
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

// Of a batch of content keys, those a catalog holds.
using HeldKeys =
    std::function<std::set<std::string>(const std::vector<std::string> &)>;

// Collects a content directory whose catalog lies elsewhere (a shared
// mount's, whose keys a PostgreSQL catalog hands out): removes the content
// files of `content` (the directory store on `dir`) whose keys `held` does
// not name, and the uploads in tmp/ whose writer is gone and whose key it
// does not name. A catalog records a key before any desktop writes under
// it, so a file no row holds is never adopted later.
Collected CollectUnheldContent(const StoreDir &dir, ContentStore &content,
                               const HeldKeys &held);

}  // namespace cloudmgr
