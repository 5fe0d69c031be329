#include "sys/udp.h"

#include "base/format.h"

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

std::string UdpAddr::str() const { return format("%d.%d.%d.%d:%d", ip[0], ip[1], ip[2], ip[3], port); }

}  // namespace orvik::sys
