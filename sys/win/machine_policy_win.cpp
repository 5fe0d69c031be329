// The machine policy on Windows: a value under HKLM's policy key, which only administrators
// (and SYSTEM) can write.
#include <windows.h>

#include "base/log.h"
#include "base/utf.h"
#include "sys/machine_policy.h"
#include "sys/win/system_dll.h"

namespace orvik::sys {

namespace {

using RegGetValueWFn = LONG WINAPI(HKEY, const wchar_t*, const wchar_t*, DWORD, DWORD*, void*, DWORD*);
win::SystemFunc<RegGetValueWFn> regGetValueW(L"advapi32.dll", "RegGetValueW");

constexpr DWORD kRrfRtRegSz = 0x00000002;
constexpr DWORD kRrfRtRegMultiSz = 0x00000020;
constexpr DWORD kRrfSubkeyWow6464Key = 0x00010000;
constexpr DWORD kMaxBytes = 64 << 10;

}  // namespace

std::vector<std::string> machinePanelOrigins() {
  RegGetValueWFn* get = regGetValueW.get();
  if (!get) return {};
  const DWORD flags = kRrfRtRegSz | kRrfRtRegMultiSz | kRrfSubkeyWow6464Key;
  DWORD size = 0;
  LONG rc = get(HKEY_LOCAL_MACHINE, kPolicyKey, kPolicyPanelsValue, flags, nullptr, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return {};
  if (rc != ERROR_SUCCESS || size > kMaxBytes) {
    log::logf("policy: panels ignored: RegGetValueW %d", static_cast<int64_t>(rc));
    return {};
  }
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  rc = get(HKEY_LOCAL_MACHINE, kPolicyKey, kPolicyPanelsValue, flags, nullptr, buf.data(), &size);
  if (rc != ERROR_SUCCESS) {
    log::logf("policy: panels ignored: RegGetValueW %d", static_cast<int64_t>(rc));
    return {};
  }
  buf.resize(size / sizeof(wchar_t));
  // The strings of a REG_MULTI_SZ are separated by zero characters, which split the text too.
  return policyOrigins(fromWide(buf));
}

}  // namespace orvik::sys
