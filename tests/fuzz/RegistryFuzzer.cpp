// Fuzzes the registry-file parser with the input as the hive file's text.
//
// Every input is parsed for the log's key and for the first section the text
// names, and the same text is then read through the key calls
// (RegOpenKeyExW, RegQueryValueExW, RegCloseKey) from an in-memory file, so
// that both ways must agree. A broken invariant aborts, which libFuzzer
// reports as a crash with the input that caused it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "utf8/Utf8.h"

namespace {

const wchar_t kKey[] = L"HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora";
const wchar_t kSubKey[] = L"SoftWare\\Orvenna\\Velmora";

int g_hiveFd = -1;

void Check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::wstring Lower(const std::wstring &s) {
  std::wstring out = s;
  for (wchar_t &c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

std::wstring Upper(const std::wstring &s) {
  std::wstring out = s;
  for (wchar_t &c : out) c = static_cast<wchar_t>(std::towupper(c));
  return out;
}

// The name inside the first "[...]" line of the text, if any.
std::string FirstSectionName(const std::string &text) {
  const std::size_t open = text.find('[');
  if (open == std::string::npos) return std::string();
  std::size_t close = text.find_first_of("]\n", open + 1);
  if (close == std::string::npos) close = text.size();
  return text.substr(open + 1, close - open - 1);
}

void CheckValues(const std::vector<platform::RegValue> &values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Types and sizes are free: hex(N): gives any type any data, as an
    // export can. Names are what the parser must keep unique.
    const platform::RegValue &v = values[i];
    for (std::size_t j = i + 1; j < values.size(); ++j) {
      Check(Lower(v.name) != Lower(values[j].name),
            "each value name appears once, regardless of case");
    }
  }
}

void WriteHive(const std::string &text) {
  Check(ftruncate(g_hiveFd, 0) == 0, "hive file truncates");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = pwrite(g_hiveFd, text.data() + done, text.size() - done,
                             static_cast<off_t>(done));
    Check(n > 0, "hive file is written");
    done += static_cast<std::size_t>(n);
  }
}

// Reads every parsed value back through an open key, under its own name and
// under the name in upper case, and checks the size negotiation.
void CheckKeyCalls(const std::vector<platform::RegValue> &values, bool found) {
  HKEY key = nullptr;
  const LONG opened =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSubKey, 0, KEY_READ, &key);
  Check((opened == ERROR_SUCCESS) == found,
        "the key opens iff its section exists");
  if (opened != ERROR_SUCCESS) {
    Check(key == nullptr, "a key that does not open gives no handle");
    return;
  }
  for (const platform::RegValue &v : values) {
    for (const std::wstring &name : {v.name, Upper(v.name)}) {
      DWORD type = 0xFFFF;
      DWORD size = 0;
      LONG rc =
          RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
      Check(rc == ERROR_SUCCESS, "a parsed value is found by name");
      Check(type == v.type, "the value's type is reported");
      Check(size == v.data.size(), "the value's size is reported");

      std::vector<BYTE> buffer(v.data.size() + 8, 0xAB);
      if (!v.data.empty()) {
        DWORD small = size - 1;
        rc = RegQueryValueExW(key, name.c_str(), nullptr, nullptr,
                              buffer.data(), &small);
        Check(rc == ERROR_MORE_DATA && small == size,
              "a short buffer gives ERROR_MORE_DATA and the size");
        Check(buffer[0] == 0xAB, "a short buffer is left untouched");
      }
      DWORD big = static_cast<DWORD>(buffer.size());
      rc = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, buffer.data(),
                            &big);
      Check(rc == ERROR_SUCCESS && big == size, "a large buffer gets the data");
      Check(v.data.empty() ||
                std::memcmp(buffer.data(), v.data.data(), v.data.size()) == 0,
            "the data read equals the data parsed");
      Check(buffer[v.data.size()] == 0xAB, "nothing is written past the data");
    }
  }
  DWORD size = 0;
  Check(RegQueryValueExW(key, L"\x01no such value", nullptr, nullptr, nullptr,
                         &size) == ERROR_FILE_NOT_FOUND,
        "an unknown value is not found");
  Check(RegCloseKey(key) == ERROR_SUCCESS, "an open key closes");
  Check(RegCloseKey(key) == ERROR_INVALID_HANDLE, "a closed key is refused");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The key calls read the file named by PYCLOUDMGR_HKLM; an anonymous
  // in-memory file keeps the runs off the disk and leaves nothing behind.
  g_hiveFd = memfd_create("pcm-fuzz-hklm", 0);
  Check(g_hiveFd >= 0, "memfd_create");
  const std::string path = "/proc/self/fd/" + std::to_string(g_hiveFd);
  setenv("PYCLOUDMGR_HKLM", path.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);

  std::vector<platform::RegValue> values;
  const bool found = platform::ParseRegistrySection(text, kKey, values);
  if (!found) Check(values.empty(), "no section gives no values");
  CheckValues(values);

  // Parsing is a pure function of the text and the key.
  std::vector<platform::RegValue> again;
  Check(platform::ParseRegistrySection(text, kKey, again) == found &&
            again.size() == values.size(),
        "parsing twice gives the same result");

  // The key name compares without regard to case and to outer backslashes.
  std::vector<platform::RegValue> other;
  Check(platform::ParseRegistrySection(text, L"\\" + Upper(kKey) + L"\\",
                                       other) == found &&
            other.size() == values.size(),
        "the key name compares without regard to case");

  // Whatever section the text names first is parsed too.
  const std::string first = FirstSectionName(text);
  if (!first.empty()) {
    platform::ParseRegistrySection(text, utf8::DecodeReplace(first), other);
    CheckValues(other);
  }

  WriteHive(text);
  CheckKeyCalls(values, found);
  return 0;
}
