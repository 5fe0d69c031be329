#include "base/win/system_dll.h"

#include <string>

namespace orvik::win {

FARPROC systemProc(const wchar_t* dll, const char* name) {
  // Only the system folder: a DLL of the same name beside the program must never be picked up.
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::wstring path(dir, n);
  path += L'\\';
  path += dll;
  HMODULE lib = GetModuleHandleW(path.c_str());
  if (!lib) lib = LoadLibraryW(path.c_str());
  if (!lib) return nullptr;
  return GetProcAddress(lib, name);
}

}  // namespace orvik::win
