/*
 * Brings faults and caught exceptions down to the pair of result value and server code that the
 * interface reports. A CloudError made from a Fault asks FailureOf for its pair when it is
 * constructed, so CurrentFailure only has to copy it out at the boundary. CurrentFailure also
 * sends each failure to DebugLog, which asks the configuration once whether to print.
 */
#include "cloudmgr/common/Errors.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>

#include "cloudmgr/common/Config.h"
#include "cloudmgr/common/Limits.h"

namespace cloudmgr {

Failure FailureOf(Fault fault) noexcept {
  switch (fault) {
    case Fault::kNotFound:
      // The unqualified name is the result value from cloudresult; the fault of the same name
      // needs its Fault:: prefix. The same holds for kCancelled and kAccessDenied below.
      return {kNotFound, kServerNotFound};
    case Fault::kConflict:
      return {kServerFailed, kServerConflict};
    case Fault::kQuota:
      return {kWriteServer, kServerInsufficientStorage};
    case Fault::kUnavailable:
      return {kServiceClosed, kServerUnavailable};
    case Fault::kLocalRead:
      return {kReadLocal, kServerOk};
    case Fault::kLocalWrite:
      return {kWriteLocal, kServerOk};
    case Fault::kStoreRead:
      return {kReadServer, kServerInternal};
    case Fault::kStoreReadLost:
      return {kReadServer, kServerUnavailable};
    case Fault::kStoreReadTlsRefused:
      return {kReadServer, kServerTlsRefused};
    case Fault::kContentMissing:
      return {kReadServer, kServerNotFound};
    case Fault::kContentChanged:
      return {kReadServer, kServerConflict};
    case Fault::kStoreWrite:
      return {kWriteServer, kServerInternal};
    case Fault::kStoreWriteLost:
      return {kWriteServer, kServerUnavailable};
    case Fault::kStoreWriteRefused:
      return {kWriteServer, kServerUnauthorized};
    case Fault::kStoreWriteTlsRefused:
      return {kWriteServer, kServerTlsRefused};
    case Fault::kCancelled:
      return {kCancelled, kServerOk};
    case Fault::kRefused:
      return {kNotSignedIn, kServerUnauthorized};
    case Fault::kBadArgument:
      return {kInvalidArg, kServerBadRequest};
    case Fault::kBadPath:
      return {kInvalidPath, kServerBadRequest};
    case Fault::kNameTaken:
      return {kInvalidArg, kServerConflict};
    case Fault::kTooLarge:
      return {kInvalidArg, kServerTooLarge};
    case Fault::kCatalogFailed:
      return {kServerFailed, kServerInternal};
    case Fault::kUnknownFormat:
      return {kFormatChanged, kServerInternal};
    case Fault::kBadSettings:
      return {kFormatChanged, kServerBadRequest};
    case Fault::kOutOfDescriptors:
      return {kTooManyOpenFiles, kServerInternal};
    case Fault::kAccessDenied:
      return {kAccessDenied, kServerUnavailable};
    case Fault::kFailed:
      break;
  }
  // Shared by kFailed and any value outside the enumerators.
  return {E_FAIL, kServerInternal};
}

// Only reads single out 404, and only writes single out 5xx: a 503 gives kStoreWriteLost when
// writing but plain kStoreRead when reading.
Fault HttpStatusFault(long status, bool writing) noexcept {
  if (writing) {
    return status >= 500 ? Fault::kStoreWriteLost : Fault::kStoreWrite;
  }
  return status == 404 ? Fault::kContentMissing : Fault::kStoreRead;
}

Failure CurrentFailure(const char *context) noexcept {
  try {
    // Rethrows the exception being handled so that the handlers below can sort it by type; with
    // none in flight this would end the process. CloudError and bad_alloc must stay ahead of
    // std::exception, their base, or their own values would be lost.
    throw;
  } catch (const CloudError &e) {
    DebugLog("%s failed (0x%x): %s", context, static_cast<unsigned>(e.hr()),
             e.what());
    return {e.hr(), e.server()};
  } catch (const std::bad_alloc &) {
    DebugLog("%s failed: out of memory", context);
    return {kOutOfMemory, kServerInternal};
  } catch (const std::exception &e) {
    DebugLog("%s failed: %s", context, e.what());
    return {kServerFailed, kServerInternal};
  } catch (...) {
    DebugLog("%s failed: unknown exception", context);
    return {E_FAIL, kServerInternal};
  }
}

void DebugLog(const char *format, ...) {
  // Evaluated at the first call and kept for the life of the process, so later changes to the
  // setting have no effect. Only the exact text "1" turns the trace on.
  static const bool enabled = [] {
    const auto value = ConfigValue("CLOUDMGR_DEBUG");
    return value && *value == "1";
  }();
  if (!enabled) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 1023 characters, still terminated.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "[CloudMgr] %s\n", line);
}

}  // namespace cloudmgr
