#include "DebugOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "utf8/Utf8.h"

namespace {

// Writes the whole text to standard error. One write normally carries it all;
// the loop only finishes a partial write.
void WriteToStderr(const char *data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void OutputDebugStringA(const char *lpOutputString) {
  if (lpOutputString == nullptr) return;
  WriteToStderr(lpOutputString, std::strlen(lpOutputString));
}

void OutputDebugStringW(const wchar_t *lpOutputString) {
  if (lpOutputString == nullptr) return;
  // Debugger output is for reading: whatever the text holds, the line gets
  // out, with U+FFFD for what is no character.
  const std::string text = utf8::EncodeReplace(lpOutputString);
  WriteToStderr(text.data(), text.size());
}
