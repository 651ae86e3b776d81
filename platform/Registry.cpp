#include "Registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>

#include "Immortal.h"
#include "RegularFile.h"
#include "utf8/Utf8.h"

// An open key: a snapshot of its values taken when it was opened.
struct RegKeyData {
  bool root = false;
  std::vector<platform::RegValue> values;
};

namespace {

RegKeyData g_localMachine{true, {}};

// Keys handed out and not yet closed; a handle is used only while listed.
struct OpenKeys {
  std::mutex mutex;
  std::set<RegKeyData *> keys;
};

OpenKeys &Keys() {
  static platform::Immortal<OpenKeys> keys;
  return keys.get();
}

constexpr const char *kDefaultHivePath = "/etc/pycloudmgr/hklm.reg";
// The largest hive read; a larger one is as if there were none.
constexpr std::size_t kMaxHiveBytes = 4 << 20;
constexpr const wchar_t *kRootName = L"HKEY_LOCAL_MACHINE";

bool EqualNoCase(const std::wstring &a, const std::wstring &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(a[i])) !=
        std::towlower(static_cast<wint_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string TrimRight(const std::string &s) {
  std::size_t end = s.size();
  while (end > 0 &&
         (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r')) {
    --end;
  }
  return s.substr(0, end);
}

std::size_t SkipBlanks(const std::string &s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

bool StartsWithNoCase(const std::string &s, std::size_t at, const char *word) {
  const std::size_t n = std::strlen(word);
  if (s.size() - at < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[at + i])) !=
        std::tolower(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hive is a text file that people edit. Its names and texts are read in
// the replacing mode: a damaged byte or unit becomes U+FFFD and spoils only
// its own name or text, and none of them names a file or reaches the store.
std::wstring WideOf(const std::string &utf8) {
  return utf8::DecodeReplace(utf8);
}

// Re-encodes a UTF-16LE export (the form regedit writes) as UTF-8. The units
// are UTF-16 here, so a surrogate pair is one character; a lone surrogate
// becomes U+FFFD. A NUL unit is kept, to spoil its line as in a UTF-8 file.
std::string Utf16LeToUtf8(const std::string &bytes) {
  std::wstring wide;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned unit = static_cast<unsigned char>(bytes[i]) |
                          (static_cast<unsigned char>(bytes[i + 1]) << 8);
    wide += static_cast<wchar_t>(unit);
  }
  return utf8::EncodeReplace(wide);
}

std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(TrimRight(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// Reads a quoted text starting at s[i] == '"'; \\ and \" are escapes. On
// success i is past the closing quote.
bool ParseQuoted(const std::string &s, std::size_t &i, std::string &out) {
  if (i >= s.size() || s[i] != '"') return false;
  out.clear();
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    const char c = s[k];
    if (c == '"') {
      i = k + 1;
      return true;
    }
    if (c == '\\' && k + 1 < s.size() &&
        (s[k + 1] == '\\' || s[k + 1] == '"')) {
      out += s[++k];
    } else {
      out += c;
    }
  }
  return false;
}

bool OnlyBlanksFrom(const std::string &s, std::size_t i) {
  return SkipBlanks(s, i) == s.size();
}

// Parses the comma-separated bytes of a hex value. Lines ending in a
// backslash continue on the next line; line is advanced past the ones used.
bool ParseHexBytes(const std::vector<std::string> &lines, std::size_t &line,
                   std::size_t at, std::vector<BYTE> &data) {
  data.clear();
  std::string text = lines[line].substr(at);
  while (!text.empty() && text.back() == '\\') {
    text.pop_back();
    if (line + 1 >= lines.size()) return false;
    text += lines[++line];
  }
  std::size_t i = SkipBlanks(text, 0);
  if (i == text.size()) return true;  // no data
  for (;;) {
    if (i + 1 >= text.size()) return false;
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    data.push_back(static_cast<BYTE>(hi * 16 + lo));
    i = SkipBlanks(text, i + 2);
    if (i == text.size()) return true;
    if (text[i] != ',') return false;
    i = SkipBlanks(text, i + 1);
    // A trailing comma before the end is tolerated.
    if (i == text.size()) return true;
  }
}

enum class LineKind { kValue, kDelete, kMalformed };

// Parses one value line. line may advance over continuation lines.
LineKind ParseValueLine(const std::vector<std::string> &lines,
                        std::size_t &line, platform::RegValue &value) {
  const std::string &s = lines[line];
  std::size_t i = SkipBlanks(s, 0);
  std::string name;
  if (i < s.size() && s[i] == '@') {
    ++i;
  } else if (!ParseQuoted(s, i, name)) {
    return LineKind::kMalformed;
  }
  i = SkipBlanks(s, i);
  if (i >= s.size() || s[i] != '=') return LineKind::kMalformed;
  i = SkipBlanks(s, i + 1);
  value = platform::RegValue();
  value.name = WideOf(name);

  if (i < s.size() && s[i] == '-') {
    return OnlyBlanksFrom(s, i + 1) ? LineKind::kDelete : LineKind::kMalformed;
  }
  if (i < s.size() && s[i] == '"') {
    std::string text;
    if (!ParseQuoted(s, i, text) || !OnlyBlanksFrom(s, i)) {
      return LineKind::kMalformed;
    }
    const std::wstring wide = WideOf(text);
    value.type = REG_SZ;
    value.data.resize((wide.size() + 1) * sizeof(wchar_t));
    std::memcpy(value.data.data(), wide.c_str(), value.data.size());
    return LineKind::kValue;
  }
  if (StartsWithNoCase(s, i, "dword:")) {
    i += 6;
    std::size_t digits = 0;
    std::uint32_t number = 0;
    for (; i < s.size() && HexDigit(s[i]) >= 0; ++i, ++digits) {
      number = (number << 4) | static_cast<std::uint32_t>(HexDigit(s[i]));
    }
    if (digits == 0 || digits > 8 || !OnlyBlanksFrom(s, i)) {
      return LineKind::kMalformed;
    }
    value.type = REG_DWORD;
    value.data.resize(4);
    for (int b = 0; b < 4; ++b) {
      value.data[b] = static_cast<BYTE>(number >> (8 * b));
    }
    return LineKind::kValue;
  }
  if (StartsWithNoCase(s, i, "hex")) {
    i += 3;
    DWORD type = REG_BINARY;
    if (i < s.size() && s[i] == '(') {
      // hex(N): raw data of type N, N in hex (hex(b) is a 64-bit number).
      std::size_t digits = 0;
      type = 0;
      for (++i; i < s.size() && HexDigit(s[i]) >= 0; ++i, ++digits) {
        type = (type << 4) | static_cast<DWORD>(HexDigit(s[i]));
      }
      if (digits == 0 || digits > 8 || i >= s.size() || s[i] != ')') {
        return LineKind::kMalformed;
      }
      ++i;
    }
    if (i >= s.size() || s[i] != ':') return LineKind::kMalformed;
    std::size_t last = line;
    if (!ParseHexBytes(lines, last, i + 1, value.data)) {
      line = last;
      return LineKind::kMalformed;
    }
    line = last;
    value.type = type;
    return LineKind::kValue;
  }
  return LineKind::kMalformed;
}

void SetValue(std::vector<platform::RegValue> &values,
              platform::RegValue value) {
  for (platform::RegValue &v : values) {
    if (EqualNoCase(v.name, value.name)) {
      v = std::move(value);
      return;
    }
  }
  values.push_back(std::move(value));
}

void DeleteValue(std::vector<platform::RegValue> &values,
                 const std::wstring &name) {
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (EqualNoCase(it->name, name)) {
      values.erase(it);
      return;
    }
  }
}

// Whether key is name itself or a key below it.
bool IsSameOrBelow(const std::wstring &key, const std::wstring &name) {
  if (key.size() < name.size()) return false;
  if (!EqualNoCase(key.substr(0, name.size()), name)) return false;
  return key.size() == name.size() || key[name.size()] == L'\\';
}

// The hive: a regular file of at most kMaxHiveBytes, opened and read
// without blocking on whatever else the setting names (a FIFO, a device).
bool ReadFile(const std::string &path, std::string &text) {
  struct stat st;
  const int fd =
      platform::OpenRegularFile(AT_FDCWD, path.c_str(), O_RDONLY, 0, st);
  if (fd < 0) return false;
  const platform::ReadResult read =
      platform::ReadRegularFile(fd, kMaxHiveBytes, text, st);
  ::close(fd);
  return read == platform::ReadResult::kRead;
}

std::wstring TrimBackslashes(const wchar_t *text) {
  std::wstring s = text != nullptr ? text : L"";
  const std::size_t first = s.find_first_not_of(L'\\');
  if (first == std::wstring::npos) return std::wstring();
  const std::size_t last = s.find_last_not_of(L'\\');
  return s.substr(first, last - first + 1);
}

}  // namespace

const HKEY HKEY_LOCAL_MACHINE = &g_localMachine;

namespace platform {

bool ParseRegistrySection(const std::string &input, const std::wstring &keyName,
                          std::vector<RegValue> &values) {
  values.clear();
  std::string text;
  if (input.size() >= 2 && static_cast<unsigned char>(input[0]) == 0xFF &&
      static_cast<unsigned char>(input[1]) == 0xFE) {
    text = Utf16LeToUtf8(input.substr(2));
  } else if (input.size() >= 3 && input.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = input.substr(3);
  } else {
    text = input;
  }
  const std::vector<std::string> lines = SplitLines(text);
  if (lines.empty() || (lines[0] != "Windows Registry Editor Version 5.00" &&
                        lines[0] != "REGEDIT4")) {
    return false;
  }

  const std::wstring wanted = TrimBackslashes(keyName.c_str());
  bool found = false;
  bool inSection = false;
  for (std::size_t line = 1; line < lines.size(); ++line) {
    const std::string &s = lines[line];
    const std::size_t start = SkipBlanks(s, 0);
    if (start == s.size() || s[start] == ';') continue;
    if (s.find('\0') != std::string::npos) {
      // No name or text holds a NUL (the calls that look them up stop at
      // one), so such a line is malformed; as a header it opens no section.
      if (s[start] == '[') inSection = false;
      continue;
    }
    if (s[start] == '[') {
      if (s.back() != ']' || s.size() - start < 2) {
        inSection = false;  // a broken header opens no section
        continue;
      }
      std::string name = s.substr(start + 1, s.size() - start - 2);
      const bool remove = !name.empty() && name[0] == '-';
      if (remove) name.erase(0, 1);
      const std::wstring key = TrimBackslashes(WideOf(name).c_str());
      if (remove) {
        // Deleting a key deletes everything below it too.
        if (IsSameOrBelow(wanted, key)) {
          found = false;
          values.clear();
        }
        inSection = false;
        continue;
      }
      inSection = EqualNoCase(key, wanted);
      if (inSection) found = true;
      continue;
    }
    RegValue value;
    const LineKind kind = ParseValueLine(lines, line, value);
    if (!inSection) continue;
    if (kind == LineKind::kValue) {
      SetValue(values, std::move(value));
    } else if (kind == LineKind::kDelete) {
      DeleteValue(values, value.name);
    }
  }
  if (!found) values.clear();
  return found;
}

std::string RegistryFilePath() {
  const char *path = std::getenv("PYCLOUDMGR_HKLM");
  return (path != nullptr && *path != '\0') ? std::string(path)
                                            : std::string(kDefaultHivePath);
}

}  // namespace platform

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, DWORD, HKEY *phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (hKey != HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;

  std::wstring keyName = kRootName;
  const std::wstring sub = TrimBackslashes(lpSubKey);
  if (!sub.empty()) keyName += L"\\" + sub;

  std::string text;
  if (!ReadFile(platform::RegistryFilePath(), text)) {
    return ERROR_FILE_NOT_FOUND;
  }
  auto key = std::make_unique<RegKeyData>();
  if (!platform::ParseRegistrySection(text, keyName, key->values)) {
    return ERROR_FILE_NOT_FOUND;
  }
  OpenKeys &open = Keys();
  std::lock_guard<std::mutex> lock(open.mutex);
  open.keys.insert(key.get());
  *phkResult = key.release();
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD *lpReserved,
                      DWORD *lpType, BYTE *lpData, DWORD *lpcbData) {
  if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (hKey == HKEY_LOCAL_MACHINE) return ERROR_FILE_NOT_FOUND;
  const std::wstring name = lpValueName != nullptr ? lpValueName : L"";

  OpenKeys &open = Keys();
  std::lock_guard<std::mutex> lock(open.mutex);
  if (hKey == nullptr || open.keys.count(hKey) == 0) {
    return ERROR_INVALID_HANDLE;
  }
  for (const platform::RegValue &v : hKey->values) {
    if (!EqualNoCase(v.name, name)) continue;
    const DWORD size = static_cast<DWORD>(v.data.size());
    if (lpType != nullptr) *lpType = v.type;
    if (lpData != nullptr && *lpcbData < size) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    if (lpData != nullptr && size > 0) {
      std::memcpy(lpData, v.data.data(), size);
    }
    if (lpcbData != nullptr) *lpcbData = size;
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

LONG RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  std::unique_ptr<RegKeyData> key;
  {
    OpenKeys &open = Keys();
    std::lock_guard<std::mutex> lock(open.mutex);
    const auto it = open.keys.find(hKey);
    if (hKey == nullptr || it == open.keys.end()) return ERROR_INVALID_HANDLE;
    open.keys.erase(it);
    key.reset(hKey);
  }
  return ERROR_SUCCESS;
}
