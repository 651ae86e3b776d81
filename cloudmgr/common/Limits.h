// The one table of the limits a caller's request must keep, shared by the
// local store and the remote catalog (`cloudmgr-store remote migrate`
// writes these values into the catalog's cloud.limits), and the code both
// give a request past one. docs/limits.md states them for people.
#pragma once

#include <cstdint>
#include <string>

#include "cloudmgr/common/Errors.h"

namespace cloudmgr {

struct Limit {
  const char *name;  // as cloud.limits names it
  std::int64_t value;
};

// Metadata: every pair of an item counts, its own and those of its named
// lists; a text is a key, a value or a list's name, counted in UTF-8 bytes.
constexpr Limit kPairsPerItem{"pairs_per_item", 10000};
constexpr Limit kTextBytes{"text_bytes", 65536};
constexpr Limit kMetaBytesPerItem{"meta_bytes_per_item", 1 << 20};
// Folders one call creates or updates; the library splits longer requests.
constexpr Limit kRequestsPerCall{"requests_per_call", 1000};
// The catalog's bounds on a session: its lock waits (a lower lock_timeout
// of the caller's stands), a statement, and a transaction left idle.
constexpr Limit kLockWaitMs{"lock_wait_ms", 30000};
constexpr Limit kStatementSeconds{"statement_seconds", 120};
constexpr Limit kIdleTransactionSeconds{"idle_transaction_seconds", 60};
// The temporary files of one statement (a superuser's setting of the role).
constexpr Limit kTempFileKb{"temp_file_kb", 1 << 20};

constexpr Limit kLimits[] = {
    kPairsPerItem, kTextBytes,        kMetaBytesPerItem,       kRequestsPerCall,
    kLockWaitMs,   kStatementSeconds, kIdleTransactionSeconds, kTempFileKb};

// A request past a limit: E_INVALIDARG with server code 413; the catalog
// raises SQLSTATE CM413.
constexpr HRESULT kLimitHr = kInvalidArg;
constexpr int kServerTooLarge = 413;
constexpr char kLimitSqlState[] = "CM413";

[[noreturn]] inline void ThrowLimit(const Limit &limit,
                                    const std::string &what) {
  Fail(Fault::kTooLarge,
       what + " (" + limit.name + " is " + std::to_string(limit.value) + ")");
}

}  // namespace cloudmgr
