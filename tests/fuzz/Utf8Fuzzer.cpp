// Fuzzes the UTF-8 codec. The input is read twice: as UTF-8 bytes for the
// three decoders, and as a wide text of 32-bit units (native byte order, a
// last partial unit dropped) for the three encoders. A broken invariant
// aborts, which libFuzzer reports as a crash with the input that caused it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "utf8/Utf8.h"

namespace {

void Check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void CheckBytes(std::string_view bytes) {
  // surrogateescape keeps any byte string exactly.
  const std::wstring escaped = utf8::DecodeSurrogateEscape(bytes);
  const std::optional<std::string> back = utf8::EncodeSurrogateEscape(escaped);
  Check(back.has_value() && *back == bytes,
        "surrogateescape decode then encode is the identity");

  // replace never fails and gives only scalar values, so strict takes it.
  const std::wstring replaced = utf8::DecodeReplace(bytes);
  Check(replaced.size() <= bytes.size(), "replace adds no characters");
  const std::optional<std::string> clean = utf8::EncodeStrict(replaced);
  Check(clean.has_value() && utf8::IsValid(*clean),
        "replace decodes to valid text");

  const std::optional<std::wstring> strict = utf8::DecodeStrict(bytes);
  Check(strict.has_value() == utf8::IsValid(bytes),
        "the validity check agrees with strict decoding");
  if (strict) {
    const std::optional<std::string> again = utf8::EncodeStrict(*strict);
    Check(again.has_value() && *again == bytes,
          "strict decode then encode is the identity");
    Check(escaped == *strict && replaced == *strict,
          "valid UTF-8 decodes the same in every mode");
  } else {
    bool hasEscape = false;
    for (const wchar_t c : escaped) hasEscape |= c >= 0xDC80 && c <= 0xDCFF;
    Check(hasEscape, "invalid UTF-8 leaves an escape");
    Check(replaced.find(L'\uFFFD') != std::wstring::npos,
          "invalid UTF-8 leaves a U+FFFD");
  }
}

void CheckWide(std::wstring_view text) {
  const std::string replaced = utf8::EncodeReplace(text);
  Check(utf8::IsValid(replaced), "replace encodes to valid UTF-8");

  const std::optional<std::string> escaped = utf8::EncodeSurrogateEscape(text);
  if (escaped) {
    // Not the identity the other way (DCC3 DCA9 encodes to C3 A9, which
    // decodes as U+00E9), but the bytes are kept.
    const std::optional<std::string> again =
        utf8::EncodeSurrogateEscape(utf8::DecodeSurrogateEscape(*escaped));
    Check(again == escaped, "surrogateescape keeps the bytes it encoded");
  }

  const std::optional<std::string> strict = utf8::EncodeStrict(text);
  if (strict) {
    Check(utf8::IsValid(*strict), "strict encodes to valid UTF-8");
    const std::optional<std::wstring> back = utf8::DecodeStrict(*strict);
    Check(back.has_value() && *back == text,
          "strict encode then decode is the identity");
    Check(escaped == strict && replaced == *strict,
          "scalar values encode the same in every mode");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  CheckBytes(std::string_view(reinterpret_cast<const char *>(data), size));

  std::wstring wide(size / sizeof(wchar_t), L'\0');
  std::memcpy(wide.data(), data, wide.size() * sizeof(wchar_t));
  CheckWide(wide);
  return 0;
}
