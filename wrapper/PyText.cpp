#include "wrapper/PyText.h"

#include <algorithm>
#include <cwchar>
#include <new>
#include <string>

namespace {

constexpr std::uint32_t kLastCodePoint = 0x10FFFF;
constexpr wchar_t kReplacement = static_cast<wchar_t>(0xFFFD);

bool NoCodePoint(wchar_t c) {
  return static_cast<std::uint32_t>(c) > kLastCodePoint;
}

// Stores `length` characters in a str's own units.
template <typename Unit>
void Narrow(const wchar_t *text, std::size_t length, Unit *out) {
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<Unit>(text[i]);
}

// The str of `length` characters that are all code points, the largest of
// them `maxChar`.
PyObject *StrOfCodePoints(const wchar_t *text, std::size_t length,
                          std::uint32_t maxChar) {
  // The interpreter shares the empty str and those of one Latin-1 character.
  if (length <= 1) {
    return PyUnicode_FromWideChar(text, static_cast<Py_ssize_t>(length));
  }
  PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(length), maxChar);
  if (str == nullptr) return nullptr;
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND:
      Narrow(text, length, PyUnicode_1BYTE_DATA(str));
      break;
    case PyUnicode_2BYTE_KIND:
      Narrow(text, length, PyUnicode_2BYTE_DATA(str));
      break;
    default:
      Narrow(text, length, PyUnicode_4BYTE_DATA(str));
      break;
  }
  return str;
}

}  // namespace

PyObject *StrFromLibraryText(const wchar_t *text, std::size_t maxChars) {
  const std::size_t length = wcsnlen(text, maxChars);
  // The largest character gives the str its width, and tells whether every
  // character is a code point.
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < length; ++i) {
    largest = std::max(largest, static_cast<std::uint32_t>(text[i]));
  }
  if (largest <= kLastCodePoint) return StrOfCodePoints(text, length, largest);
  try {
    std::wstring cleaned(text, text + length);
    std::replace_if(cleaned.begin(), cleaned.end(), NoCodePoint, kReplacement);
    return PyUnicode_FromWideChar(cleaned.data(),
                                  static_cast<Py_ssize_t>(cleaned.size()));
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  }
}

PyObject *StrOrNoneFromLibraryText(void *text) {
  if (text == nullptr) Py_RETURN_NONE;
  return StrFromLibraryText(static_cast<const wchar_t *>(text));
}
