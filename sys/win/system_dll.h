// The platform layer's name for base's binding of Windows functions by name (the layout below
// the platform layer binds its known-folder call through the same helper).
#pragma once

#include "base/win/system_dll.h"

namespace orvik::sys::win {

using orvik::win::SystemFunc;
using orvik::win::systemProc;

}  // namespace orvik::sys::win
