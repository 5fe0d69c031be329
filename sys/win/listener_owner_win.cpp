#include <windows.h>

#include "base/format.h"
#include "base/utf.h"
#include "sys/listener_owner.h"
#include "sys/owner_tables.h"
#include "sys/win/system_dll.h"
#include "sys/win/win_error.h"

namespace orvik::sys {

namespace {

using QueryFullProcessImageNameWFn = BOOL WINAPI(HANDLE, DWORD, LPWSTR, PDWORD);
win::SystemFunc<QueryFullProcessImageNameWFn> queryFullProcessImageNameW(L"kernel32.dll", "QueryFullProcessImageNameW");

}  // namespace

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
