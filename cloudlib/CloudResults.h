// The result values of the cloud library contract, spelled once: the
// library's own failures (0x800403xx), the general values it also returns,
// and the server codes it writes through the operations' server-code
// out-values. The module, the library and the test doubles all use these
// names; nothing else spells the numbers.
#pragma once

#include <cstdint>

#include "platform/Win32Types.h"

namespace cloudresult {

constexpr HRESULT Hr(std::uint32_t value) {
  return static_cast<HRESULT>(value);
}

// The library's own failures.
constexpr HRESULT kCancelled = Hr(0x80040301u);
constexpr HRESULT kNotSignedIn = Hr(0x80040302u);
constexpr HRESULT kInvalidPath = Hr(0x80040303u);
constexpr HRESULT kEmptyResponse = Hr(0x80040304u);
constexpr HRESULT kServerFailed = Hr(0x80040305u);
constexpr HRESULT kNotFound = Hr(0x80040306u);
constexpr HRESULT kFormatChanged = Hr(0x80040307u);
constexpr HRESULT kThreadNotFound = Hr(0x80040309u);
constexpr HRESULT kServiceClosed = Hr(0x80040310u);
constexpr HRESULT kZeroFile = Hr(0x80040311u);
constexpr HRESULT kNoMetadataTags = Hr(0x80040312u);
constexpr HRESULT kReadLocal = Hr(0x80040313u);
constexpr HRESULT kWriteLocal = Hr(0x80040314u);
constexpr HRESULT kReadServer = Hr(0x80040315u);
constexpr HRESULT kWriteServer = Hr(0x80040316u);
constexpr HRESULT kCreateThread = Hr(0x80040317u);
constexpr HRESULT kMd5Mismatch = Hr(0x80040318u);

// General values the library returns beside its own.
constexpr HRESULT kTooManyOpenFiles = Hr(0x80070004u);
constexpr HRESULT kAccessDenied = Hr(0x80070005u);
constexpr HRESULT kInvalidArg = Hr(0x80070057u);
constexpr HRESULT kOutOfMemory = Hr(0x8007000Eu);
constexpr HRESULT kBufferTooSmall = Hr(0x8007007Au);

// Server codes, written beside a result.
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

}  // namespace cloudresult
