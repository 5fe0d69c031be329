// WinDivert.dll, loaded by full path from the folder the client extracted it to.
#include <windows.h>

#include "base/utf.h"
#include "sys/divert_platform.h"
#include "sys/win/win_error.h"

namespace orvik::sys::divplat {

Result<void*> openLibrary(const std::string& dir) {
  std::wstring path = toWide(dir + "\\WinDivert.dll");
  // The altered search path lets WinDivert.dll find what lies beside it, not beside us.
  HMODULE lib = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!lib) return fail(win::errorText(GetLastError()));
  return reinterpret_cast<void*>(lib);
}

void* libraryProc(void* lib, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

uint32_t lastError() { return GetLastError(); }

}  // namespace orvik::sys::divplat
