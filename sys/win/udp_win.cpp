#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "sys/udp.h"
#include "sys/udp_sockaddr.h"

namespace orvik::sys {

namespace {

// The longest a send waits for room in a full send buffer. Reads wait on two events instead:
// the socket's FD_READ (WSAEventSelect) and the one close() sets, so they need no slices.
constexpr auto kCloseSlice = std::chrono::milliseconds(100);

// An ICMP "port unreachable" otherwise fails the next read of a UDP socket with WSAECONNRESET.
constexpr DWORD kSioUdpConnReset = 0x9800000C;  // _WSAIOW(IOC_VENDOR, 12)

Error osError(const char* op, int e) { return errorf("udp %s: winsock error %d", op, e); }

Result<> startup() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA d;
    rc = ::WSAStartup(MAKEWORD(2, 2), &d);
  });
  if (rc != 0) return fail(osError("startup", rc));
  return {};
}

UdpAddr boundAddr(SOCKET s) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return fromSockaddr(sa);
}

bool wouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }

// Waits until the socket is ready (read or write), the deadline passes or a slice ends.
// Returns false on a deadline.
bool waitReady(SOCKET s, bool write, std::chrono::steady_clock::time_point deadline, bool noDeadline) {
  auto slice = kCloseSlice;
  if (!noDeadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) return false;
    if (left < slice) slice = std::chrono::ceil<std::chrono::milliseconds>(left);
  }
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{static_cast<long>(slice.count() / 1000), static_cast<long>((slice.count() % 1000) * 1000)};
  ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
  return true;
}

}  // namespace

struct UdpSocket::Impl {
  SOCKET s = INVALID_SOCKET;
  WSAEVENT readable = WSA_INVALID_EVENT;  // set by Winsock when a datagram waits
  WSAEVENT closing = WSA_INVALID_EVENT;   // set by close()
  ~Impl() {
    if (s != INVALID_SOCKET) ::closesocket(s);
    if (readable != WSA_INVALID_EVENT) ::WSACloseEvent(readable);
    if (closing != WSA_INVALID_EVENT) ::WSACloseEvent(closing);
  }
  // Both events, the socket's readiness tied to the first.
  Result<> events() {
    readable = ::WSACreateEvent();
    closing = ::WSACreateEvent();
    if (readable == WSA_INVALID_EVENT || closing == WSA_INVALID_EVENT) return fail(osError("event", ::WSAGetLastError()));
    if (::WSAEventSelect(s, readable, FD_READ) != 0) return fail(osError("event select", ::WSAGetLastError()));
    return {};
  }
  // Until a datagram may be there, close() or the deadline: false on the deadline.
  bool waitReadable(std::chrono::steady_clock::time_point deadline, bool noDeadline) {
    DWORD ms = WSA_INFINITE;
    if (!noDeadline) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= decltype(left)::zero()) return false;
      ms = DWORD(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0x7fffffff));
    }
    WSAEVENT both[2] = {closing, readable};
    ::WSAWaitForMultipleEvents(2, both, FALSE, ms, FALSE);
    // The next recvfrom re-arms FD_READ when more is queued.
    ::WSAResetEvent(readable);
    return true;
  }
};

size_t UdpSocket::growBuffers(size_t bytes) {
  const int want = int(std::min<size_t>(bytes, size_t(INT_MAX / 2)));
  for (int opt : {SO_RCVBUF, SO_SNDBUF})
    (void)::setsockopt(impl_->s, SOL_SOCKET, opt, reinterpret_cast<const char*>(&want), sizeof want);
  int got = 0;
  int len = sizeof got;
  (void)::getsockopt(impl_->s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&got), &len);
  return size_t(got > 0 ? got : 0);
}

