/*
 * Finds the fixed English sentence for an HRESULT by searching a constant table from the top, and
 * returns null for a code that has no row. CloudMgr builds on this: GetErrorTextLength turns null
 * into 0 and GetErrorText turns it into kInvalidArg.
 */
#include "cloudmgr/adapter/ErrorTexts.h"

#include "cloudmgr/common/Errors.h"

namespace cloudmgr {

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed.
const wchar_t *ErrorText(HRESULT hr) {
  struct Entry {
    HRESULT hr;
    const wchar_t *text;
  };
  // Being static and const, the table is shared by all calls and can be read from several threads
  // without a lock. A new error code needs a row here to get a text.
  static const Entry kTexts[] = {
      {S_OK, L"The operation succeeded."},
      {S_FALSE, L"The operation succeeded with nothing to do."},
      {E_POINTER, L"A required pointer argument was null or unknown."},
      {E_FAIL, L"The operation failed."},
      {kInvalidArg, L"An argument is out of its range."},
      {kAccessDenied,
       L"The cloud store may be changed by others (its directory or "
       L"settings are writable by other users), so it is not used."},
      {kTooManyOpenFiles,
       L"The process has no file descriptor left for the transfer."},
      {kOutOfMemory, L"The library ran out of memory."},
      {kBufferTooSmall, L"The buffer is too small; the text was cut to fit."},
      {kCancelled, L"The transfer was cancelled."},
      {kNotSignedIn,
       L"Not signed in, or the token is not accepted by the cloud store."},
      {kInvalidPath,
       L"The cloud path is not valid or would leave the cloud store."},
      {kEmptyResponse, L"The cloud store returned no data."},
      {kServerFailed,
       L"The cloud store failed to carry out the request (catalog error or "
       L"conflicting item)."},
      {kNotFound, L"The cloud file or folder does not exist."},
      {kFormatChanged,
       L"The cloud store's settings or catalog have an unsupported format."},
      {kServiceClosed,
       L"The cloud service is not available: the library is not initialised "
       L"or the cloud store does not exist."},
      {kReadLocal, L"A local file could not be read."},
      {kWriteLocal, L"A local file could not be written."},
      {kReadServer,
       L"A stored file could not be read, or its size differs from the "
       L"requested one."},
      {kWriteServer,
       L"The cloud store could not keep the content: storage quota exceeded "
       L"or write error."},
      {kCreateThread, L"The transfer thread could not be started."},
      {kMd5Mismatch,
       L"The stored content does not match its recorded MD5 digest."},
  };
  for (const auto &entry : kTexts) {
    // Matches the exact value, not success or failure as a class, so S_FALSE needs a row besides
    // S_OK.
    if (entry.hr == hr) return entry.text;
  }
  return nullptr;
}

}  // namespace cloudmgr
