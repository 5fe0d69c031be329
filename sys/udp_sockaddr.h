// What the two UDP ports (udp_posix.cpp, udp_win.cpp) share where our addresses meet the system:
// UdpAddr to and from the system's IPv4 socket address, and the split of "host:port" before a
// name lookup.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "sys/udp.h"

namespace orvik::sys {

inline sockaddr_in toSockaddr(const UdpAddr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, a.ip.data(), 4);
  sa.sin_port = htons(a.port);
  return sa;
}

inline UdpAddr fromSockaddr(const sockaddr_in& sa) {
  UdpAddr a;
  std::memcpy(a.ip.data(), &sa.sin_addr, 4);
  a.port = ntohs(sa.sin_port);
  return a;
}

// "host:port" split for resolveUdp4: the port all digits and at most 65535, the host without the
// brackets an address may be written in ("[192.0.2.1]:51820"). The errors name the whole text.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostPort> splitHostPort(std::string_view hostPort);

}  // namespace orvik::sys
