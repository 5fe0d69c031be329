// What each system provides to the WinDivert binding (sys/win, sys/posix).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/divert.h"

namespace orvik::sys::divplat {

// Loads the library from `dir`, by full path; the error carries the system's text. With a
// check, the file is read through a handle held open across the load, which denies writers and
// deletion, and a file the check refuses is not loaded (kErrNotCarried).
Result<void*> openLibrary(const std::string& dir, const LibraryCheck* check = nullptr);
inline constexpr std::string_view kErrNotCarried = "the file differs from the one the client carries";
void* libraryProc(void* lib, const char* name);
// The error code that the last failed call of the library left on this thread.
uint32_t lastError();

}  // namespace orvik::sys::divplat
