/*
 * Provides the event-tracing exports of advapi32.dll inside the process. A caller takes a module
 * reference, looks up the entry points by name, registers a provider GUID to get a handle, and
 * writes events with that handle. Registrations and the reference count share one table under one
 * mutex, which is released before text is formatted or written. The lookup by name alone checks
 * the reference count, so a pointer obtained earlier still works after the last release.
 */
#include "EventTrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Immortal.h"
#include "RegularFile.h"
#include "utf8/Utf8.h"

namespace {

constexpr ULONG kSuccess = 0;
constexpr ULONG kInvalidHandle = 6;
constexpr ULONG kWriteFault = 29;
constexpr ULONG kInvalidParameter = 87;
// A trace file this large takes no more lines.
constexpr off_t kMaxTraceFileBytes = off_t{256} << 20;

struct ProviderTable {
  std::mutex mutex;
  std::map<REGHANDLE, GUID> providers;
  // Starts at 1 and counts up, so 0 stays free to mean "not registered", as DbgLogShutdown takes
  // it, and a stale handle does not match a later provider.
  REGHANDLE next = 1;
  long moduleRefs = 0;
};

// The table must outlive static destructors: DbgLogShutdown runs from one and still unregisters
// its provider and frees the module.
ProviderTable &Table() {
  static platform::Immortal<ProviderTable> table;
  return table.get();
}

// The module handle is the address of this object.
char g_moduleTag;

std::string FormatGuid(const GUID &g) {
  // The text takes 38 characters (32 digits, 4 hyphens, 2 braces) and the terminator.
  char text[40];
  std::snprintf(
      text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
      static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
      static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2],
      g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Keeps an event on one line: trailing line breaks go, inner ones become
// blanks.
std::string OneLine(std::string text) {
  // The log's lines end in a newline, which goes here; "a\r\nb\n" becomes "a", two blanks, "b".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  for (char &c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

bool WriteAll(int fd, const std::string &data) {
  const char *p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// The callback and its context are ignored. Registering the same GUID twice gives two independent
// handles.
ULONG EtwEventRegister(const GUID *ProviderId, PENABLECALLBACK, void *,
                       REGHANDLE *RegHandle) {
  if (ProviderId == nullptr || RegHandle == nullptr) return kInvalidParameter;
  ProviderTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  const REGHANDLE handle = t.next++;
  t.providers[handle] = *ProviderId;
  *RegHandle = handle;
  return kSuccess;
}

ULONG EtwEventWriteString(REGHANDLE RegHandle, UCHAR Level, ULONGLONG Keyword,
                          PCWSTR String) {
  // Copied under the lock, so an unregistration during the slow output below cannot invalidate it.
  GUID guid;
  {
    ProviderTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.providers.find(RegHandle);
    if (it == t.providers.end()) return kInvalidHandle;
    guid = it->second;
  }
  // A trace line is for reading: U+FFFD stands for what is no character.
  const std::string text =
      OneLine(String != nullptr ? utf8::EncodeReplace(String) : std::string());
  // Level is promoted to int, so level 5 with keyword 0 prints as "5 0", not as a raw character.
  std::string line = FormatGuid(guid) + ' ' + std::to_string(Level) + ' ' +
                     std::to_string(Keyword) + ' ' + text;

  // Read anew for each event, so a changed setting applies from the next one.
  const char *path = std::getenv("PYCLOUDMGR_ETW_FILE");
  if (path == nullptr || *path == '\0') {
    syslog(LOG_DEBUG, "%s", line.c_str());
    return kSuccess;
  }
  line += '\n';
  // A regular file only, opened without blocking (a FIFO or a device named
  // by the setting would hold the caller), and not grown past the cap.
  struct stat st;
  FileDescriptor fd(platform::OpenRegularFile(
      AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT, 0644, st));
  // The order matters: st is looked at only once the open has succeeded.
  if (fd.get() < 0 || st.st_size >= kMaxTraceFileBytes ||
      !WriteAll(fd.get(), line)) {
    return kWriteFault;
  }
  return kSuccess;
}

ULONG EtwEventUnregister(REGHANDLE RegHandle) {
  ProviderTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.providers.erase(RegHandle) != 0 ? kSuccess : kInvalidHandle;
}

}  // namespace

namespace platform {

void *EventTraceModule() { return &g_moduleTag; }

void *EventTraceModuleLoad() {
  ProviderTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  ++t.moduleRefs;
  return &g_moduleTag;
}

bool EventTraceModuleFree() {
  ProviderTable &t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // An unmatched free must not take the count below zero, or a later load would leave the exports
  // hidden.
  if (t.moduleRefs == 0) return false;
  --t.moduleRefs;
  return true;
}

void *EventTraceProc(const char *name) {
  if (name == nullptr) return nullptr;
  {
    ProviderTable &t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (t.moduleRefs == 0) return nullptr;
  }
  if (std::strcmp(name, "EventRegister") == 0) {
    // The typed pointer makes the compiler check the signature before the cast to void * erases
    // it.
    PFN_EventRegister f = &EtwEventRegister;
    return reinterpret_cast<void *>(f);
  }
  if (std::strcmp(name, "EventWriteString") == 0) {
    PFN_EventWriteString f = &EtwEventWriteString;
    return reinterpret_cast<void *>(f);
  }
  if (std::strcmp(name, "EventUnregister") == 0) {
    PFN_EventUnregister f = &EtwEventUnregister;
    return reinterpret_cast<void *>(f);
  }
  return nullptr;
}

}  // namespace platform
