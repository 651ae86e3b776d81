// Debugger output: each call writes its text to standard error as UTF-8 in
// one write, so that the lines of concurrent threads never mix.
#pragma once

void OutputDebugStringA(const char *lpOutputString);
void OutputDebugStringW(const wchar_t *lpOutputString);
