// The event-tracing provider that LoadLibraryA("advapi32.dll") yields.
//
// Each event becomes one line "{GUID} level keyword text" appended to the file
// named by PYCLOUDMGR_ETW_FILE when that is set, and otherwise is sent to the
// system log at debug priority.
#pragma once

#include "Win32Types.h"

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

using UCHAR = std::uint8_t;
using ULONG = std::uint32_t;
using PCWSTR = const wchar_t *;

using PENABLECALLBACK = void *;

// Signatures of the three entry points, as found with GetProcAddress.
using PFN_EventRegister = ULONG (*)(const GUID *ProviderId,
                                    PENABLECALLBACK EnableCallback,
                                    void *CallbackContext,
                                    REGHANDLE *RegHandle);
using PFN_EventWriteString = ULONG (*)(REGHANDLE RegHandle, UCHAR Level,
                                       ULONGLONG Keyword, PCWSTR String);
using PFN_EventUnregister = ULONG (*)(REGHANDLE RegHandle);

namespace platform {

// The built-in provider module's handle and its exports, used by Module.cpp.
void *EventTraceModule();
void *EventTraceProc(const char *name);

// Load references on the provider module: Load takes one and returns the
// handle; Free drops one and is false when none was held. While no reference
// is held EventTraceProc finds nothing.
void *EventTraceModuleLoad();
bool EventTraceModuleFree();

}  // namespace platform