namespace {

Result<SOCKET> openSocket() {
  if (auto r = startup(); !r) return fail(r.error());
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return fail(osError("socket", ::WSAGetLastError()));
  u_long nb = 1;
  ::ioctlsocket(s, FIONBIO, &nb);
  BOOL off = FALSE;
  DWORD got = 0;
  ::WSAIoctl(s, kSioUdpConnReset, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
  return s;
}

}  // namespace

Result<UdpAddr> resolveUdp4(std::string_view hostPort) {
  if (auto r = startup(); !r) return fail(r.error());
  auto hp = splitHostPort(hostPort);
  if (!hp) return fail(hp.error());
  const std::string& host = hp->host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return fail(errorf("resolve %s: winsock error %d", host, rc));
  UdpAddr a = fromSockaddr(*reinterpret_cast<sockaddr_in*>(res->ai_addr));
  ::freeaddrinfo(res);
  a.port = hp->port;
  return a;
}

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::~UdpSocket() = default;

Result<std::unique_ptr<UdpSocket>> UdpSocket::dial(const UdpAddr& remote) {
  auto s = openSocket();
  if (!s) return fail(s.error());
  auto impl = std::make_unique<Impl>();
  impl->s = *s;
  if (auto ev = impl->events(); !ev) return fail(ev.error());
  sockaddr_in sa = toSockaddr(remote);
  if (::connect(impl->s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(osError("connect", ::WSAGetLastError()));
  std::unique_ptr<UdpSocket> u(new UdpSocket(std::move(impl)));
  u->local_ = boundAddr(u->impl_->s);
  u->remote_ = remote;
  return u;
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::listen(const UdpAddr& local) {
  auto s = openSocket();
  if (!s) return fail(s.error());
  auto impl = std::make_unique<Impl>();
  impl->s = *s;
  if (auto ev = impl->events(); !ev) return fail(ev.error());
  sockaddr_in sa = toSockaddr(local);
  if (::bind(impl->s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(osError("bind", ::WSAGetLastError()));
  std::unique_ptr<UdpSocket> u(new UdpSocket(std::move(impl)));
  u->local_ = boundAddr(u->impl_->s);
  return u;
}

void UdpSocket::close() {
  if (closed_.exchange(true)) return;
  ::shutdown(impl_->s, SD_BOTH);
  ::WSASetEvent(impl_->closing);
}

Result<size_t> UdpSocket::send(std::span<const uint8_t> data, Duration wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (closed_) return fail(UdpClosed);
    int n = ::send(impl_->s, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0);
    if (n != SOCKET_ERROR) return static_cast<size_t>(n);
    int e = ::WSAGetLastError();
    if (e == WSAECONNREFUSED || e == WSAECONNRESET) return fail(UdpRefused);
    if (!wouldBlock(e)) return fail(osError("send", e));
    if (!waitReady(impl_->s, true, deadline, false)) return fail(UdpBufferFull);
  }
}

// Winsock has no call that writes several datagrams: one send each, without waiting between.
Result<size_t> UdpSocket::sendBatch(std::span<const std::span<const uint8_t>> msgs, Duration wait) {
  const size_t n = std::min(msgs.size(), kUdpBatchMax);
  size_t sent = 0;
  while (sent < n) {
    auto r = send(msgs[sent], wait);
    if (!r) {
      if (sent == 0) return fail(r.error());
      break;
    }
    sent++;
  }
  return sent;
}

Result<size_t> UdpSocket::sendTo(std::span<const uint8_t> data, const UdpAddr& to) {
  sockaddr_in sa = toSockaddr(to);
  auto deadline = std::chrono::steady_clock::now() + kCloseSlice;
  for (;;) {
    if (closed_) return fail(UdpClosed);
    int n = ::sendto(impl_->s, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                     reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n != SOCKET_ERROR) return static_cast<size_t>(n);
    int e = ::WSAGetLastError();
    if (!wouldBlock(e)) return fail(osError("sendto", e));
    if (!waitReady(impl_->s, true, deadline, false)) return fail(UdpBufferFull);
  }
}

// One wait for the first datagram, then non-blocking reads of what is already queued.
Result<size_t> UdpSocket::recvBatch(std::span<UdpDatagram> msgs, Duration timeout) {
  const size_t n = std::min(msgs.size(), kUdpBatchMax);
  if (n == 0) return size_t{0};
  UdpAddr from;
  auto first = recvFrom(msgs[0].buf, from, timeout);
  if (!first) return fail(first.error());
  msgs[0].len = *first;
  size_t got = 1;
  while (got < n) {
    if (closed_) break;
    sockaddr_in sa{};
    int len = sizeof sa;
    auto& m = msgs[got];
    int r = ::recvfrom(impl_->s, reinterpret_cast<char*>(m.buf.data()), static_cast<int>(m.buf.size()), 0,
                       reinterpret_cast<sockaddr*>(&sa), &len);
    if (r != SOCKET_ERROR) {
      m.len = static_cast<size_t>(r);
    } else if (::WSAGetLastError() == WSAEMSGSIZE) {
      m.len = m.buf.size();
    } else {
      break;  // nothing more queued (or an error the next read reports)
    }
    got++;
  }
  return got;
}

Result<size_t> UdpSocket::recvFrom(std::span<uint8_t> buf, UdpAddr& from, Duration timeout) {
  bool noDeadline = timeout == kNoDeadline;
  auto deadline = noDeadline ? std::chrono::steady_clock::time_point::max()
                             : std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  for (;;) {
    if (closed_) return fail(UdpClosed);
    sockaddr_in sa{};
    int len = sizeof sa;
    int n = ::recvfrom(impl_->s, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                       reinterpret_cast<sockaddr*>(&sa), &len);
    if (closed_) return fail(UdpClosed);
    if (n != SOCKET_ERROR) {
      from = fromSockaddr(sa);
      return static_cast<size_t>(n);
    }
    int e = ::WSAGetLastError();
    // A datagram longer than the buffer arrives truncated, as it does elsewhere.
    if (e == WSAEMSGSIZE) {
      from = fromSockaddr(sa);
      return buf.size();
    }
    if (!wouldBlock(e)) return fail(osError("recv", e));
    if (!impl_->waitReadable(deadline, noDeadline)) return fail(UdpTimeout);
  }
}

}  // namespace orvik::sys
