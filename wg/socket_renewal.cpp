#include "wg/socket_renewal.h"

namespace orvik::wg {

std::optional<ip4> routeSource(const sys::UdpAddr& remote) {
  auto s = sys::UdpSocket::dial(remote);
  if (!s) return std::nullopt;
  ip4 src = (*s)->localAddr().ip;
  if (src == ip4{}) return std::nullopt;
  return src;
}

}  // namespace orvik::wg
