// Where the pages of a feed start, as reading found them.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloudmgr/backend/Backend.h"

namespace cloudmgr {

// For a feed (the storage feed, or the publications of one category), a
// filter and a starting position, the position of the n-th entry that
// passes the filter (a revision, a publication time), as pages read so far
// found it: the next page starts after the position where the last one
// ended instead of counting its way there. Entries are only added at a
// feed's end, after every position, so a position found stays a true place
// to go on from; where entries before it go (a publication withdrawn, or
// published again and so moved to the end) a reader going on from it misses
// none of those after it. Shared by the catalog connections of one store;
// bounded.
class FeedCursors {
 public:
  // The known position nearest at or below `n` entries: (count, position),
  // (0, after) when none is known. `category` names a publication feed.
  std::pair<std::int64_t, std::int64_t> Nearest(
      const ChangeFilter &filter, std::int64_t after, std::int64_t n,
      std::optional<int> category = std::nullopt);
  void Remember(const ChangeFilter &filter, std::int64_t after, std::int64_t n,
                std::int64_t position,
                std::optional<int> category = std::nullopt);
  void Forget(const ChangeFilter &filter, std::int64_t after,
              std::optional<int> category = std::nullopt);
  // Everything: the positions belong to another store from now on.
  void Clear();

 private:
  struct Walk {
    std::optional<int> category;
    std::optional<std::string> ap;
    bool needName = false;
    std::int64_t after = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> marks;  // by count
  };
  // The walk of `filter` after `after`, made the most recent; the mutex is
  // held.
  Walk &Find(const ChangeFilter &filter, std::int64_t after,
             std::optional<int> category);

  std::mutex mutex_;
  std::list<Walk> walks_;  // most recently used first
};

}  // namespace cloudmgr
