#include <windows.h>

#include "base/utf.h"
#include "sys/firmware.h"
#include "sys/win/system_dll.h"

namespace orvik::sys {

namespace {

// kernel32 and advapi32, bound by name.
using GetSystemFirmwareTableFn = UINT WINAPI(DWORD provider, DWORD id, PVOID buffer, DWORD size);
using RegGetValueWFn = LONG WINAPI(HKEY key, LPCWSTR subKey, LPCWSTR value, DWORD flags, LPDWORD type, PVOID data,
                                   LPDWORD dataBytes);

win::SystemFunc<GetSystemFirmwareTableFn> firmwareTable(L"kernel32.dll", "GetSystemFirmwareTable");
win::SystemFunc<RegGetValueWFn> regGetValue(L"advapi32.dll", "RegGetValueW");

constexpr DWORD kRrfRtRegSz = 0x00000002;
constexpr DWORD kRrfSubkeyWow6464Key = 0x00010000;

}  // namespace

uint32_t getSystemFirmwareTable(uint32_t provider, uint32_t tableID, void* buffer, uint32_t size) {
  auto* fn = firmwareTable.get();
  return fn ? fn(provider, tableID, buffer, size) : 0;
}

std::string machineGuid() {
  auto* fn = regGetValue.get();
  if (!fn) return "";
  wchar_t buf[128] = {};
  DWORD bytes = sizeof buf;
  LONG rc = fn(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
               kRrfRtRegSz | kRrfSubkeyWow6464Key, nullptr, buf, &bytes);
  if (rc != 0) return "";
  size_t n = 0;
  while (n < 128 && buf[n] != 0) n++;
  return fromWide(std::wstring_view(buf, n));
}

}  // namespace orvik::sys
