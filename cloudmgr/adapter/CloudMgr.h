// The ICloudMgr implementation over a backend, and its factory.
#pragma once

#include <memory>

#include "cloudlib/ICloudMgr.h"
#include "cloudmgr/backend/Backend.h"

namespace cloudmgr {

// A new, independent instance whose SetInitInfo opens its backend from
// `provider`, or null when none can be made.
ICloudMgr *NewCloudMgr(std::shared_ptr<BackendProvider> provider);
// Cancels the instance's transfers, lets each make its completion call and
// joins them, then frees its leftover list objects and the instance. E_POINTER
// for null or an unknown pointer.
HRESULT DeleteCloudMgr(ICloudMgr *instance);

}  // namespace cloudmgr
