// The rules for the name of a new cloud item, beyond what a path must be
// (CloudPath.h). Both backends apply them when an item comes into being, so
// that two items never look the same: items made before the rules keep their
// names and can still be read, deleted, copied and moved.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cloudmgr {

// True when `name` (valid UTF-8) holds a character that changes the
// direction of the text around it (U+202A-202E, U+2066-2069) or one that is
// not seen (U+200B-200D, U+2060, U+FEFF). A new item with such a name is
// refused with 0x80040303.
bool HasHiddenMarks(std::string_view name);

// The spellings of `name` other than itself that mean the same text: its
// composed (NFC) and decomposed (NFD) forms where they differ from it. A new
// item whose sibling is spelled so is a conflict (0x80040305, server code
// 409), as if the sibling had its very name. Empty for ASCII text.
std::vector<std::string> OtherSpellings(std::string_view name);

}  // namespace cloudmgr
