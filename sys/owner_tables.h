// The system's TCP and UDP tables with the owning process of each socket, in the byte layout of
// Windows' GetExtendedTcpTable / GetExtendedUdpTable, so that one parser reads them everywhere.
//
// The buffer starts with the row count (uint32, little-endian) and the rows follow from byte 4:
//   TCP IPv4  MIB_TCPROW_OWNER_PID    24 bytes: state, local addr, local port, remote addr, remote port, pid
//   UDP IPv4  MIB_UDPROW_OWNER_PID    12 bytes: local addr, local port, pid
//   TCP IPv6  MIB_TCP6ROW_OWNER_PID   56 bytes: local addr[16], scope, local port, remote addr[16],
//                                               scope, remote port, state, pid
//   UDP IPv6  MIB_UDP6ROW_OWNER_PID   28 bytes: local addr[16], scope, local port, pid
// A port field carries the port in network order in its two low-addressed bytes.
#pragma once

#include <cstdint>
#include <string>

namespace orvik::sys {

inline constexpr uint32_t kAfInet = 2;
inline constexpr uint32_t kAfInet6 = 23;
inline constexpr uint32_t kTcpTableOwnerPidAll = 5;  // rows in every state, listening ones included
inline constexpr uint32_t kUdpTableOwnerPid = 1;

inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorProcNotFound = 127;

// Fill `buf` (`*size` bytes) with the table of address family `af`; 0 on success. When the
// buffer is too small: 122 with the needed size stored in `*size`.
uint32_t extendedTcpTable(void* buf, uint32_t* size, bool sorted, uint32_t af, uint32_t tableClass);
uint32_t extendedUdpTable(void* buf, uint32_t* size, bool sorted, uint32_t af, uint32_t tableClass);

// A packet that a socket sent, by its addresses: local = the packet's source address,
// remote = its destination (IPv4 in the first 4 bytes), remotePort in host order.
struct socketFlow {
  uint8_t local[16];
  uint8_t remote[16];
  uint16_t remotePort;
};

// The rows of one local port in the same layout (TCP rows in every state). Where the system
// can look one port up (Linux: sock_diag) `*whole` is false and only that port's rows are
// there; otherwise (Windows) the result is the whole table and `*whole` is true. With `flow`,
// where the system can look up the one socket that sent it (Linux), the rows may be that
// socket's alone.
uint32_t portOwnerTable(bool tcp, uint16_t port, void* buf, uint32_t* size, uint32_t af, bool* whole,
                        const socketFlow* flow = nullptr);

// The executable file name of one process, as the process list names it, where the system can
// name one process at a time (Linux); false when it cannot (Windows: the caller takes a
// snapshot) or the process is gone.
bool processName(uint32_t pid, std::string& name);

}  // namespace orvik::sys
