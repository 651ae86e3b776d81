/*
 * Screens names through their decoded characters and their normal forms; both entry points return
 * early for ASCII, which holds no hidden mark and which normalisation leaves unchanged.
 */
#include "cloudmgr/backend/CloudName.h"

#include <uninorm.h>

#include <cstdlib>
#include <memory>

#include "utf8/Utf8.h"

namespace cloudmgr {
namespace {

bool IsHiddenMark(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;
}

bool IsAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// `text` in the normal form `form`; empty when it cannot be made.
std::string Normalised(uninorm_t form, std::string_view text) {
  std::size_t length = 0;
  // With a null result buffer u8_normalize allocates the output itself, so it has to be released
  // with free, not delete.
  std::unique_ptr<uint8_t, decltype(&std::free)> out(
      u8_normalize(form, reinterpret_cast<const uint8_t *>(text.data()),
                   text.size(), nullptr, &length),
      &std::free);
  if (!out) return {};
  return std::string(reinterpret_cast<const char *>(out.get()), length);
}

}  // namespace

bool HasHiddenMarks(std::string_view name) {
  if (IsAscii(name)) return false;
  for (wchar_t c : utf8::DecodeReplace(name)) {
    if (IsHiddenMark(static_cast<char32_t>(c))) return true;
  }
  return false;
}

std::vector<std::string> OtherSpellings(std::string_view name) {
  std::vector<std::string> out;
  if (IsAscii(name)) return out;
  for (uninorm_t form : {UNINORM_NFC, UNINORM_NFD}) {
    std::string spelling = Normalised(form, name);
    if (spelling.empty() || spelling == name) continue;
    // Both forms can agree and still differ from the name: the ohm sign U+2126 becomes U+03A9 in
    // NFC and in NFD, and is listed once.
    if (!out.empty() && out.front() == spelling) continue;
    out.push_back(std::move(spelling));
  }
  return out;
}

}  // namespace cloudmgr
