// Pieces of the Windows shell binding that tests reach directly.
#pragma once

#include <windows.h>

#include <cstdint>

#include "base/error.h"

namespace orvik::sys::win {

// Waits for `process` to end and returns its exit code; a null handle (ShellExecuteExW may
// succeed without one) or a failed wait is an error, never a success.
Result<uint32_t> waitExitCode(HANDLE process);

}  // namespace orvik::sys::win
