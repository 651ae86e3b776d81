#include "utf8/Utf8.h"

#include <cstddef>
#include <cstdint>

namespace utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kEscapeBase = 0xDC00;  // DC80-DCFF stand for bytes 80-FF

// The unit as an unsigned value: wchar_t is signed here, and a negative unit
// must count as out of range, not as a small code point.
char32_t Unit(wchar_t c) {
  return static_cast<char32_t>(static_cast<std::uint32_t>(c));
}

bool IsSurrogate(char32_t v) { return v >= 0xD800 && v <= 0xDFFF; }
bool IsHighSurrogate(char32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool IsLowSurrogate(char32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }
bool IsScalar(char32_t v) { return v <= kMaxCodePoint && !IsSurrogate(v); }

// Appends a Unicode scalar value.
void Append(std::string &out, char32_t cp) {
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

// One step of decoding: a code point of `length` bytes, or (valid false) an
// invalid subsequence of `length` bytes that is to be skipped as a whole.
struct Step {
  bool valid;
  std::size_t length;
  char32_t cp;
};

// Decodes at s[0] (n >= 1 bytes left). The ranges of the second byte exclude
// overlong forms (E0, F0), encoded surrogates (ED) and values above 10FFFF
// (F4). An invalid subsequence ends before the first byte that cannot
// continue it, so that byte is read afresh: this is the maximal subpart.
Step DecodeOne(const unsigned char *s, std::size_t n) {
  const unsigned char b = s[0];
  if (b < 0x80) return {true, 1, b};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {false, 1, 0};  // 80-C1, F5-FF never start a sequence
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= n || s[k] < lo || s[k] > hi) return {false, k, 0};
    cp = (cp << 6) | (s[k] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {true, need + 1, cp};
}

// Decodes bytes into out; onInvalid(out, first, length) handles each invalid
// subsequence and returns false to stop. Returns false when stopped.
template <typename OnInvalid>
bool Decode(std::string_view bytes, std::wstring &out, OnInvalid onInvalid) {
  const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
  const std::size_t n = bytes.size();
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const Step step = DecodeOne(s + i, n - i);
    if (step.valid) {
      out += static_cast<wchar_t>(step.cp);
    } else if (!onInvalid(out, s + i, step.length)) {
      return false;
    }
    i += step.length;
  }
  return true;
}

}  // namespace

std::optional<std::string> EncodeStrict(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t c : text) {
    const char32_t v = Unit(c);
    if (!IsScalar(v)) return std::nullopt;
    Append(out, v);
  }
  return out;
}

std::optional<std::wstring> DecodeStrict(std::string_view bytes) {
  std::wstring out;
  if (!Decode(bytes, out,
              [](std::wstring &, const unsigned char *, std::size_t) {
                return false;
              })) {
    return std::nullopt;
  }
  return out;
}

bool IsValid(std::string_view bytes) {
  const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const Step step = DecodeOne(s + i, n - i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::optional<std::string> EncodeSurrogateEscape(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t c : text) {
    const char32_t v = Unit(c);
    if (v >= kEscapeBase + 0x80 && v <= kEscapeBase + 0xFF) {
      out += static_cast<char>(v - kEscapeBase);
    } else if (IsScalar(v)) {
      Append(out, v);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::wstring DecodeSurrogateEscape(std::string_view bytes) {
  std::wstring out;
  Decode(bytes, out,
         [](std::wstring &o, const unsigned char *first, std::size_t length) {
           for (std::size_t k = 0; k < length; ++k) {
             o += static_cast<wchar_t>(kEscapeBase + first[k]);
           }
           return true;
         });
  return out;
}

std::string EncodeReplace(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t v = Unit(text[i]);
    if (IsHighSurrogate(v) && i + 1 < text.size() &&
        IsLowSurrogate(Unit(text[i + 1]))) {
      v = 0x10000 + ((v - 0xD800) << 10) + (Unit(text[i + 1]) - 0xDC00);
      ++i;
    } else if (!IsScalar(v)) {
      v = kReplacement;
    }
    Append(out, v);
  }
  return out;
}

std::wstring DecodeReplace(std::string_view bytes) {
  std::wstring out;
  Decode(bytes, out, [](std::wstring &o, const unsigned char *, std::size_t) {
    o += static_cast<wchar_t>(kReplacement);
    return true;
  });
  return out;
}

}  // namespace utf8
