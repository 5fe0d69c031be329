#include <windows.h>

#include "base/utf.h"
#include "sys/self.h"
#include "sys/win/system_dll.h"

namespace orvik::sys {

namespace {
using CommandLineToArgvWFn = LPWSTR* WINAPI(LPCWSTR, int*);
win::SystemFunc<CommandLineToArgvWFn> commandLineToArgvW(L"shell32.dll", "CommandLineToArgvW");
}  // namespace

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

}  // namespace orvik::sys
