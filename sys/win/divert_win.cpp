// WinDivert.dll, loaded by full path from the folder the client extracted it to.
#include <windows.h>

#include <vector>

#include "base/utf.h"
#include "sys/divert_platform.h"
#include "sys/win/win_error.h"

namespace orvik::sys::divplat {

Result<void*> openLibrary(const std::string& dir, const LibraryCheck* check) {
  std::wstring path = toWide(dir + "\\WinDivert.dll");
  HANDLE held = INVALID_HANDLE_VALUE;
  if (check) {
    // Readers only besides us, until the library is loaded: nobody can change or replace the
    // file between the check and the load.
    held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return fail(win::errorText(GetLastError()));
    std::vector<uint8_t> bytes;
    uint8_t buf[16384];
    DWORD n = 0;
    bool ok = true;
    while ((ok = ReadFile(held, buf, sizeof buf, &n, nullptr)) && n > 0) bytes.insert(bytes.end(), buf, buf + n);
    if (!ok || !(*check)(bytes)) {
      DWORD err = GetLastError();
      CloseHandle(held);
      return fail(ok ? std::string(kErrNotCarried) : win::errorText(err));
    }
  }
  // WinDivert.dll's own imports from its folder (the protected one) or the system folder only.
  HMODULE lib = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  DWORD err = GetLastError();
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  if (!lib) return fail(win::errorText(err));
  return reinterpret_cast<void*>(lib);
}

void* libraryProc(void* lib, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

uint32_t lastError() { return GetLastError(); }

}  // namespace orvik::sys::divplat
