/*
 * Turns the exception in flight into a result value and server code by rethrowing it into a ladder
 * of handlers, and writes the optional trace to stderr.
 */
#include "cloudmgr/common/Errors.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>

#include "cloudmgr/common/Config.h"

namespace cloudmgr {

Failure CurrentFailure(const char *context) noexcept {
  try {
    throw;
  } catch (const CloudError &e) {
    // CloudError and bad_alloc both derive from std::exception, so their handlers must stay ahead
    // of the general one.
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
  // Looked up once, at the first call; later changes to the setting have no effect in this
  // process.
  static const bool enabled = [] {
    const auto value = ConfigValue("CLOUDMGR_DEBUG");
    return value && *value == "1";
  }();
  if (!enabled) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "[CloudMgr] %s\n", line);
}

}  // namespace cloudmgr
