// Texts that the library wrote, as Python str objects. Every text the module
// reads from a library buffer (or receives from the library in a sink call)
// and hands to Python goes through here.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

// A new str of the first `maxChars` characters of `text`, up to its first
// null. A character that is no Unicode code point (above U+10FFFF; wchar_t is
// 32 bits wide here) becomes U+FFFD, so a library text always arrives as a
// str. Null, with the Python error set, only when no str can be made (out of
// memory). GIL held.
PyObject *StrFromLibraryText(const wchar_t *text,
                             std::size_t maxChars = SIZE_MAX);

// The same for Py_BuildValue's "O&": `text` is a null-terminated wide text,
// and a null pointer gives None.
PyObject *StrOrNoneFromLibraryText(void *text);
