#include "sys/posix/capture_packet_socket.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "sys/posix/posix_error.h"

namespace orvik::sys::capture {

Result<int> packetSocket(const Filter& f, uint32_t ifIndex, const std::string& ifName) {
  // Protocol 0 until the filter is attached: nothing unfiltered queues up before it.
  int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(posix::errnoError("packet socket", errno));
  const uint32_t port = uint16_t(f.srcPort);
  // Offsets from the network header (a datagram packet socket has no link header).
  enum : uint8_t { kV4 = 3, kV6 = 10, kV6UDP = 16, kDrop = 18, kAccept = 19 };
  auto jump = [](uint8_t at, uint16_t op, uint32_t k, uint8_t yes, uint8_t no) {
    return sock_filter BPF_JUMP(op, k, uint8_t(yes - at - 1), uint8_t(no - at - 1));
  };
  constexpr uint16_t kEq = BPF_JMP | BPF_JEQ | BPF_K;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_PROTOCOL)),  // 0: link protocol
      jump(1, kEq, ETH_P_IP, f.ipv4 ? kV4 : kDrop, 2),
      jump(2, kEq, ETH_P_IPV6, f.ipv6 ? kV6 : kDrop, kDrop),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // 3: IPv4 protocol
      jump(4, kEq, 17, 5, kDrop),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),                     // 5: flags and fragment offset
      jump(6, BPF_JMP | BPF_JSET | BPF_K, 0x1fff, kDrop, 7),   // a later fragment: drop
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                    // 7: X = header length
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),                     // 8: source port
      jump(9, kEq, port, kAccept, kDrop),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),  // 10: IPv6 next header
      jump(11, kEq, 17, kV6UDP, 12),
      jump(12, kEq, 0, kAccept, 13),   // hop-by-hop options
      jump(13, kEq, 43, kAccept, 14),  // routing
      jump(14, kEq, 44, kAccept, 15),  // fragment
      jump(15, kEq, 60, kAccept, kDrop),  // destination options
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 40),  // 16: source port after the fixed header
      jump(17, kEq, port, kAccept, kDrop),
      BPF_STMT(BPF_RET | BPF_K, 0),       // 18
      BPF_STMT(BPF_RET | BPF_K, 0xffff),  // 19
  };
  static_assert(sizeof code / sizeof code[0] == kAccept + 1);
  sock_fprog prog{uint16_t(sizeof code / sizeof code[0]), code};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    int e = errno;
    ::close(fd);
    return fail(posix::errnoError("packet socket filter", e));
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(f.ipv4 && f.ipv6 ? ETH_P_ALL : f.ipv6 ? ETH_P_IPV6 : ETH_P_IP);
  sll.sll_ifindex = int(ifIndex);
  int one = 1;
  (void)setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    int e = errno;
    ::close(fd);
    return fail(posix::errnoErrorf(e, "packet socket on %s", ifName));
  }
  return fd;
}

}  // namespace orvik::sys::capture
