// A content hook for tests that call a content store or a composed backend
// directly: never cancelled, progress dropped.
#pragma once

#include <cstdint>

#include "cloudmgr/backend/Backend.h"

namespace storetest {

class NoHook final : public cloudmgr::ContentHook {
 public:
  bool Cancelled() override { return false; }
  void Moved(std::int64_t) override {}
};

}  // namespace storetest
