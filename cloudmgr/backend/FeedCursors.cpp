/*
 * Remembers, for each combination of feed, filter and start, which position was reached after how
 * many entries. A reader asks for the nearest mark at or below its target and records new ones as
 * it goes. Each public method takes the mutex and goes through the walk list, whose order decides
 * which walk is dropped.
 */
#include "cloudmgr/backend/FeedCursors.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace cloudmgr {

namespace {

// Walks kept, and positions kept per walk (halved when full).
constexpr std::size_t kCursorWalks = 8;
constexpr std::size_t kCursorMarks = 1u << 15;

}  // namespace

// A miss adds an empty walk, so even a lookup can push out the least recently used one. The
// reference is good only while the mutex is held, as a later call may evict that walk.
FeedCursors::Walk &FeedCursors::Find(const ChangeFilter &filter,
                                     std::int64_t after,
                                     std::optional<int> category) {
  for (auto it = walks_.begin(); it != walks_.end(); ++it) {
    if (it->category == category && it->ap == filter.ap &&
        it->needName == filter.needName && it->after == after) {
      walks_.splice(walks_.begin(), walks_, it);
      return walks_.front();
    }
  }
  if (walks_.size() >= kCursorWalks) walks_.pop_back();
  walks_.push_front({category, filter.ap, filter.needName, after, {}});
  return walks_.front();
}

std::pair<std::int64_t, std::int64_t> FeedCursors::Nearest(
    const ChangeFilter &filter, std::int64_t after, std::int64_t n,
    std::optional<int> category) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Walk &walk = Find(filter, after, category);
  // Finds the first mark beyond n and steps back one: with marks at 100 and 200, n = 150 gives the
  // mark at 100 and n = 200 the one at 200.
  auto it = std::upper_bound(
      walk.marks.begin(), walk.marks.end(), n,
      [](std::int64_t value, const auto &mark) { return value < mark.first; });
  if (it == walk.marks.begin()) return {0, after};
  return *std::prev(it);
}

void FeedCursors::Remember(const ChangeFilter &filter, std::int64_t after,
                           std::int64_t n, std::int64_t position,
                           std::optional<int> category) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto &marks = Find(filter, after, category).marks;
  auto it = std::lower_bound(
      marks.begin(), marks.end(), n,
      [](const auto &mark, std::int64_t value) { return mark.first < value; });
  if (it != marks.end() && it->first == n) return;
  if (marks.size() >= kCursorMarks) {
    // Every other position goes; the ones left are still true.
    std::size_t kept = 0;
    // Starting at index 1 keeps the last mark of a full, even-sized list, so the farthest progress
    // survives: 32768 marks become 16384.
    for (std::size_t i = 1; i < marks.size(); i += 2) marks[kept++] = marks[i];
    marks.resize(kept);
    // The thinning moved the marks, so the earlier insertion point no longer holds. Inserting in
    // count order is what both binary searches rely on.
    it = std::lower_bound(marks.begin(), marks.end(), n,
                          [](const auto &mark, std::int64_t value) {
                            return mark.first < value;
                          });
  }
  marks.insert(it, {n, position});
}

void FeedCursors::Forget(const ChangeFilter &filter, std::int64_t after,
                         std::optional<int> category) {
  std::lock_guard<std::mutex> lock(mutex_);
  Find(filter, after, category).marks.clear();
}

void FeedCursors::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  walks_.clear();
}

}  // namespace cloudmgr
