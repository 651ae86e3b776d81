// C run-time helpers with their Windows meanings.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "Win32Types.h"

// Bounded formatting into a buffer of count characters with truncation: the
// output is cut at count - 1 characters and always terminated (count > 0).
// Returns the number of characters written, or -1 when the output was cut.
//
// In wide formats %s and %c take wide arguments and %S and %C narrow ones, as
// on Windows; %ls/%hs and friends keep their explicit widths.
int FormatWideV(wchar_t *buffer, std::size_t count, const wchar_t *format,
                va_list args);
int FormatNarrowV(char *buffer, std::size_t count, const char *format,
                  va_list args);

// Splits a path into its drive (always empty here) and its directory with the
// trailing separator; file name and extension are dropped. Each part is cut
// to its buffer (driveCount and dirCount characters, terminator included).
void SplitPathDriveDir(const wchar_t *path, wchar_t *drive,
                       std::size_t driveCount, wchar_t *dir,
                       std::size_t dirCount);

// Multibyte (current locale) to wide: converts at most count - 1 characters
// and terminates. Returns the number converted, or (size_t)-1 on a bad
// sequence (the buffer then holds what was converted before it).
std::size_t MultiByteToWide(wchar_t *dest, const char *src, std::size_t count);
