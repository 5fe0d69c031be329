#include "sys/posix/capture_functions.h"

#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/checksum.h"
#include "base/format.h"
#include "base/log.h"
#include "sys/posix/capture_filter.h"
#include "sys/posix/capture_packet_socket.h"
#include "sys/posix/capture_routes.h"
#include "sys/posix/posix_error.h"

namespace orvik::sys::capture {

namespace {

// Windows error codes, as the binding reports them.
constexpr int kErrFileNotFound = 2;
constexpr int kErrAccessDenied = 5;
constexpr int kErrGenFailure = 31;
constexpr int kErrInvalidParameter = 87;
constexpr int kErrInvalidHandle = 6;
constexpr int kErrAborted = 995;

constexpr uint32_t kFlagOutbound = 1u << 17;
constexpr uint32_t kFlagIPv6 = 1u << 20;

const uintptr_t kInvalid = ~uintptr_t{0};

struct Handle {
  Filter filter;
  int fd = -1;       // what recv reads: a TUN device or the packet socket
  // The room a batched receive leaves for each read after the first: a read into less would cut
  // a packet. The TUN device's MTU (the stack sizes what it sends there by it); any packet's
  // length for the packet socket.
  size_t room = 40 + 65535;
  int wakeFd = -1;   // written by shutdown, so that a pending recv fails
  // What receives wait in: fd edge-triggered, so that a packet wakes one of the tasks waiting on
  // the handle, not all of them (the rest would find nothing to read); wakeFd level-triggered,
  // so that a shutdown wakes every one.
  int waitFd = -1;
  bool ownsFd = false;
  std::atomic<bool> closed{false};
  std::atomic<int> users{0};
  // One batched receive reads at a time: tasks reading the device at once would otherwise
  // interleave their reads, and a flow's packets would leave in another order than they came.
  std::mutex batchMu;
};

// A call inside a handle; close waits until none is left (the rule at mu, capture_routes.h).
struct Use {
  explicit Use(Handle* h) : h(h) { h->users.fetch_add(1); }
  ~Use() { h->users.fetch_sub(1); }
  bool ok() const { return !h->closed.load(); }
  Handle* h;
};

// Every handle ever opened; they are never freed (a capture task may still hold one across the
// engine's stop), only their descriptors are closed. Guarded by mu.
std::deque<std::unique_ptr<Handle>> handles;

void setCode(int code) { errno = code; }

void sendDirect(const uint8_t* pkt, size_t n) {
  if (n >= 20 && (pkt[0] >> 4) == 4 && world.raw4 >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, pkt + 16, 4);
    (void)::sendto(world.raw4, pkt, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else if (n >= 40 && (pkt[0] >> 4) == 6 && world.raw6 >= 0) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    std::memcpy(&to.sin6_addr, pkt + 24, 16);
    (void)::sendto(world.raw6, pkt, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

// ---- the eight functions: WinDivert's six, and its batched receive and send ----

void* divOpen(const char* filter, int32_t layer, int16_t, uint64_t) {
  if (geteuid() != 0) {
    log::logf("capture: the Linux capture layer needs root");
    setCode(kErrAccessDenied);
    return reinterpret_cast<void*>(kInvalid);
  }
  auto f = parseFilter(filter ? filter : "");
  if (!f || layer != 0) {
    log::logf("capture: %s", f ? std::string("only the network layer is offered") : f.error().text());
    setCode(kErrInvalidParameter);
    return reinterpret_cast<void*>(kInvalid);
  }
  std::lock_guard lk(mu);
  auto h = std::make_unique<Handle>();
  h->filter = *f;
  int code = 0;
  if (world.open == 0) {
    if (auto r = worldUp(); !r) {
      log::logf("capture: %s", r.error().text());
      code = r.error().text().starts_with("no TUN device") ? kErrFileNotFound : kErrGenFailure;
      teardown();
      setCode(code);
      return reinterpret_cast<void*>(kInvalid);
    }
  }
  Result<> ready;
  if (!f->outbound) {
    auto ps = packetSocket(*f, world.realIdx, world.realIf);
    if (ps) h->fd = *ps, h->ownsFd = true;
    else ready = fail(ps.error());
  } else if (f->ipv6) {
    h->fd = world.tun6;
    h->room = size_t(interfaceMTU(kTun6));
  } else {
    h->fd = world.tun4;
    h->room = size_t(interfaceMTU(kTun4));
    ready = addExemptions(*f);
  }
  if (ready) {
    h->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (h->wakeFd < 0) ready = fail(posix::errnoError("eventfd", errno));
  }
  if (ready) {
    h->waitFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event packets{}, wake{};
    packets.events = EPOLLIN | EPOLLET;
    packets.data.u32 = 0;
    wake.events = EPOLLIN;
    wake.data.u32 = 1;
    if (h->waitFd < 0 || epoll_ctl(h->waitFd, EPOLL_CTL_ADD, h->fd, &packets) != 0 ||
        epoll_ctl(h->waitFd, EPOLL_CTL_ADD, h->wakeFd, &wake) != 0)
      ready = fail(posix::errnoError("epoll", errno));
  }
  if (!ready) {
    log::logf("capture: %s", ready.error().text());
    if (h->ownsFd) ::close(h->fd);
    if (h->wakeFd >= 0) ::close(h->wakeFd);
    if (h->waitFd >= 0) ::close(h->waitFd);
    if (world.open == 0) teardown();
    setCode(kErrGenFailure);
    return reinterpret_cast<void*>(kInvalid);
  }
  world.open++;
  handles.push_back(std::move(h));
  return handles.back().get();
}

// Until the handle may have a packet (true) or was shut down or failed (false, code set).
// Every task reads before it waits, so a packet that came with no edge of its own (behind one
// another task was woken for) is read by the next task back from its work.
bool waitReadable(Handle* h) {
  epoll_event ev[2];
  const int k = ::epoll_wait(h->waitFd, ev, 2, -1);
  if (k < 0 && errno != EINTR) return setCode(kErrGenFailure), false;
  for (int i = 0; i < k; i++)
    if (ev[i].data.u32 == 1) return setCode(kErrAborted), false;
  return true;
}

// One packet into buf: 1 with its length and record, 0 on failure (the code set), or, when
// `wait` is false, -1 where a wait would begin.
int recvOne(Handle* h, const Use& use, uint8_t* out, unsigned len, unsigned* recvLen, void* addrv, bool wait) {
  for (;;) {
    if (!use.ok()) return setCode(kErrAborted), 0;
    // Read first: under load the next packet is there already, and one poll serves many reads.
    // The packet socket says where a packet went: one this machine sent is no answer to it.
    sockaddr_ll from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = h->ownsFd ? ::recvfrom(h->fd, out, len, 0, reinterpret_cast<sockaddr*>(&from), &fromLen)
                          : ::read(h->fd, out, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return setCode(kErrGenFailure), 0;
      if (!wait) return -1;
      if (!waitReadable(h)) return 0;
      continue;
    }
    size_t m = size_t(n);
    const Filter& f = h->filter;
    uint32_t flags = 0;
    if (!f.outbound) {
      if (from.sll_pkttype == PACKET_OUTGOING || !matchesInbound(f, out, m)) continue;
      if ((out[0] >> 4) == 6) flags = kFlagIPv6;
    } else if (f.ipv6) {
      flags = kFlagOutbound | kFlagIPv6;
      // Only TCP and UDP right after the fixed header; the rest goes on by itself.
      if (m < 40 || (out[0] >> 4) != 6 || !((out[6] == 6 && f.tcp) || (out[6] == 17 && f.udp))) {
        sendDirect(out, m);
        continue;
      }
    } else {
      flags = kFlagOutbound;
      if (!matches4(f, out, m)) {
        sendDirect(out, m);
        continue;
      }
    }
    // WINDIVERT_ADDRESS: Timestamp, Flags, Reserved2, then the interface indices.
    auto* addr = static_cast<uint8_t*>(addrv);
    std::memset(addr, 0, 80);
    int64_t ts = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(addr, &ts, 8);
    std::memcpy(addr + 8, &flags, 4);
    storeLE32(addr + 16, world.realIdx);
    *recvLen = unsigned(m);
    return 1;
  }
}

int divRecv(void* hv, void* buf, unsigned len, unsigned* recvLen, void* addrv) {
  auto* h = static_cast<Handle*>(hv);
  Use use(h);
  return recvOne(h, use, static_cast<uint8_t*>(buf), len, recvLen, addrv, true) == 1 ? 1 : 0;
}

// Several packets per wake-up: waits for the first, then reads on while packets are queued
// (the descriptors are non-blocking) and records and room are left. A shutdown in between ends
// the batch with what it holds.
int divRecvEx(void* hv, void* buf, unsigned len, unsigned* recvLen, uint64_t flags, void* addrv, unsigned* addrLen,
              void* overlapped) {
  if (flags != 0 || overlapped || !buf || !addrv || !addrLen || *addrLen < 80) return setCode(kErrInvalidParameter), 0;
  auto* h = static_cast<Handle*>(hv);
  Use use(h);
  const size_t most = std::min<size_t>(*addrLen / 80, 0xFF);
  auto* out = static_cast<uint8_t*>(buf);
  auto* addrs = static_cast<uint8_t*>(addrv);
  unsigned n = 0;
  for (;;) {
    {
      // Taken to read, never to wait: a packet still wakes one task.
      std::lock_guard batch(h->batchMu);
      const int first = recvOne(h, use, out, len, &n, addrs, false);
      if (first == 0) return 0;
      if (first == 1) {
        size_t count = 1, used = n;
        while (count < most && len - used >= h->room && use.ok()) {
          if (recvOne(h, use, out + used, unsigned(len - used), &n, addrs + count * 80, false) != 1) break;
          used += n;
          count++;
        }
        if (recvLen) *recvLen = unsigned(used);
        *addrLen = unsigned(count * 80);
        return 1;
      }
    }
    if (!waitReadable(h)) return 0;
  }
}

int divSend(void* hv, const void* pkt, unsigned len, unsigned* sent, const void* addrv) {
  auto* h = static_cast<Handle*>(hv);
  Use use(h);
  if (!use.ok()) return setCode(kErrInvalidHandle), 0;
  if (sent) *sent = len;
  if (!h->filter.outbound) return 1;  // a copy: the answer itself went on already
  uint32_t flags;
  std::memcpy(&flags, static_cast<const uint8_t*>(addrv) + 8, 4);
  const auto* p = static_cast<const uint8_t*>(pkt);
  if (flags & kFlagOutbound) {
    sendDirect(p, len);
    return 1;
  }
  // Inbound: the stack reads it from the TUN device as an arriving packet.
  int fd = (len > 0 && (p[0] >> 4) == 6) ? world.tun6 : world.tun4;
  if (::write(fd, p, len) < 0) return setCode(kErrGenFailure), 0;
  return 1;
}

// The length of the IPv4 or IPv6 packet at p from its header; 0 when none fits in n bytes.
size_t ipLength(const uint8_t* p, size_t n) {
  size_t len = 0;
  if (n >= 20 && (p[0] >> 4) == 4) len = loadBE16(p + 2);
  if (n >= 40 && (p[0] >> 4) == 6) len = 40 + size_t(loadBE16(p + 4));
  return len >= 20 && len <= n ? len : 0;
}

// Outbound packets of one family leave through their raw socket in one sendmmsg per run; one
// that the stack refuses is skipped, as a single send would lose it alone.
class directBatch {
 public:
  void add(const uint8_t* p, size_t n) {
    const bool v6 = (p[0] >> 4) == 6;
    if (count_ > 0 && (v6 != v6_ || count_ == kMost)) flush();
    v6_ = v6;
    iov_[count_] = {const_cast<uint8_t*>(p), n};
    msghdr& m = msgs_[count_].msg_hdr;
    m = {};
    if (v6) {
      auto& to = *reinterpret_cast<sockaddr_in6*>(&to_[count_]);
      to = {};
      to.sin6_family = AF_INET6;
      std::memcpy(&to.sin6_addr, p + 24, 16);
      m.msg_namelen = sizeof(sockaddr_in6);
    } else {
      auto& to = *reinterpret_cast<sockaddr_in*>(&to_[count_]);
      to = {};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, p + 16, 4);
      m.msg_namelen = sizeof(sockaddr_in);
    }
    m.msg_name = &to_[count_];
    m.msg_iov = &iov_[count_];
    m.msg_iovlen = 1;
    count_++;
  }
  void flush() {
    const int fd = v6_ ? world.raw6 : world.raw4;
    for (unsigned at = 0; fd >= 0 && at < count_;) {
      int k = ::sendmmsg(fd, msgs_ + at, count_ - at, 0);
      if (k < 0 && errno == EINTR) continue;
      at += k > 0 ? unsigned(k) : 1;  // the one that failed is skipped
    }
    count_ = 0;
  }

 private:
  static constexpr unsigned kMost = 64;
  mmsghdr msgs_[kMost];
  iovec iov_[kMost];
  sockaddr_storage to_[kMost];
  unsigned count_ = 0;
  bool v6_ = false;
};

// Packets back to back, one record each: outbound ones leave on the real interface in runs of
// sendmmsg, inbound ones are written to the TUN device in order. Every packet is tried; a
// failed TUN write fails the call at the end.
int divSendEx(void* hv, const void* pkt, unsigned len, unsigned* sent, uint64_t flags, const void* addrv,
              unsigned addrLen, void* overlapped) {
  const size_t count = addrLen / 80;
  if (flags != 0 || overlapped || !pkt || !addrv || addrLen % 80 != 0 || count == 0 || count > 0xFF)
    return setCode(kErrInvalidParameter), 0;
  auto* h = static_cast<Handle*>(hv);
  Use use(h);
  if (!use.ok()) return setCode(kErrInvalidHandle), 0;
  const auto* p = static_cast<const uint8_t*>(pkt);
  const auto* records = static_cast<const uint8_t*>(addrv);
  // The packets must split into exactly one per record.
  size_t at = 0, n = 0;
  for (size_t i = 0; i < count; i++, at += n)
    if ((n = ipLength(p + at, len - at)) == 0) return setCode(kErrInvalidParameter), 0;
  if (at != len) return setCode(kErrInvalidParameter), 0;
  if (sent) *sent = len;
  if (!h->filter.outbound) return 1;  // copies: the answers went on already
  directBatch direct;
  bool ok = true;
  at = 0;
  for (size_t i = 0; i < count; i++, at += n) {
    n = ipLength(p + at, len - at);
    uint32_t fl;
    std::memcpy(&fl, records + i * 80 + 8, 4);
    if (fl & kFlagOutbound) {
      direct.add(p + at, n);
      continue;
    }
    direct.flush();  // the order of the batch holds across the two paths
    int fd = (p[at] >> 4) == 6 ? world.tun6 : world.tun4;
    if (::write(fd, p + at, n) < 0) ok = false;
  }
  direct.flush();
  if (!ok) return setCode(kErrGenFailure), 0;
  return 1;
}

int divShutdown(void* hv, int32_t) {
  auto* h = static_cast<Handle*>(hv);
  h->closed.store(true);
  uint64_t one = 1;
  if (h->wakeFd >= 0) (void)!::write(h->wakeFd, &one, sizeof one);
  return 1;
}

int divClose(void* hv) {
  auto* h = static_cast<Handle*>(hv);
  divShutdown(hv, 3);
  while (h->users.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lk(mu);
  if (h->fd < 0) return 1;  // closed before
  if (h->ownsFd) ::close(h->fd);
  if (h->wakeFd >= 0) ::close(h->wakeFd);
  if (h->waitFd >= 0) ::close(h->waitFd);
  h->fd = h->wakeFd = h->waitFd = -1;
  if (--world.open == 0) {
    teardown();
    log::logf("capture: TUN devices, routes and rules removed");
  }
  return 1;
}

// IPv4 header, TCP and UDP checksums, computed whole.
int divChecksums(void* pkt, unsigned len, void*, uint64_t) {
  return fillChecksums4({static_cast<uint8_t*>(pkt), len}) ? 1 : 0;
}

char builtinTag;

}  // namespace

void* builtinLibrary() { return &builtinTag; }

void* builtinProc(const char* name) {
  std::string_view n(name);
  if (n == "WinDivertOpen") return reinterpret_cast<void*>(&divOpen);
  if (n == "WinDivertRecv") return reinterpret_cast<void*>(&divRecv);
  if (n == "WinDivertSend") return reinterpret_cast<void*>(&divSend);
  if (n == "WinDivertRecvEx") return reinterpret_cast<void*>(&divRecvEx);
  if (n == "WinDivertSendEx") return reinterpret_cast<void*>(&divSendEx);
  if (n == "WinDivertShutdown") return reinterpret_cast<void*>(&divShutdown);
  if (n == "WinDivertClose") return reinterpret_cast<void*>(&divClose);
  if (n == "WinDivertHelperCalcChecksums") return reinterpret_cast<void*>(&divChecksums);
  return nullptr;
}

Result<> available() {
  struct stat st{};
  if (::stat("/dev/net/tun", &st) != 0) return fail("no TUN device: /dev/net/tun is missing (load the tun module)");
  return {};
}

}  // namespace orvik::sys::capture
