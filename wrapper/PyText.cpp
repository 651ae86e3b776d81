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

}  // namespace

PyObject *StrFromLibraryText(const wchar_t *text, std::size_t maxChars) {
  const std::size_t length = wcsnlen(text, maxChars);
  const wchar_t *end = text + length;
  if (std::none_of(text, end, NoCodePoint)) {
    return PyUnicode_FromWideChar(text, static_cast<Py_ssize_t>(length));
  }
  try {
    std::wstring cleaned(text, end);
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
