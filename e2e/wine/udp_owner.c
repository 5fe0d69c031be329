/* Prints the owning process id that Windows' UDP table gives for a local port (argument), or
   "none": what the client's owner lookup builds on, asked directly. */
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  unsigned port = (unsigned)atoi(argv[1]);
  DWORD size = 0;
  GetExtendedUdpTable(NULL, &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
  size += 4096;
  MIB_UDPTABLE_OWNER_PID* t = malloc(size);
  if (!t || GetExtendedUdpTable(t, &size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0) != NO_ERROR) return 1;
  for (DWORD i = 0; i < t->dwNumEntries; i++) {
    if (ntohs((u_short)t->table[i].dwLocalPort) == port) {
      printf("pid %lu\n", t->table[i].dwOwningPid);
      return 0;
    }
  }
  printf("none\n");
  return 0;
}
