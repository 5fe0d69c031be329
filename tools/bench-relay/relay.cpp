#include "tools/bench-relay/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "base/log.h"

namespace orvik::benchrelay {

namespace {

// Datagrams or packets per socket call; wireguard-go and the tunnel use batches of this order.
constexpr size_t kBatch = 64;
// A datagram or an inner packet of any size the kernel hands over.
constexpr size_t kMaxDatagram = 65535;
// A send slot: header, the largest packet padded to 16, tag.
constexpr size_t kSlot = wg::messageTransportHeaderSize + kMaxDatagram + 16 + wg::aeadTagSize;
// How long each task keeps looking for more after a batch before it sleeps.
constexpr std::chrono::microseconds kSpin{50};
// How long a blocked socket read takes at most to notice that the relay stops.
constexpr std::chrono::microseconds kStopLatency = std::chrono::milliseconds(200);

Result<int> openTun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errorf("open /dev/net/tun: %s", std::strerror(errno)));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errorf("make the TUN device %s: %s", name, std::strerror(e)));
  }
  return fd;
}

// SO_*BUFFORCE passes net.core.[rw]mem_max (as root); without the right, the plain option.
void setBuffer(int sock, int force, int plain, int bytes) {
  if (::setsockopt(sock, SOL_SOCKET, force, &bytes, sizeof bytes) != 0)
    (void)::setsockopt(sock, SOL_SOCKET, plain, &bytes, sizeof bytes);
}

Result<int> openSocket(uint16_t port, int buffer) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail(errorf("socket: %s", std::strerror(errno)));
  setBuffer(s, SO_RCVBUFFORCE, SO_RCVBUF, buffer);
  setBuffer(s, SO_SNDBUFFORCE, SO_SNDBUF, buffer);
  timeval tv{0, int(kStopLatency.count())};
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(s);
    return fail(errorf("bind UDP port %d: %s", port, std::strerror(e)));
  }
  return s;
}

int bufferOf(int sock, int opt) {
  int v = 0;
  socklen_t len = sizeof v;
  (void)::getsockopt(sock, SOL_SOCKET, opt, &v, &len);
  return v;
}

std::string addrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return format("%s:%d", ip, ntohs(a.sin_port));
}

bool sameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

Result<std::unique_ptr<Relay>> Relay::open(const RelayConfig& cfg) {
  // The socket first: once the device exists (what the world waits for), the port is bound.
  auto sock = openSocket(cfg.listenPort, cfg.socketBuffer);
  if (!sock) return fail(sock.error());
  auto tun = openTun(cfg.tunName);
  if (!tun) {
    ::close(*sock);
    return fail(tun.error());
  }
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    ::close(*sock);
    ::close(*tun);
    return fail(errorf("eventfd: %s", std::strerror(errno)));
  }
  return std::unique_ptr<Relay>(new Relay(cfg, *sock, *tun, stop));
}

Relay::Relay(const RelayConfig& cfg, int sock, int tun, int stop)
    : peer_(cfg.privateKey, cfg.peerPublic, cfg.psk, cfg.allowed), sock_(sock), tun_(tun), stop_(stop) {}

Relay::~Relay() {
  stopping_ = true;
  uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  if (rx_.joinable()) rx_.join();
  if (tx_.joinable()) tx_.join();
  ::close(sock_);
  ::close(tun_);
  ::close(stop_);
}

void Relay::start() {
  rx_ = std::jthread([this] { receiveLoop(); });
  tx_ = std::jthread([this] { sendLoop(); });
}

int Relay::receiveBuffer() const { return bufferOf(sock_, SO_RCVBUF); }
int Relay::sendBuffer() const { return bufferOf(sock_, SO_SNDBUF); }

bool Relay::waitReadable(int fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN)) return false;
    if (p[0].revents) return true;
  }
}

