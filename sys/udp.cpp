#include "sys/udp.h"

#include <algorithm>

#include "base/format.h"
#include "sys/udp_sockaddr.h"

namespace orvik::sys {

const Error UdpTimeout("udp: read timed out");
const Error UdpClosed("udp: socket closed");
const Error UdpBufferFull("udp: send buffer full");
const Error UdpRefused("udp: connection refused");

// The same on every platform: a read that does not want the sender.
Result<size_t> UdpSocket::recv(std::span<uint8_t> buf, Duration timeout) {
  UdpAddr ignored;
  return recvFrom(buf, ignored, timeout);
}

Result<HostPort> splitHostPort(std::string_view hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return fail(errorf("resolve %s: missing port", std::string(hostPort)));
  HostPort hp{std::string(hostPort.substr(0, colon)), 0};
  std::string_view port = hostPort.substr(colon + 1);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') hp.host = hp.host.substr(1, hp.host.size() - 2);
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  unsigned long p = 0;
  for (char c : digits ? port : std::string_view{}) p = p * 10 + unsigned(c - '0');
  if (!digits || p > 65535) return fail(errorf("resolve %s: bad port", std::string(hostPort)));
  hp.port = static_cast<uint16_t>(p);
  return hp;
}

std::string UdpAddr::str() const { return format("%d.%d.%d.%d:%d", ip[0], ip[1], ip[2], ip[3], port); }

}  // namespace orvik::sys
