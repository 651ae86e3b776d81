#include "WideFormat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

namespace {

template <typename Char>
bool IsDigit(Char c) {
  return c >= Char('0') && c <= Char('9');
}

template <typename Char>
bool IsFlag(Char c) {
  return c == Char('-') || c == Char('+') || c == Char(' ') || c == Char('#') ||
         c == Char('0') || c == Char('\'');
}

// Copies "digits$" (an argument position) when it starts at f[i].
template <typename Char>
std::size_t SkipPosition(const Char *f, std::size_t i) {
  std::size_t k = i;
  while (IsDigit(f[k])) ++k;
  return (k > i && f[k] == Char('$')) ? k + 1 : i;
}

// Rewrites a format with the Windows meanings of the text conversions into
// one for the C library. In a wide format %s/%c take wide arguments and %S/%C
// narrow ones; in a narrow format the other way round. 'h' always means
// narrow and 'l'/'w' wide. The I64/I32/I length prefixes become ll, none and
// z. Everything else is copied as written.
template <typename Char>
std::basic_string<Char> TranslateFormat(const Char *f, bool wideFormat) {
  std::basic_string<Char> out;
  std::size_t i = 0;
  while (f[i] != Char('\0')) {
    const Char c = f[i++];
    out += c;
    if (c != Char('%')) continue;
    if (f[i] == Char('%')) {
      out += f[i++];
      continue;
    }
    // Position, flags, width and precision are copied unchanged.
    std::size_t j = SkipPosition(f, i);
    while (IsFlag(f[j])) ++j;
    if (f[j] == Char('*')) {
      j = SkipPosition(f, j + 1);
    } else {
      while (IsDigit(f[j])) ++j;
    }
    if (f[j] == Char('.')) {
      ++j;
      if (f[j] == Char('*')) {
        j = SkipPosition(f, j + 1);
      } else {
        while (IsDigit(f[j])) ++j;
      }
    }
    out.append(f + i, f + j);
    i = j;

    // Length modifier.
    std::basic_string<Char> length;
    if (f[i] == Char('I') && f[i + 1] == Char('6') && f[i + 2] == Char('4')) {
      length = {Char('l'), Char('l')};
      i += 3;
    } else if (f[i] == Char('I') && f[i + 1] == Char('3') &&
               f[i + 2] == Char('2')) {
      i += 3;
    } else if (f[i] == Char('I')) {
      length = {Char('z')};
      i += 1;
    } else if ((f[i] == Char('h') && f[i + 1] == Char('h')) ||
               (f[i] == Char('l') && f[i + 1] == Char('l'))) {
      length.assign(f + i, f + i + 2);
      i += 2;
    } else if (f[i] == Char('h') || f[i] == Char('l') || f[i] == Char('L') ||
               f[i] == Char('q') || f[i] == Char('j') || f[i] == Char('z') ||
               f[i] == Char('t') || f[i] == Char('w')) {
      length.assign(1, f[i]);
      i += 1;
    }

    const Char conv = f[i];
    if (conv == Char('\0')) {
      out += length;
      break;
    }
    ++i;
    const bool text = conv == Char('s') || conv == Char('c') ||
                      conv == Char('S') || conv == Char('C');
    if (!text) {
      if (length == std::basic_string<Char>(1, Char('w'))) {
        length = {Char('l')};
      }
      out += length;
      out += conv;
      continue;
    }
    bool wideArg;
    if (length == std::basic_string<Char>(1, Char('h'))) {
      wideArg = false;
    } else if (length == std::basic_string<Char>(1, Char('l')) ||
               length == std::basic_string<Char>(1, Char('w'))) {
      wideArg = true;
    } else if (length.empty()) {
      const bool lower = conv == Char('s') || conv == Char('c');
      wideArg = lower == wideFormat;
    } else {
      // A length that means nothing for text: left to the C library.
      out += length;
      out += conv;
      continue;
    }
    if (wideArg) out += Char('l');
    out += (conv == Char('S') || conv == Char('s')) ? Char('s') : Char('c');
  }
  return out;
}

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

// Copies the first count - 1 characters of text (length n) and terminates.
template <typename Char>
int CopyCut(Char *buffer, std::size_t count, const Char *text, std::size_t n) {
  if (n < count) {
    std::memcpy(buffer, text, n * sizeof(Char));
    buffer[n] = Char('\0');
    return static_cast<int>(n);
  }
  std::memcpy(buffer, text, (count - 1) * sizeof(Char));
  buffer[count - 1] = Char('\0');
  return -1;
}

constexpr std::size_t kStackChars = 2048;

}  // namespace

