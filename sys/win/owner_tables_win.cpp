#include "sys/owner_tables.h"

#include "sys/win/system_dll.h"

namespace orvik::sys {

namespace {

// iphlpapi's declarations: (PVOID table, PDWORD size, BOOL order, ULONG af, class enum, ULONG reserved).
using TableFn = DWORD WINAPI(void* table, DWORD* size, BOOL order, ULONG af, int tableClass, ULONG reserved);

win::SystemFunc<TableFn> getTcp(L"iphlpapi.dll", "GetExtendedTcpTable");
win::SystemFunc<TableFn> getUdp(L"iphlpapi.dll", "GetExtendedUdpTable");

uint32_t call(TableFn* fn, void* buf, uint32_t* size, bool sorted, uint32_t af, uint32_t tableClass) {
  if (!fn) return kErrorProcNotFound;
  DWORD n = *size;
  DWORD rc = fn(buf, &n, sorted ? TRUE : FALSE, af, int(tableClass), 0);
  *size = n;
  return rc;
}

}  // namespace

uint32_t extendedTcpTable(void* buf, uint32_t* size, bool sorted, uint32_t af, uint32_t tableClass) {
  return call(getTcp.get(), buf, size, sorted, af, tableClass);
}

uint32_t extendedUdpTable(void* buf, uint32_t* size, bool sorted, uint32_t af, uint32_t tableClass) {
  return call(getUdp.get(), buf, size, sorted, af, tableClass);
}

// Toolhelp names processes only in a snapshot of them all.
bool processName(uint32_t, std::string&) { return false; }

// iphlpapi has no lookup of one port: the whole table.
uint32_t portOwnerTable(bool tcp, uint16_t, void* buf, uint32_t* size, uint32_t af, bool* whole, const socketFlow*) {
  *whole = true;
  return tcp ? extendedTcpTable(buf, size, false, af, kTcpTableOwnerPidAll)
             : extendedUdpTable(buf, size, false, af, kUdpTableOwnerPid);
}

}  // namespace orvik::sys
