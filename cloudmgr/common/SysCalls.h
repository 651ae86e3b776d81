// The library reaches files through the table of system calls in force
// (platform/SysCalls.h): Sys().openat(...) where ::openat(...) would be.
#pragma once

#include "platform/SysCalls.h"

namespace cloudmgr {

using platform::Sys;
using platform::SysCalls;

}  // namespace cloudmgr
