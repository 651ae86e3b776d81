// Conversions between the contract's wide texts (UTF-32 wchar_t here) and
// the UTF-8 that the store keeps on disk and in its catalog.
#pragma once

#include <string>
#include <string_view>

namespace cloudmgr {

// Invalid code points and lone surrogates become U+FFFD. A null text gives "".
std::string ToUtf8(const wchar_t *text);
std::string ToUtf8(std::wstring_view text);

// Malformed sequences become U+FFFD, one per offending byte.
std::wstring FromUtf8(std::string_view text);

// True when the bytes form well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace cloudmgr
