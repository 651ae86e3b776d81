// The ICloudMgr implementation over a local cloud store, and its factory.
#pragma once

#include "cloudlib/ICloudMgr.h"

namespace cloudmgr {

// A new, independent instance, or null when none can be made.
ICloudMgr *NewCloudMgr();
// Cancels the instance's transfers, lets each make its completion call and
// joins them, then frees its leftover list objects and the instance. E_POINTER
// for null or an unknown pointer.
HRESULT DeleteCloudMgr(ICloudMgr *instance);

}  // namespace cloudmgr
