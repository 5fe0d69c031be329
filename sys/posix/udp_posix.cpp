#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "sys/udp.h"
#include "sys/udp_sockaddr.h"
#include "sys/posix/posix_error.h"

namespace orvik::sys {

namespace {

// The longest a send waits for room in a full send buffer. Reads without a deadline wait
// unbounded: close() shuts the socket down, which wakes a poll on it at once.
constexpr auto kCloseSlice = std::chrono::milliseconds(100);

Error osError(const char* op, int e) { return posix::errnoErrorf(e, "udp %s", op); }

Result<int> openSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(osError("socket", errno));
  return fd;
}

UdpAddr boundAddr(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return fromSockaddr(sa);
}

}  // namespace

struct UdpSocket::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

size_t UdpSocket::growBuffers(size_t bytes) {
  const int want = int(std::min<size_t>(bytes, size_t(INT_MAX / 2)));
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
    if (::setsockopt(impl_->fd, SOL_SOCKET, forced, &want, sizeof want) != 0)
      (void)::setsockopt(impl_->fd, SOL_SOCKET, plain, &want, sizeof want);
  int got = 0;
  socklen_t len = sizeof got;
  (void)::getsockopt(impl_->fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
  return size_t(got > 0 ? got : 0);
}

Result<UdpAddr> resolveUdp4(std::string_view hostPort) {
  auto hp = splitHostPort(hostPort);
  if (!hp) return fail(hp.error());
  const std::string& host = hp->host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return fail(errorf("resolve %s: %s", host, ::gai_strerror(rc)));
  UdpAddr a = fromSockaddr(*reinterpret_cast<sockaddr_in*>(res->ai_addr));
  ::freeaddrinfo(res);
  a.port = hp->port;
  return a;
}

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::~UdpSocket() = default;

Result<std::unique_ptr<UdpSocket>> UdpSocket::dial(const UdpAddr& remote) {
  auto fd = openSocket();
  if (!fd) return fail(fd.error());
  auto impl = std::make_unique<Impl>();
  impl->fd = *fd;
  sockaddr_in sa = toSockaddr(remote);
  if (::connect(impl->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(osError("connect", errno));
  std::unique_ptr<UdpSocket> s(new UdpSocket(std::move(impl)));
  s->local_ = boundAddr(s->impl_->fd);
  s->remote_ = remote;
  return s;
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::listen(const UdpAddr& local) {
  auto fd = openSocket();
  if (!fd) return fail(fd.error());
  auto impl = std::make_unique<Impl>();
  impl->fd = *fd;
  sockaddr_in sa = toSockaddr(local);
  if (::bind(impl->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(osError("bind", errno));
  std::unique_ptr<UdpSocket> s(new UdpSocket(std::move(impl)));
  s->local_ = boundAddr(s->impl_->fd);
  return s;
}

void UdpSocket::close() {
  if (closed_.exchange(true)) return;
  // Wakes a read blocked in poll at once (also on an unconnected socket, which reports
  // ENOTCONN but is shut down all the same).
  ::shutdown(impl_->fd, SHUT_RDWR);
}

namespace {

// Waits until the socket is ready for `events`, the deadline passes or the socket is closed.
// Returns false on a deadline, true otherwise (the caller then retries the operation).
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline, bool noDeadline) {
  int ms = -1;
  if (!noDeadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) return false;
    ms = static_cast<int>(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
  }
  pollfd p{fd, events, 0};
  ::poll(&p, 1, ms);
  return true;
}

}  // namespace

Result<size_t> UdpSocket::send(std::span<const uint8_t> data, Duration wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (closed_) return fail(UdpClosed);
    ssize_t n = ::send(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED) return fail(UdpRefused);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(osError("send", errno));
    // A full send buffer drains quickly; past the slice the datagram is given up.
    if (!waitReady(impl_->fd, POLLOUT, deadline, false)) return fail(UdpBufferFull);
  }
}

Result<size_t> UdpSocket::sendBatch(std::span<const std::span<const uint8_t>> msgs, Duration wait) {
  const size_t n = std::min(msgs.size(), kUdpBatchMax);
  if (n == 0) return size_t{0};
  mmsghdr hdrs[kUdpBatchMax];
  iovec iov[kUdpBatchMax];
  std::memset(hdrs, 0, sizeof(mmsghdr) * n);
  for (size_t i = 0; i < n; i++) {
    iov[i] = {const_cast<uint8_t*>(msgs[i].data()), msgs[i].size()};
    hdrs[i].msg_hdr.msg_iov = &iov[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (closed_) return fail(UdpClosed);
    int sent = ::sendmmsg(impl_->fd, hdrs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    // A short count: the next datagram would block or fail; the caller goes on from there.
    if (sent > 0) return static_cast<size_t>(sent);
    if (sent == 0) continue;
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED) return fail(UdpRefused);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(osError("send", errno));
    if (!waitReady(impl_->fd, POLLOUT, deadline, false)) return fail(UdpBufferFull);
  }
}

Result<size_t> UdpSocket::sendTo(std::span<const uint8_t> data, const UdpAddr& to) {
  sockaddr_in sa = toSockaddr(to);
  auto deadline = std::chrono::steady_clock::now() + kCloseSlice;
  for (;;) {
    if (closed_) return fail(UdpClosed);
    ssize_t n = ::sendto(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(osError("sendto", errno));
    if (!waitReady(impl_->fd, POLLOUT, deadline, false)) return fail(UdpBufferFull);
  }
}

Result<size_t> UdpSocket::recvBatch(std::span<UdpDatagram> msgs, Duration timeout) {
  const size_t n = std::min(msgs.size(), kUdpBatchMax);
  if (n == 0) return size_t{0};
  mmsghdr hdrs[kUdpBatchMax];
  iovec iov[kUdpBatchMax];
  std::memset(hdrs, 0, sizeof(mmsghdr) * n);
  for (size_t i = 0; i < n; i++) {
    iov[i] = {msgs[i].buf.data(), msgs[i].buf.size()};
    hdrs[i].msg_hdr.msg_iov = &iov[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  bool noDeadline = timeout == kNoDeadline;
  auto deadline = noDeadline ? std::chrono::steady_clock::time_point::max()
                             : std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  for (;;) {
    if (closed_) return fail(UdpClosed);
    // The socket does not block: this returns what is queued now, or EAGAIN.
    int got = ::recvmmsg(impl_->fd, hdrs, static_cast<unsigned>(n), 0, nullptr);
    if (closed_) return fail(UdpClosed);
    if (got > 0) {
      for (int i = 0; i < got; i++) msgs[i].len = std::min<size_t>(hdrs[i].msg_len, msgs[i].buf.size());
      return static_cast<size_t>(got);
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(osError("recv", errno));
    if (!waitReady(impl_->fd, POLLIN, deadline, noDeadline)) return fail(UdpTimeout);
  }
}

Result<size_t> UdpSocket::recvFrom(std::span<uint8_t> buf, UdpAddr& from, Duration timeout) {
  bool noDeadline = timeout == kNoDeadline;
  auto deadline = noDeadline ? std::chrono::steady_clock::time_point::max()
                             : std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  for (;;) {
    if (closed_) return fail(UdpClosed);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(impl_->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (closed_) return fail(UdpClosed);
    if (n >= 0) {
      from = fromSockaddr(sa);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(osError("recv", errno));
    if (!waitReady(impl_->fd, POLLIN, deadline, noDeadline)) return fail(UdpTimeout);
  }
}

}  // namespace orvik::sys
