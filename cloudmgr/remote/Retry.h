// The pauses and waits the remote backend's two halves share: between the
// tries of a step that failed for a passing reason, and of a give-up once
// an engine could not be reached.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace cloudmgr::remote {

// How long a give-up waits for an engine once the object store could not
// be reached (the abort's one try, the catalog's answer), in seconds.
constexpr int kGiveUpSeconds = 2;
// The first pause between tries, doubled each time.
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);

// Sleeps the pause before try `attempt` + 1 unless `stop` says so first;
// false when it did.
inline bool Backoff(int attempt, const std::function<bool()> &stop) {
  const auto until = std::chrono::steady_clock::now() +
                     kFirstBackoff * (1 << std::min(attempt - 1, 5));
  while (std::chrono::steady_clock::now() < until) {
    if (stop && stop()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !(stop && stop());
}

}  // namespace cloudmgr::remote
