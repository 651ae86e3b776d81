// Texts for log lines: a null text is written as "(null)".
#pragma once

inline const wchar_t *LogText(const wchar_t *text) {
  return text != nullptr ? text : L"(null)";
}
