#include "sys/listener_owner.h"

#include <algorithm>


namespace orvik::sys {

namespace {

constexpr uint32_t kMibTcpStateListen = 2;
constexpr size_t kTcpRow = 24;  // MIB_TCPROW_OWNER_PID

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

std::vector<uint32_t> listenersIn(const std::vector<uint8_t>& table, uint16_t port) {
  std::vector<uint32_t> out;
  if (table.size() < 4) return out;
  const size_t rows = std::min<size_t>(le32(table.data()), (table.size() - 4) / kTcpRow);
  for (size_t i = 0; i < rows; i++) {
    const uint8_t* r = table.data() + 4 + i * kTcpRow;
    if (le32(r) != kMibTcpStateListen) continue;
    const uint8_t* addr = r + 4;  // network order
    const bool loopback = addr[0] == 127 && addr[1] == 0 && addr[2] == 0 && addr[3] == 1;
    const bool any = addr[0] == 0 && addr[1] == 0 && addr[2] == 0 && addr[3] == 0;
    const uint16_t localPort = static_cast<uint16_t>(r[8] << 8 | r[9]);
    if (localPort != port || !(loopback || any)) continue;
    uint32_t pid = le32(r + 20);
    if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
  }
  return out;
}

}  // namespace orvik::sys
