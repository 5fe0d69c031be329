// ICMP echo through an ICMP socket: the unprivileged "ping" datagram socket where the system
// allows it (net.ipv4.ping_group_range), else a raw socket (root).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "base/bytes.h"
#include "base/checksum.h"
#include "sys/icmp.h"

namespace orvik::sys {

namespace {

struct icmpSocket {
  int fd;
  bool raw;  // a raw socket sees IP headers and every ICMP packet; a ping socket only its own
  uint16_t id;
  uint16_t seq;
};

std::atomic<uint16_t> nextId{0x4f4c};

}  // namespace

uintptr_t icmpCreateFile() {
  bool raw = false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (fd < 0) return kIcmpInvalidHandle;
  return reinterpret_cast<uintptr_t>(new icmpSocket{fd, raw, nextId.fetch_add(1), 0});
}

uint32_t icmpSendEcho(uintptr_t h, const uint8_t dst[4], const void* data, uint16_t size, void* reply,
                      uint32_t replySize, uint32_t timeoutMs) {
  if (h == 0 || h == kIcmpInvalidHandle || size > 1400) return 0;
  if (replySize < kIcmpEchoReplySize + size + 8u) return 0;
  auto* s = reinterpret_cast<icmpSocket*>(h);
  uint16_t seq = ++s->seq;

  // Echo request: type 8, code 0, checksum, identifier, sequence, data.
  uint8_t req[8 + 1400];
  req[0] = 8, req[1] = 0, req[2] = 0, req[3] = 0;
  storeBE16(req + 4, s->id);
  storeBE16(req + 6, seq);
  memcpy(req + 8, data, size);
  storeBE16(req + 2, csumFold(csumAdd(0, {req, 8 + size_t(size)})));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  memcpy(&to.sin_addr, dst, 4);
  auto start = std::chrono::steady_clock::now();
  if (sendto(s->fd, req, 8 + size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) return 0;

  auto deadline = start + std::chrono::milliseconds(timeoutMs);
  uint8_t in[2048];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{s->fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n = recvfrom(s->fd, in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    const uint8_t* icmp = in;
    size_t len = size_t(n);
    if (s->raw) {
      size_t ihl = size_t(in[0] & 0x0f) * 4;
      if (len < ihl + 8) continue;
      icmp += ihl, len -= ihl;
    }
    if (len < 8 || icmp[0] != 0 || icmp[1] != 0) continue;  // echo reply only
    if (memcmp(&from.sin_addr, dst, 4) != 0) continue;
    uint16_t gotSeq = loadBE16(icmp + 6);
    // A ping socket rewrites the identifier to its own; only a raw socket must match it.
    if (gotSeq != seq || (s->raw && loadBE16(icmp + 4) != s->id)) continue;

    auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    uint16_t dataSize = uint16_t(len - 8 > size ? size : len - 8);
    auto* out = static_cast<uint8_t*>(reply);
    memset(out, 0, kIcmpEchoReplySize);
    uint32_t status = 0, ms = uint32_t(rtt.count());
    memcpy(out, &from.sin_addr, 4);
    memcpy(out + 4, &status, 4);
    memcpy(out + 8, &ms, 4);
    memcpy(out + 12, &dataSize, 2);
    uint8_t* dataAt = out + kIcmpEchoReplySize;
    memcpy(out + 16, &dataAt, sizeof(dataAt));
    memcpy(dataAt, icmp + 8, dataSize);
    return 1;
  }
}

void icmpCloseHandle(uintptr_t h) {
  if (h == 0 || h == kIcmpInvalidHandle) return;
  auto* s = reinterpret_cast<icmpSocket*>(h);
  close(s->fd);
  delete s;
}

}  // namespace orvik::sys