int FormatWideV(wchar_t *buffer, std::size_t count, const wchar_t *format,
                va_list args) {
  if (buffer == nullptr || count == 0) return -1;
  if (format == nullptr) {
    buffer[0] = L'\0';
    return -1;
  }
  const std::wstring fmt = TranslateFormat(format, true);

  // Most messages fit on the stack. vswprintf leaves nothing usable behind
  // when the output does not fit, so longer output is formatted in full into
  // a growing memory stream and then cut.
  wchar_t local[kStackChars];
  va_list ap;
  va_copy(ap, args);
  const int n = std::vswprintf(local, kStackChars, fmt.c_str(), ap);
  va_end(ap);
  if (n >= 0) {
    return CopyCut(buffer, count, local, static_cast<std::size_t>(n));
  }

  wchar_t *data = nullptr;
  std::size_t size = 0;
  int written;
  {
    std::unique_ptr<std::FILE, FileCloser> stream(
        open_wmemstream(&data, &size));
    if (!stream) {
      buffer[0] = L'\0';
      return -1;
    }
    va_copy(ap, args);
    written = std::vfwprintf(stream.get(), fmt.c_str(), ap);
    va_end(ap);
  }  // closing the stream publishes data and size
  std::unique_ptr<void, FreeDeleter> owner(data);
  if (written < 0 || data == nullptr) {
    buffer[0] = L'\0';
    return -1;
  }
  return CopyCut(buffer, count, data, size);
}

int FormatNarrowV(char *buffer, std::size_t count, const char *format,
                  va_list args) {
  if (buffer == nullptr || count == 0) return -1;
  if (format == nullptr) {
    buffer[0] = '\0';
    return -1;
  }
  const std::string fmt = TranslateFormat(format, false);
  va_list ap;
  va_copy(ap, args);
  const int n = std::vsnprintf(buffer, count, fmt.c_str(), ap);
  va_end(ap);
  if (n < 0) {
    buffer[0] = '\0';
    return -1;
  }
  if (static_cast<std::size_t>(n) >= count) {
    buffer[count - 1] = '\0';
    return -1;
  }
  return n;
}

void SplitPathDriveDir(const wchar_t *path, wchar_t *drive,
                       std::size_t driveCount, wchar_t *dir,
                       std::size_t dirCount) {
  if (drive != nullptr && driveCount > 0) drive[0] = L'\0';
  if (dir == nullptr || dirCount == 0) return;
  dir[0] = L'\0';
  if (path == nullptr) return;
  const wchar_t *slash = std::wcsrchr(path, L'/');
  if (slash == nullptr) return;
  std::size_t n = static_cast<std::size_t>(slash - path) + 1;
  if (n > dirCount - 1) n = dirCount - 1;
  std::wmemcpy(dir, path, n);
  dir[n] = L'\0';
}

std::size_t MultiByteToWide(wchar_t *dest, const char *src, std::size_t count) {
  if (src == nullptr) {
    if (dest != nullptr && count > 0) dest[0] = L'\0';
    return static_cast<std::size_t>(-1);
  }
  if (dest == nullptr) {
    std::mbstate_t state{};
    const char *p = src;
    return std::mbsrtowcs(nullptr, &p, 0, &state);
  }
  if (count == 0) return 0;
  std::mbstate_t state{};
  std::size_t n = 0;
  const char *p = src;
  const std::size_t remaining = std::strlen(src);
  const char *end = src + remaining;
  while (n < count - 1 && *p != '\0') {
    wchar_t wc;
    const std::size_t r =
        std::mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &state);
    if (r == static_cast<std::size_t>(-1) ||
        r == static_cast<std::size_t>(-2)) {
      dest[n] = L'\0';
      return static_cast<std::size_t>(-1);
    }
    if (r == 0) break;
    dest[n++] = wc;
    p += r;
  }
  dest[n] = L'\0';
  return n;
}
