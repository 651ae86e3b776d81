// Conversions between the library's wide texts and the UTF-8 of the journal
// and the scripts, plus the bounded copy that every text out-value uses.
#pragma once

#include <cwchar>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/Win32Types.h"

namespace fakecloud {

using json = nlohmann::json;
using OptText = std::optional<std::wstring>;

// UTF-8 of a wide text, up to its first NUL (utf8::EncodeReplace: a surrogate
// pair is joined, any other surrogate or value above U+10FFFF becomes U+FFFD),
// so the result is always valid UTF-8. A null text gives "".
std::string Utf8FromWide(const wchar_t *text);
std::string Utf8FromWide(const std::wstring &text);

// Wide text of UTF-8; each malformed sequence becomes one U+FFFD.
std::wstring WideFromUtf8(const std::string &text);

// A wide text as a JSON value: null for a null pointer, its UTF-8 string, or,
// for a text with a character that is no Unicode scalar value (a lone
// surrogate, a value above U+10FFFF), the list of its characters as
// integers.
json TextJson(const wchar_t *text);
json TextJson(const OptText &text);

// A JSON value as a text: null stays empty, a string is converted, a list of
// integers gives one wide character per integer (any 32-bit value, so also
// characters that no UTF-8 text holds), anything else is refused with
// std::invalid_argument.
OptText TextOf(const json &value);

// Length in wide characters with room for the terminating null, 0 for none.
int LengthWithNull(const OptText &text);

// Copies text into buffer of n wide characters, truncated to n - 1 and always
// terminated. Returns S_OK when the whole text fitted, the insufficient-buffer
// HRESULT when it was cut, and E_POINTER for a null buffer or n < 1.
HRESULT CopyOut(const OptText &text, wchar_t *buffer, int n);

}  // namespace fakecloud
