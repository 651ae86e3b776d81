// The 64-bit Windows data model on an LP64 platform.
//
// The wrapper, the cloud library contract and the sink interface are written
// against these names. Widths follow the 64-bit Windows model: int, LONG and
// HRESULT are 32-bit signed, DWORD and UINT 32-bit unsigned, __int64 64-bit.
// Wide texts are the platform's wchar_t; every count "in wide characters"
// counts wchar_t units.
#pragma once

#include <cstddef>
#include <cstdint>

using HRESULT = std::int32_t;
using LONG = std::int32_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using BOOL = int;
using __int64 = std::int64_t;  // NOLINT(bugprone-reserved-identifier)
using ULONGLONG = std::uint64_t;
using WCHAR = wchar_t;
using LPCTSTR = const wchar_t *;
using LPCWSTR = const wchar_t *;
using LPWSTR = wchar_t *;
using LPCSTR = const char *;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using REGHANDLE = std::uint64_t;

// Success and failure values the module itself uses.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

static_assert(sizeof(HRESULT) == 4 && sizeof(DWORD) == 4 && sizeof(UINT) == 4,
              "32-bit Windows integer widths");
static_assert(sizeof(__int64) == 8, "64-bit __int64");
