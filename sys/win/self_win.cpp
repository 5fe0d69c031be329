#include <windows.h>

#include "base/utf.h"
#include "sys/self.h"
#include "sys/win/system_dll.h"

namespace orvik::sys {

namespace {
using GetFinalPathNameByHandleWFn = DWORD WINAPI(HANDLE, LPWSTR, DWORD, DWORD);
win::SystemFunc<GetFinalPathNameByHandleWFn> getFinalPathNameByHandleW(L"kernel32.dll", "GetFinalPathNameByHandleW");
constexpr DWORD kFileNameNormalized = 0x0, kVolumeNameDos = 0x0;
using CommandLineToArgvWFn = LPWSTR* WINAPI(LPCWSTR, int*);
using SetDefaultDllDirectoriesFn = BOOL WINAPI(DWORD);
using SetDllDirectoryWFn = BOOL WINAPI(LPCWSTR);
win::SystemFunc<CommandLineToArgvWFn> commandLineToArgvW(L"shell32.dll", "CommandLineToArgvW");
win::SystemFunc<SetDefaultDllDirectoriesFn> setDefaultDllDirectories(L"kernel32.dll", "SetDefaultDllDirectories");
win::SystemFunc<SetDllDirectoryWFn> setDllDirectoryW(L"kernel32.dll", "SetDllDirectoryW");
constexpr DWORD kLoadLibrarySearchSystem32 = 0x00000800;
using SetProcessMitigationPolicyFn = BOOL WINAPI(int, void*, SIZE_T);
win::SystemFunc<SetProcessMitigationPolicyFn> setProcessMitigationPolicy(L"kernel32.dll", "SetProcessMitigationPolicy");
constexpr int kProcessRedirectionTrustPolicy = 16;  // PROCESS_MITIGATION_POLICY
constexpr DWORD kEnforceRedirectionTrust = 0x1;     // PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY's first bit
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

std::string selfFinalPath() {
  const std::string launched = selfPath();
  auto* final = getFinalPathNameByHandleW.get();
  if (launched.empty() || !final) return launched;
  HANDLE h = CreateFileW(toWide(launched).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return launched;
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = final(h, buf.data(), static_cast<DWORD>(buf.size()), kFileNameNormalized | kVolumeNameDos);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = final(h, buf.data(), static_cast<DWORD>(buf.size()), kFileNameNormalized | kVolumeNameDos);
  }
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return launched;
  buf.resize(n);
  // "\\?\C:\..." and "\\?\UNC\server\share\...", as the call gives them.
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) return fromWide(L"\\\\" + buf.substr(8));
  if (buf.rfind(L"\\\\?\\", 0) == 0) return fromWide(buf.substr(4));
  return fromWide(buf);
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

bool refuseUserRedirection() {
  auto* set = setProcessMitigationPolicy.get();
  DWORD flags = kEnforceRedirectionTrust;
  return set && set(kProcessRedirectionTrustPolicy, &flags, sizeof flags) != 0;
}

}  // namespace orvik::sys
