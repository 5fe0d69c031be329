// UdpAddr to and from the system's IPv4 socket address, for the two UDP ports (udp_posix.cpp,
// udp_win.cpp): the one place where our address meets the system's.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstring>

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

}  // namespace orvik::sys
