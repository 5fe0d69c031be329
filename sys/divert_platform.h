// What each system provides to the WinDivert binding (sys/win, sys/posix).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace orvik::sys::divplat {

// Loads the library from `dir`, by full path; the error carries the system's text.
Result<void*> openLibrary(const std::string& dir);
void* libraryProc(void* lib, const char* name);
// The error code that the last failed call of the library left on this thread.
uint32_t lastError();

}  // namespace orvik::sys::divplat
