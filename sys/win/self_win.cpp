#include <windows.h>

#include "base/utf.h"
#include "sys/self.h"
#include "sys/win/system_dll.h"

namespace orvik::sys {

namespace {
using CommandLineToArgvWFn = LPWSTR* WINAPI(LPCWSTR, int*);
using SetDefaultDllDirectoriesFn = BOOL WINAPI(DWORD);
using SetDllDirectoryWFn = BOOL WINAPI(LPCWSTR);
win::SystemFunc<CommandLineToArgvWFn> commandLineToArgvW(L"shell32.dll", "CommandLineToArgvW");
win::SystemFunc<SetDefaultDllDirectoriesFn> setDefaultDllDirectories(L"kernel32.dll", "SetDefaultDllDirectories");
win::SystemFunc<SetDllDirectoryWFn> setDllDirectoryW(L"kernel32.dll", "SetDllDirectoryW");
constexpr DWORD kLoadLibrarySearchSystem32 = 0x00000800;
}  // namespace

uint32_t selfPid() { return static_cast<uint32_t>(GetCurrentProcessId()); }

std::string selfPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return fromWide(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> selfArgs(int argc, char** argv) {
  std::vector<std::string> out;
  int n = 0;
  auto fn = commandLineToArgvW.get();
  LPWSTR* wide = fn ? fn(GetCommandLineW(), &n) : nullptr;
  if (!wide) {
    for (int i = 1; i < argc; i++) out.emplace_back(argv[i]);
    return out;
  }
  for (int i = 1; i < n; i++) out.push_back(fromWide(wide[i]));
  LocalFree(wide);
  return out;
}

bool restrictDllSearch() {
  if (auto* f = setDefaultDllDirectories.get(); f && f(kLoadLibrarySearchSystem32)) return true;
  // A system without the call: at least the current folder leaves the search.
  if (auto* g = setDllDirectoryW.get()) g(L"");
  return false;
}

}  // namespace orvik::sys
