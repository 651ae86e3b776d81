// Module loading over the dynamic linker, in the shape of the Win32 calls.
#pragma once

#include "Win32Types.h"

// An opaque module handle. nullptr stands for "no module" in results and for
// the process's executable where a call takes a handle.
using HMODULE = void *;
using FARPROC = void *;

constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;

// Finds a shared object that is already loaded, by its file name. A name that
// ends in ".pyd" stands for the same stem followed by one of the running
// interpreter's extension-module suffixes (".so",
// ".cpython-311-x86_64-linux-gnu.so", ...). Takes no load reference. Returns
// nullptr when no such object is loaded; a null name yields the handle of the
// executable.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);

// Writes the full path of the module's file into the buffer (at most nSize
// wide characters, terminator included; a longer path is cut). A null handle
// names the executable. Returns the number of characters written, without the
// terminator, or 0 on failure.
DWORD GetModuleFileNameW(HMODULE hModule, wchar_t *lpFilename, DWORD nSize);

// Loads the shared object at exactly that path (one more load reference when
// it is loaded already). The flags are accepted for their Win32 meaning: the
// library's own dependencies are found through its own run path.
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, void *hFile, DWORD dwFlags);

// Loads a library by name. "advapi32.dll" yields the built-in event-tracing
// provider (see EventTrace.h); any other name goes to the dynamic linker.
HMODULE LoadLibraryA(const char *lpLibFileName);

// Looks up an export; nullptr when it is missing.
FARPROC GetProcAddress(HMODULE hModule, const char *lpProcName);

// Drops one load reference. Returns non-zero on success.
BOOL FreeLibrary(HMODULE hLibModule);
