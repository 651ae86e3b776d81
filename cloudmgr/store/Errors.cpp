/*
 * Turns the library's result values into fixed English texts and writes an optional debug trace to
 * stderr. ErrorText looks a value up in a constant table, while DebugLog formats a line only if
 * the environment switched the trace on. The two share no state.
 */
#include "cloudmgr/store/Errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cloudmgr {

// The text is a string literal: callers must not free it. S_OK and S_FALSE have texts too, so a
// non-null result does not mean failure.
const wchar_t *ErrorText(HRESULT hr) {
  struct Entry {
    HRESULT hr;
    const wchar_t *text;
  };
  static const Entry kTexts[] = {
      {S_OK, L"The operation succeeded."},
      {S_FALSE, L"The operation succeeded with nothing to do."},
      {E_POINTER, L"A required pointer argument was null or unknown."},
      {E_FAIL, L"The operation failed."},
      {kErrInvalidArg, L"An argument is out of its range."},
      {kErrOutOfMemory, L"The library ran out of memory."},
      {kErrBufferTooSmall,
       L"The buffer is too small; the text was cut to fit."},
      {kErrCancelled, L"The transfer was cancelled."},
      {kErrNotSignedIn,
       L"Not signed in, or the token is not accepted by the cloud store."},
      {kErrInvalidPath,
       L"The cloud path is not valid or would leave the cloud store."},
      {kErrEmptyResponse, L"The cloud store returned no data."},
      {kErrStore,
       L"The cloud store failed to carry out the request (catalog error or "
       L"conflicting item)."},
      {kErrNotFound, L"The cloud file or folder does not exist."},
      {kErrFormat,
       L"The cloud store's settings or catalog have an unsupported format."},
      {kErrServiceClosed,
       L"The cloud service is not available: the library is not initialised "
       L"or the cloud store does not exist."},
      {kErrReadLocal, L"A local file could not be read."},
      {kErrWriteLocal, L"A local file could not be written."},
      {kErrReadStore,
       L"A stored file could not be read, or its size differs from the "
       L"requested one."},
      {kErrWriteStore,
       L"The cloud store could not keep the content: storage quota exceeded "
       L"or write error."},
      {kErrCreateThread, L"The transfer thread could not be started."},
      {kErrMd5Mismatch,
       L"The stored content does not match its recorded MD5 digest."},
  };
  // A value without a row ends as null, so a new result value needs its own row to get a text.
  for (const auto &entry : kTexts) {
    if (entry.hr == hr) return entry.text;
  }
  return nullptr;
}

void DebugLog(const char *format, ...) {
  // Read once, at the first call, in an initialisation that C++ makes thread-safe; changing the
  // variable later has no effect.
  static const bool enabled = [] {
    const char *value = std::getenv("CLOUDMGR_DEBUG");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  if (!enabled) return;
  // Longer text is cut to 1023 characters and the terminator.
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "[CloudMgr] %s\n", line);
}

}  // namespace cloudmgr
