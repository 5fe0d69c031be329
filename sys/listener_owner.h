// Who listens on a local TCP port: the owning processes from the owner tables (the Windows row
// layout on both systems, sys/owner_tables.h) and the full path of a process's program file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvik::sys {

// The processes with a listening IPv4 TCP socket on `port` that a connection to 127.0.0.1 could
// reach (bound to 127.0.0.1 or to the any address), each once; an error when the table cannot
// be read. Windows: the owner the TCP table names (the process that made the socket). Linux:
// every process that holds the socket (from /proc/net/tcp and /proc/<pid>/fd), since a socket
// handed to a child is as much the child's, and a squatter could hand its socket to our program.
Result<std::vector<uint32_t>> tcpListeners(uint16_t port);

// The full path of the program file a process runs (QueryFullProcessImageNameW; Linux: the
// /proc/<pid>/exe link).
Result<std::string> processImagePath(uint32_t pid);

// The listeners' rows of a table in the owner-table layout (the parse of tcpListeners).
std::vector<uint32_t> listenersIn(const std::vector<uint8_t>& table, uint16_t port);

}  // namespace orvik::sys
