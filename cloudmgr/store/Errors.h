// Result values of the cloud library, the server codes written beside them,
// the internal exception that carries both to the interface boundary, and
// the optional debug trace.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/Win32Types.h"

namespace cloudmgr {

constexpr HRESULT Hr(unsigned value) { return static_cast<HRESULT>(value); }

constexpr HRESULT kErrCancelled = Hr(0x80040301u);
constexpr HRESULT kErrNotSignedIn = Hr(0x80040302u);
constexpr HRESULT kErrInvalidPath = Hr(0x80040303u);
constexpr HRESULT kErrEmptyResponse = Hr(0x80040304u);
constexpr HRESULT kErrStore = Hr(0x80040305u);
constexpr HRESULT kErrNotFound = Hr(0x80040306u);
constexpr HRESULT kErrFormat = Hr(0x80040307u);
constexpr HRESULT kErrServiceClosed = Hr(0x80040310u);
constexpr HRESULT kErrReadLocal = Hr(0x80040313u);
constexpr HRESULT kErrWriteLocal = Hr(0x80040314u);
constexpr HRESULT kErrReadStore = Hr(0x80040315u);
constexpr HRESULT kErrWriteStore = Hr(0x80040316u);
constexpr HRESULT kErrCreateThread = Hr(0x80040317u);
constexpr HRESULT kErrMd5Mismatch = Hr(0x80040318u);
constexpr HRESULT kErrInvalidArg = Hr(0x80070057u);
constexpr HRESULT kErrOutOfMemory = Hr(0x8007000Eu);
constexpr HRESULT kErrBufferTooSmall = Hr(0x8007007Au);

// Server codes written through the operations' server-code out-values.
enum ServerCode : int {
  kServerOk = 0,
  kServerBadRequest = 400,
  kServerUnauthorized = 401,
  kServerNotFound = 404,
  kServerConflict = 409,
  kServerInternal = 500,
  kServerUnavailable = 503,
  kServerInsufficientStorage = 507,
};

// The failure of an internal step: its HRESULT, its server code and a text
// for the debug trace. Texts never carry a token.
class CloudError : public std::runtime_error {
 public:
  CloudError(HRESULT hr, int server, const std::string &what)
      : std::runtime_error(what), hr_(hr), server_(server) {}
  HRESULT hr() const { return hr_; }
  int server() const { return server_; }

 private:
  HRESULT hr_;
  int server_;
};

// The library's text for a result value, or null for an unknown value.
const wchar_t *ErrorText(HRESULT hr);

// Writes one line to stderr when the environment sets CLOUDMGR_DEBUG=1.
void DebugLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cloudmgr
