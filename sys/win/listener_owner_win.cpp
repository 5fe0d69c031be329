#include <windows.h>

#include "base/format.h"
#include "base/utf.h"
#include "sys/listener_owner.h"
#include "sys/owner_tables.h"
#include "sys/win/listener_owner_win.h"
#include "sys/win/system_dll.h"
#include "sys/win/win_error.h"

namespace orvik::sys {

namespace {

using QueryFullProcessImageNameWFn = BOOL WINAPI(HANDLE, DWORD, LPWSTR, PDWORD);
win::SystemFunc<QueryFullProcessImageNameWFn> queryFullProcessImageNameW(L"kernel32.dll", "QueryFullProcessImageNameW");

// The image of a process that cannot be opened (another account's, such as the administrator's
// elevated instance seen from a standard user's start): the system's process list names it
// without a handle (SystemProcessIdInformation), as an NT path.
struct unicodeString {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
struct processIdInformation {
  HANDLE ProcessId;
  unicodeString ImageName;
};
constexpr ULONG kSystemProcessIdInformation = 88;
constexpr uint32_t kStatusInvalidInfoClass = 0xC0000003;
using NtQuerySystemInformationFn = LONG WINAPI(ULONG, PVOID, ULONG, PULONG);
win::SystemFunc<NtQuerySystemInformationFn> ntQuerySystemInformation(L"ntdll.dll", "NtQuerySystemInformation");

// "\Device\HarddiskVolume3\Program Files\..." as "C:\Program Files\...", by the drive whose
// device it is; empty when no drive letter names it.
std::wstring dosPath(const std::wstring& nt) {
  for (wchar_t d = L'A'; d <= L'Z'; d++) {
    const wchar_t drive[3] = {d, L':', 0};
    wchar_t target[1024];
    if (!QueryDosDeviceW(drive, target, 1024)) continue;
    const std::wstring dev = target;
    if (nt.size() > dev.size() && nt[dev.size()] == L'\\' &&
        CompareStringOrdinal(nt.c_str(), static_cast<int>(dev.size()), dev.c_str(), static_cast<int>(dev.size()), TRUE) == CSTR_EQUAL) {
      return std::wstring(drive) + nt.substr(dev.size());
    }
  }
  return {};
}

}  // namespace

namespace win {

const Error ErrNoImageList("the system's process list names no images here");

Result<std::string> imageWithoutHandle(uint32_t pid) {
  NtQuerySystemInformationFn* query = ntQuerySystemInformation.get();
  if (!query) return fail("NtQuerySystemInformation: not available");
  std::wstring buf(32767, L'\0');
  processIdInformation info{};
  info.ProcessId = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(pid));
  info.ImageName.Buffer = buf.data();
  info.ImageName.MaximumLength = static_cast<USHORT>((buf.size() - 1) * sizeof(wchar_t));
  LONG status = query(kSystemProcessIdInformation, &info, sizeof info, nullptr);
  if (static_cast<uint32_t>(status) == kStatusInvalidInfoClass) return fail(ErrNoImageList);
  if (status < 0) return fail(format("process %d: its image is not known (status %d)", static_cast<int64_t>(pid),
                                     static_cast<int64_t>(static_cast<uint32_t>(status))));
  std::wstring dos = dosPath(std::wstring(buf.data(), info.ImageName.Length / sizeof(wchar_t)));
  if (dos.empty()) return fail(format("process %d: its image is on no drive", static_cast<int64_t>(pid)));
  return fromWide(dos);
}

}  // namespace win

// The table names the process that made each socket, not one that was handed it later.
Result<std::vector<uint32_t>> tcpListeners(uint16_t port) {
  std::vector<uint8_t> buf(64 << 10);
  for (int attempt = 0; attempt < 4; attempt++) {
    uint32_t size = static_cast<uint32_t>(buf.size());
    uint32_t rc = extendedTcpTable(buf.data(), &size, false, kAfInet, kTcpTableOwnerPidAll);
    if (rc == 0) {
      buf.resize(size);
      return listenersIn(buf, port);
    }
    if (rc != kErrorInsufficientBuffer) return fail(format("TCP table: error %d", static_cast<int64_t>(rc)));
    buf.resize(size + (4 << 10));
  }
  return fail("TCP table: keeps growing");
}

Result<std::string> processImagePath(uint32_t pid) {
  QueryFullProcessImageNameWFn* query = queryFullProcessImageNameW.get();
  if (!query) return fail("QueryFullProcessImageNameW: not available");
  // The limited right is enough, and granted for other users' processes too.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h && GetLastError() == ERROR_ACCESS_DENIED) return win::imageWithoutHandle(pid);
  if (!h) return fail(format("process %d: %s", static_cast<int64_t>(pid), win::errorText(GetLastError())));
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  BOOL ok = query(h, 0, buf.data(), &n);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(format("process %d: %s", static_cast<int64_t>(pid), win::errorText(err)));
  buf.resize(n);
  return fromWide(buf);
}

}  // namespace orvik::sys
