#include "diagnostics/DbgLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>

#include "platform/DebugOutput.h"
#include "platform/EventTrace.h"
#include "platform/Module.h"
#include "platform/Registry.h"
#include "platform/WideFormat.h"

namespace diagnostics {
std::atomic<bool> g_bDumpMsg{false};
}  // namespace diagnostics

namespace {

constexpr std::size_t kPrefixChars = 64;
constexpr std::size_t kMessageChars = 1024;
constexpr const char kLogName[] = "PyCloudMgrWrapper";
constexpr UCHAR kEtwLevelVerbose = 5;
constexpr ULONGLONG kEtwKeyword = 0;

// {9AD3F8FA-B0D3-45A2-8E95-5D1899E0AD05}
constexpr GUID kProviderGuid = {
    0x9AD3F8FA,
    0xB0D3,
    0x45A2,
    {0x8E, 0x95, 0x5D, 0x18, 0x99, 0xE0, 0xAD, 0x05}};

std::atomic<bool> g_bDumpInETW{false};

// The prefixes are written by DbgLogInit and read by every writer; a writer
// that overlaps a rebuild copies them under this lock, so it sees either the
// old or the new text, never a mix.
std::mutex g_prefixLock;
char g_szLogPrefix[kPrefixChars] = {};
wchar_t g_wszLogPrefix[kPrefixChars] = {};

// Event tracing state, guarded by g_etwLock; writers take a copy of the
// handle and the entry point under it.
std::mutex g_etwLock;
HMODULE g_hAdvapi32 = nullptr;
PFN_EventWriteString g_pfnEventWriteString = nullptr;
PFN_EventRegister g_pfnEventRegister = nullptr;
PFN_EventUnregister g_pfnEventUnregister = nullptr;
REGHANDLE g_hEtwProvider = 0;

// Reads a 32-bit registry number into a zeroed buffer; a missing value or
// one whose data is longer than four bytes leaves it at zero.
DWORD ReadSwitch(HKEY hKey, const wchar_t *name) {
  DWORD value = 0;
  DWORD cbData = sizeof(value);
  DWORD type = REG_NONE;
  if (RegQueryValueExW(hKey, name, nullptr, &type,
                       reinterpret_cast<BYTE *>(&value),
                       &cbData) != ERROR_SUCCESS) {
    value = 0;
  }
  return value;
}

void WriteEvent(const wchar_t *line) {
  PFN_EventWriteString write = nullptr;
  REGHANDLE handle = 0;
  {
    std::lock_guard<std::mutex> lock(g_etwLock);
    write = g_pfnEventWriteString;
    handle = g_hEtwProvider;
  }
  if (write != nullptr) write(handle, kEtwLevelVerbose, kEtwKeyword, line);
}

// The key path of the switches, built when the module is loaded. Its owner
// ends event tracing when the module is unloaded.
struct LogModuleState {
  std::wstring strLogRegKey{L"SoftWare\\Orvenna\\Velmora"};
  ~LogModuleState() { DbgLogShutdown(); }
};
LogModuleState &ModuleState();

}  // namespace

void DbgLogInit() {
  HKEY hKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ModuleState().strLogRegKey.c_str(), 0,
                    KEY_QUERY_VALUE, &hKey) == ERROR_SUCCESS) {
    const DWORD dumpMsg = ReadSwitch(hKey, L"DumpMsg");
    const DWORD dumpInEtw = ReadSwitch(hKey, L"DumpInETW");
    RegCloseKey(hKey);
    diagnostics::g_bDumpMsg.store(dumpMsg != 0);
    g_bDumpInETW.store(dumpInEtw != 0);
  }
  if (!diagnostics::g_bDumpMsg.load() && !g_bDumpInETW.load()) return;

  if (std::strlen(kLogName) < kPrefixChars) {
    std::lock_guard<std::mutex> lock(g_prefixLock);
    std::snprintf(g_szLogPrefix, kPrefixChars, "[%s] ", kLogName);
    std::swprintf(g_wszLogPrefix, kPrefixChars, L"[%s] ", kLogName);
  }
  if (g_bDumpInETW.load()) {
    DbgLogLoadEtw();
    std::lock_guard<std::mutex> lock(g_etwLock);
    g_bDumpInETW.store(g_hAdvapi32 != nullptr);
  }
}

bool DbgLogLoadEtw() {
  std::lock_guard<std::mutex> lock(g_etwLock);
  if (g_hAdvapi32 == nullptr) {
    g_hAdvapi32 = LoadLibraryA("advapi32.dll");
    if (g_hAdvapi32 != nullptr) {
      g_pfnEventWriteString = reinterpret_cast<PFN_EventWriteString>(
          GetProcAddress(g_hAdvapi32, "EventWriteString"));
      g_pfnEventRegister = reinterpret_cast<PFN_EventRegister>(
          GetProcAddress(g_hAdvapi32, "EventRegister"));
      g_pfnEventUnregister = reinterpret_cast<PFN_EventUnregister>(
          GetProcAddress(g_hAdvapi32, "EventUnregister"));
    }
  }
  if (g_pfnEventRegister == nullptr) return false;
  REGHANDLE handle = 0;
  g_pfnEventRegister(&kProviderGuid, nullptr, nullptr, &handle);
  g_hEtwProvider = handle;
  return true;
}

void DbgLogShutdown() {
  std::lock_guard<std::mutex> lock(g_etwLock);
  if (g_hEtwProvider != 0) {
    if (g_pfnEventUnregister != nullptr) g_pfnEventUnregister(g_hEtwProvider);
    g_hEtwProvider = 0;
  }
  if (g_hAdvapi32 != nullptr) {
    FreeLibrary(g_hAdvapi32);
    g_hAdvapi32 = nullptr;
    g_pfnEventWriteString = nullptr;
    g_pfnEventRegister = nullptr;
    g_pfnEventUnregister = nullptr;
  }
}

void DbgLogAImpl(const char *format, ...) {
  if (!diagnostics::g_bDumpMsg.load(std::memory_order_relaxed)) return;
  char message[kMessageChars] = {};
  va_list args;
  va_start(args, format);
  FormatNarrowV(message, kMessageChars, format, args);
  va_end(args);

  char line[kPrefixChars + kMessageChars + 1];
  {
    std::lock_guard<std::mutex> lock(g_prefixLock);
    std::snprintf(line, sizeof(line), "%s%s\n", g_szLogPrefix, message);
  }
  if (g_bDumpInETW.load()) {
    wchar_t wide[kMessageChars] = {};
    MultiByteToWide(wide, line, kMessageChars);
    WriteEvent(wide);
  } else {
    OutputDebugStringA(line);
  }
}

void DbgLogWImpl(const wchar_t *format, ...) {
  if (!diagnostics::g_bDumpMsg.load(std::memory_order_relaxed)) return;
  wchar_t message[kMessageChars];
  va_list args;
  va_start(args, format);
  FormatWideV(message, kMessageChars, format, args);
  va_end(args);

  wchar_t line[kPrefixChars + kMessageChars + 1];
  {
    std::lock_guard<std::mutex> lock(g_prefixLock);
    std::swprintf(line, sizeof(line) / sizeof(line[0]), L"%ls%ls\n",
                  g_wszLogPrefix, message);
  }
  if (g_bDumpInETW.load()) {
    WriteEvent(line);
  } else {
    OutputDebugStringW(line);
  }
}

namespace {
LogModuleState g_logModuleState;
LogModuleState &ModuleState() { return g_logModuleState; }
}  // namespace
