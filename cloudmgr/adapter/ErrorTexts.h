// The library's texts for its result values (GetErrorText).
#pragma once

#include "platform/Win32Types.h"

namespace cloudmgr {

// The text for a result value, or null for a value the library never gives.
const wchar_t *ErrorText(HRESULT hr);

}  // namespace cloudmgr