void Relay::receiveLoop() {
  std::vector<uint8_t> bufs(kBatch * kMaxDatagram);
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_in, kBatch> from{};
  std::array<mmsghdr, kBatch> hdrs{};
  sockaddr_in known{};  // the endpoint as this task last set it
  bool haveKnown = false;
  for (size_t i = 0; i < kBatch; i++) {
    iov[i] = {bufs.data() + i * kMaxDatagram, kMaxDatagram};
    hdrs[i].msg_hdr.msg_iov = &iov[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
    hdrs[i].msg_hdr.msg_name = &from[i];
  }
  auto spinEnd = std::chrono::steady_clock::time_point::min();
  while (!stopping_.load(std::memory_order_relaxed)) {
    for (auto& h : hdrs) h.msg_hdr.msg_namelen = sizeof(sockaddr_in);  // in and out
    // Waits for the first datagram (no poll before it: one system call per wake-up), then takes
    // what is queued; the socket's receive timeout lets the task see the stop. Right after a
    // batch it looks again without sleeping for a moment: under bulk load the next datagrams
    // come within microseconds, and each sleep and wake-up costs more than the look.
    bool spin = std::chrono::steady_clock::now() < spinEnd;
    int n = ::recvmmsg(sock_, hdrs.data(), kBatch, spin ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    spinEnd = std::chrono::steady_clock::now() + kSpin;
    counters_.rxBatches.fetch_add(1, std::memory_order_relaxed);
    counters_.rxDatagrams.fetch_add(uint64_t(n), std::memory_order_relaxed);
    for (int i = 0; i < n; i++) {
      std::span<uint8_t> d(bufs.data() + size_t(i) * kMaxDatagram, hdrs[i].msg_len);
      bool authentic = false;
      if (d.empty() || (hdrs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
        counters_.otherMessages.fetch_add(1, std::memory_order_relaxed);
      } else if (d[0] == wg::messageInitiationType) {
        auto resp = peer_.answer(d);
        if (!resp) {
          counters_.badInitiations.fetch_add(1, std::memory_order_relaxed);
          log::logf("bench-relay: initiation from %s refused: %v", addrText(from[i]), resp.error());
        } else {
          authentic = true;
          counters_.handshakes.fetch_add(1, std::memory_order_relaxed);
          (void)::sendto(sock_, resp->data(), resp->size(), 0, reinterpret_cast<sockaddr*>(&from[i]), sizeof from[i]);
        }
      } else if (d[0] == wg::messageTransportType) {
        opened o = peer_.open(d);
        counters_.transport[size_t(o.v)].fetch_add(1, std::memory_order_relaxed);
        authentic = o.v == verdict::delivered || o.v == verdict::keepalive || o.v == verdict::notIPv4 ||
                    o.v == verdict::sourceNotAllowed;
        if (o.v == verdict::delivered && ::write(tun_, o.packet.data(), o.packet.size()) < 0)
          counters_.tunWriteErrors.fetch_add(1, std::memory_order_relaxed);
      } else {
        counters_.otherMessages.fetch_add(1, std::memory_order_relaxed);
      }
      // The peer roams: answers go where its latest authentic message came from.
      if (authentic && (!haveKnown || !sameAddr(known, from[i]))) {
        known = from[i];
        haveKnown = true;
        std::lock_guard lk(epMu_);
        endpoint_ = known;
        haveEndpoint_ = true;
      }
    }
  }
}

void Relay::sendLoop() {
  std::vector<uint8_t> slots(kBatch * kSlot);
  std::array<size_t, kBatch> lens{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> hdrs{};
  bool full = false;  // the last read filled a batch: more may be queued, read again at once
  auto spinEnd = std::chrono::steady_clock::time_point::min();  // as in receiveLoop
  for (;;) {
    bool spin = std::chrono::steady_clock::now() < spinEnd;
    if (stopping_.load(std::memory_order_relaxed) || (!full && !spin && !waitReadable(tun_))) return;
    size_t n = 0;
    while (n < kBatch) {
      ssize_t r = ::read(tun_, slots.data() + n * kSlot + wg::messageTransportHeaderSize, kMaxDatagram);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;  // EAGAIN: the device is empty
      }
      if (r > 0) lens[n++] = size_t(r);
    }
    full = n == kBatch;
    if (n == 0) continue;
    spinEnd = std::chrono::steady_clock::now() + kSpin;
    counters_.txBatches.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<session> s = peer_.sending();
    sockaddr_in to{};
    bool haveTo = false;
    {
      std::lock_guard lk(epMu_);
      to = endpoint_;
      haveTo = haveEndpoint_;
    }
    if (!s || !haveTo) {
      counters_.txNoSession.fetch_add(n, std::memory_order_relaxed);
      continue;
    }
    size_t m = 0;
    for (size_t i = 0; i < n; i++) {
      uint8_t* msg = slots.data() + i * kSlot;
      size_t len = Peer::seal(*s, msg, lens[i]);
      if (len == 0) {
        counters_.txSendErrors.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      iov[m] = {msg, len};
      hdrs[m] = {};
      hdrs[m].msg_hdr.msg_iov = &iov[m];
      hdrs[m].msg_hdr.msg_iovlen = 1;
      hdrs[m].msg_hdr.msg_name = &to;
      hdrs[m].msg_hdr.msg_namelen = sizeof to;
      m++;
    }
    // A blocking socket: a full send buffer holds this task back, and the TUN queue with it.
    for (size_t sent = 0; sent < m;) {
      int r = ::sendmmsg(sock_, hdrs.data() + sent, unsigned(m - sent), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        counters_.txSendErrors.fetch_add(1, std::memory_order_relaxed);
        sent++;  // that datagram failed: go on with the next
        continue;
      }
      sent += size_t(r);
      counters_.txPackets.fetch_add(uint64_t(r), std::memory_order_relaxed);
    }
  }
}

std::string Relay::summary() const {
  auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  std::string t = format("datagrams in %d in %d reads, handshakes %d, bad initiations %d, other %d; transport:",
                         get(counters_.rxDatagrams), get(counters_.rxBatches), get(counters_.handshakes),
                         get(counters_.badInitiations), get(counters_.otherMessages));
  for (size_t v = 0; v < verdictCount; v++)
    t += format(" %s %d", verdictName(verdict(v)), get(counters_.transport[v]));
  t += format("; TUN write errors %d; packets out %d in %d batches, no session %d, send errors %d",
              get(counters_.tunWriteErrors), get(counters_.txPackets), get(counters_.txBatches),
              get(counters_.txNoSession), get(counters_.txSendErrors));
  return t;
}

}  // namespace orvik::benchrelay
