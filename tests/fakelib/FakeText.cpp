#include "tests/fakelib/FakeText.h"

#include <algorithm>
#include <stdexcept>

namespace fakecloud {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007Au);

void AppendUtf8(std::string &out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Utf8FromWide(const wchar_t *text) {
  std::string out;
  if (text == nullptr) return out;
  for (const wchar_t *p = text; *p != L'\0'; ++p) {
    AppendUtf8(out, static_cast<char32_t>(*p));
  }
  return out;
}

std::string Utf8FromWide(const std::wstring &text) {
  return Utf8FromWide(text.c_str());
}

std::wstring WideFromUtf8(const std::string &text) {
  std::wstring out;
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    size_t extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      out += static_cast<wchar_t>(kReplacement);
      ++i;
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (!ok) {
      out += static_cast<wchar_t>(kReplacement);
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(cp);
    i += extra + 1;
  }
  return out;
}

json TextJson(const wchar_t *text) {
  if (text == nullptr) return nullptr;
  return Utf8FromWide(text);
}

json TextJson(const OptText &text) {
  if (!text) return nullptr;
  return Utf8FromWide(*text);
}

OptText TextOf(const json &value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    throw std::invalid_argument("expected a string or null, got " +
                                value.dump());
  }
  return WideFromUtf8(value.get<std::string>());
}

int LengthWithNull(const OptText &text) {
  return text ? static_cast<int>(text->size()) + 1 : 0;
}

HRESULT CopyOut(const OptText &text, wchar_t *buffer, int n) {
  if (buffer == nullptr || n < 1) return E_POINTER;
  const std::wstring empty;
  const std::wstring &t = text ? *text : empty;
  const size_t room = static_cast<size_t>(n) - 1;
  const size_t count = std::min(room, t.size());
  std::copy_n(t.data(), count, buffer);
  buffer[count] = L'\0';
  return count == t.size() ? S_OK : kInsufficientBuffer;
}

}  // namespace fakecloud
