// Conversions between wide texts and UTF-8.
//
// wchar_t is 32 bits here, so a wide text is UTF-32: one unit per code point.
// "Encode" goes from wide to UTF-8, "decode" from UTF-8 to wide. There are
// three modes; pick the one that fits where the text goes:
//
// strict           Cloud paths and metadata. Anything that is not a Unicode
//                  scalar value is refused and the call returns nullopt;
//                  nothing is ever replaced. Refused wide input: every unit
//                  in D800-DFFF (a surrogate pair as well: two units that
//                  spell one code point in UTF-16 would otherwise name the
//                  same thing as the code point itself) and every value above
//                  10FFFF. Refused UTF-8: overlong forms, encoded surrogates,
//                  values above 10FFFF, sequences cut short, stray bytes.
//
// surrogateescape  Local file names, which are bytes that need not be UTF-8.
//                  Decoding never fails: each byte of an invalid sequence
//                  (always 80-FF) becomes the unit DC00 + byte (DC80-DCFF).
//                  Encoding turns DC80-DCFF back into that one byte and
//                  refuses every other surrogate and values above 10FFFF.
//                  Decoding and then encoding gives back any byte string
//                  unchanged, as with Python's file-name codec (PEP 383).
//
// replace          Log lines and other diagnostics; never fails and always
//                  gives valid output. Encoding joins a surrogate pair (high
//                  unit, then low) into its code point and turns every other
//                  surrogate unit and every value above 10FFFF into U+FFFD.
//                  Decoding turns each maximal invalid subsequence (the
//                  longest start of a well-formed sequence, or else one byte)
//                  into one U+FFFD, the way Python's "replace" does.
//
// A NUL is an ordinary character in every mode; the views carry the length.
// A wide view must not be built from a null pointer: callers that take C
// texts check for null first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace utf8 {

// strict
std::optional<std::string> EncodeStrict(std::wstring_view text);
std::optional<std::wstring> DecodeStrict(std::string_view bytes);

// True when bytes is well-formed UTF-8, i.e. when DecodeStrict succeeds.
bool IsValid(std::string_view bytes);

// surrogateescape
std::optional<std::string> EncodeSurrogateEscape(std::wstring_view text);
std::wstring DecodeSurrogateEscape(std::string_view bytes);

// replace
std::string EncodeReplace(std::wstring_view text);
std::wstring DecodeReplace(std::string_view bytes);

}  // namespace utf8
