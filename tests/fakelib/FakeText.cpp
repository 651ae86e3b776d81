/*
 * Converts texts between wide characters and JSON and copies them into caller buffers. TextJson
 * and TextOf are counterparts: a text that UTF-8 cannot hold travels as a list of integers, so a
 * script can supply it and the journal can show it without loss.
 */
#include "tests/fakelib/FakeText.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "cloudlib/CloudResults.h"
#include "utf8/Utf8.h"

namespace fakecloud {

// The journal and the scripts are JSON, which must be valid UTF-8, and show
// what the module passed rather than check it: the replacing mode.
std::string Utf8FromWide(const wchar_t *text) {
  return text != nullptr ? utf8::EncodeReplace(text) : std::string();
}

std::string Utf8FromWide(const std::wstring &text) {
  return utf8::EncodeReplace(text.c_str());
}

std::wstring WideFromUtf8(const std::string &text) {
  return utf8::DecodeReplace(text);
}

namespace {

// The unsigned cast makes a negative wchar_t a huge value, which fails the first test.
bool IsScalarValue(wchar_t c) {
  const auto value = static_cast<std::uint32_t>(c);
  return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

}  // namespace

// One unfit character turns the whole text into a list: 'A' followed by 0xD800 gives [65, 55296].
// Units are written signed, so 0xFFFFFFFF appears as -1.
json TextJson(const wchar_t *text) {
  if (text == nullptr) return nullptr;
  const wchar_t *end = text + std::wcslen(text);
  if (std::all_of(text, end, IsScalarValue)) return Utf8FromWide(text);
  json units = json::array();
  for (const wchar_t *c = text; c != end; ++c) {
    units.push_back(static_cast<std::int32_t>(*c));
  }
  return units;
}

json TextJson(const OptText &text) {
  if (!text) return nullptr;
  return TextJson(text->c_str());
}

OptText TextOf(const json &value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_array()) {
    std::wstring units;
    for (const json &unit : value) {
      if (!unit.is_number_integer()) {
        throw std::invalid_argument("a text's characters are integers, not " +
                                    unit.dump());
      }
      const long long n = unit.get<long long>();
      // Both spellings of a 32-bit unit pass: -1 and 4294967295 give the same character.
      if (n < INT32_MIN || n > static_cast<long long>(UINT32_MAX)) {
        throw std::out_of_range("character out of range: " + unit.dump());
      }
      units.push_back(static_cast<wchar_t>(static_cast<std::uint32_t>(n)));
    }
    return units;
  }
  if (!value.is_string()) {
    throw std::invalid_argument("expected a string or null, got " +
                                value.dump());
  }
  return WideFromUtf8(value.get<std::string>());
}

// "abc" gives 4 and an empty text 1, so 0 marks a missing text.
int LengthWithNull(const OptText &text) {
  return text ? static_cast<int>(text->size()) + 1 : 0;
}

// With "hello" and n = 4, room and count are 3, the buffer gets "hel" plus the null, and the
// result is kBufferTooSmall; n = 6 fits. A missing text is copied as an empty one and gives S_OK.
HRESULT CopyOut(const OptText &text, wchar_t *buffer, int n) {
  if (buffer == nullptr || n < 1) return E_POINTER;
  const std::wstring empty;
  const std::wstring &t = text ? *text : empty;
  const size_t room = static_cast<size_t>(n) - 1;
  const size_t count = std::min(room, t.size());
  std::copy_n(t.data(), count, buffer);
  buffer[count] = L'\0';
  return count == t.size() ? S_OK : cloudresult::kBufferTooSmall;
}

}  // namespace fakecloud
