// The trace log: printf-style narrow and wide lines, switched by the registry
// values "DumpMsg" and "DumpInETW" under the local-machine key
// "SoftWare\Orvenna\Velmora". Lines go to the debugger output, or to event
// tracing when "DumpInETW" is on. Process-wide and safe for concurrent
// callers; with the log off a call tests one flag and returns.
#pragma once

#include <atomic>

#include "platform/Win32Types.h"

namespace diagnostics {
// The master switch, read by the inline fast path of the log calls.
extern std::atomic<bool> g_bDumpMsg;
}  // namespace diagnostics

// Re-reads the switches (once per wrapper construction).
void DbgLogInit();

// Loads the event-tracing entry points and registers the provider; true when
// the registration function was found and called.
bool DbgLogLoadEtw();

// Ends the event-tracing registration and unloads its module (module unload).
void DbgLogShutdown();

void DbgLogAImpl(const char *format, ...) __attribute__((format(printf, 1, 2)));
void DbgLogWImpl(const wchar_t *format, ...);

// In wide formats %s takes a wide string and %S a narrow one.
#define DbgLogA(...)                                               \
  do {                                                             \
    if (::diagnostics::g_bDumpMsg.load(std::memory_order_relaxed)) \
      DbgLogAImpl(__VA_ARGS__);                                    \
  } while (0)
#define DbgLogW(...)                                               \
  do {                                                             \
    if (::diagnostics::g_bDumpMsg.load(std::memory_order_relaxed)) \
      DbgLogWImpl(__VA_ARGS__);                                    \
  } while (0)
