// IPv4 UDP sockets: name resolution, connected and bound sockets, reads with a deadline.
//
// Reads poll in short slices so that close() from another task ends a pending read on every
// platform, without relying on how a platform wakes a blocked call on a closed handle.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvik::sys {

// The most datagrams one batch call moves (a larger batch is taken in part: see the calls).
inline constexpr size_t kUdpBatchMax = 64;

// One datagram of a batch read: the buffer it may fill and, after the read, how much it did.
struct UdpDatagram {
  std::span<uint8_t> buf;
  size_t len = 0;
};

// A read that ran into its deadline.
extern const Error UdpTimeout;
// An operation on a socket that close() has ended.
extern const Error UdpClosed;
// A send given up because the send buffer stayed full: the network is busy, not gone.
extern const Error UdpBufferFull;
// A send to a port that answered "unreachable" (ICMP) before: the path works, nobody listens.
extern const Error UdpRefused;

struct UdpAddr {
  std::array<uint8_t, 4> ip{};  // network order
  uint16_t port = 0;            // host order

  std::string str() const;  // "a.b.c.d:port"
  friend bool operator==(const UdpAddr&, const UdpAddr&) = default;
};

// Resolves "host:port" (a name or a dotted address) to its first IPv4 address.
Result<UdpAddr> resolveUdp4(std::string_view hostPort);

class UdpSocket {
 public:
  using Duration = std::chrono::nanoseconds;
  // No deadline: the read waits until a datagram arrives or the socket is closed.
  static constexpr Duration kNoDeadline = Duration::max();

  // A socket on any free local port, connected to `remote`.
  static Result<std::unique_ptr<UdpSocket>> dial(const UdpAddr& remote);
  // A socket bound to `local` (port 0: any free port), not connected.
  static Result<std::unique_ptr<UdpSocket>> listen(const UdpAddr& local);

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // How long a send waits for room in a full send buffer before it gives the datagram up
  // (UdpBufferFull). Zero: not at all, for a caller that must not wait (one holding a lock).
  static constexpr Duration kSendWait = std::chrono::milliseconds(100);

  // Connected sockets only.
  Result<size_t> send(std::span<const uint8_t> data, Duration wait = kSendWait);
  // Waits up to `timeout` for one datagram; UdpTimeout when none came, UdpClosed after close().
  Result<size_t> recv(std::span<uint8_t> buf, Duration timeout = kNoDeadline);

  // Several datagrams per call where the platform has it (recvmmsg, sendmmsg; elsewhere one
  // call per datagram, still without waiting between them). Connected sockets only.
  //
  // Waits like recv for the first datagram, then takes those already queued, up to
  // min(msgs.size(), kUdpBatchMax), without waiting: the number of entries filled, in arrival
  // order. A datagram longer than its buffer is cut to it, as recv does.
  Result<size_t> recvBatch(std::span<UdpDatagram> msgs, Duration timeout = kNoDeadline);
  // Writes datagrams in order, up to min(msgs.size(), kUdpBatchMax), and stops at the first that
  // fails: the number written, or that datagram's failure (the errors of send) when it is the
  // first. So a caller writes the rest from where it stopped, and skips one on an error.
  Result<size_t> sendBatch(std::span<const std::span<const uint8_t>> msgs, Duration wait = kSendWait);

  Result<size_t> sendTo(std::span<const uint8_t> data, const UdpAddr& to);

  // Asks for receive and send buffers of `bytes` each, so that a burst the reading task has not
  // taken yet waits in the socket instead of being dropped. Where the system caps the size (on
  // Linux net.core.rmem_max), a privileged process passes the cap; others get the cap. The
  // receive buffer's size as the system reports it afterwards.
  size_t growBuffers(size_t bytes);
  Result<size_t> recvFrom(std::span<uint8_t> buf, UdpAddr& from, Duration timeout = kNoDeadline);

  // Ends pending and later operations with UdpClosed. Safe from any task, more than once; the
  // handle itself is released by the destructor, so a racing read never sees a reused handle.
  void close();
  bool closed() const { return closed_.load(); }

  UdpAddr localAddr() const { return local_; }
  UdpAddr remoteAddr() const { return remote_; }

 private:
  struct Impl;
  explicit UdpSocket(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};
  UdpAddr local_;
  UdpAddr remote_;
};

}  // namespace orvik::sys
