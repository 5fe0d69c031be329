// The running tunnel: one UDP socket to one WireGuard server, the initiator's handshake with
// retransmission and give-up (and the responder's, for the server's own initiations), transport
// encryption, anti-replay, keepalives and rekeying by age.
//
// Lock order: the owner's locks, then buildMu_, then mu_, then connMu_. Nothing else is locked
// under mu_, and no callback runs with it held: initiations are built (two key agreements and
// the process-wide timestamp mutex) with it released. The tick's rules and Send only ask for
// one under mu_ (requestInitiationLocked); the task that asked builds it once it let mu_ go.
// Nothing waits under mu_: a write that finds the socket's buffer full drops what is left.
// The send ring's mutex (wg/send_ring.h) is never held together with another lock of the
// tunnel.
//
// Bulk traffic moves in batches: the receive task reads what the socket has queued in one call
// and takes mu_ twice per batch, not per packet; senders copy their packet into the send ring
// and return, and whichever of them finds no drain running seals and writes the ring's packets
// in order, several per socket call, so senders never queue up behind each other's writes.
// When to handshake and when to send keepalives is decided by wg/timers and wg/liveness, pure
// state the tunnel feeds with its clock's times.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "route/sender.h"
#include "sys/udp.h"
#include "wg/config.h"
#include "wg/cookie.h"
#include "wg/handshake.h"
#include "wg/key.h"
#include "wg/liveness.h"
#include "wg/replay_window.h"
#include "wg/send_ring.h"
#include "wg/socket_renewal.h"
#include "wg/timers.h"

namespace orvik::wg {

// Packets and messages the tunnel dropped, by reason.
struct Drops {
  // Received:
  uint64_t Malformed = 0;        // too short for its type, or of no type we take
  uint64_t UnknownReceiver = 0;  // no keys of ours carry its receiver index
  uint64_t ExpiredKeys = 0;      // under keys past the reject age
  uint64_t Unauthentic = 0;      // did not open under its keys
  uint64_t Replayed = 0;         // its counter was seen before or is too old
  uint64_t NotIPv4 = 0;          // opened, but what it carries is no IPv4 packet
  uint64_t RefusedInitiation = 0;  // the server's initiation: not authentic, or its timestamp not newer
  // To send:
  uint64_t Oversize = 0;         // longer than an IPv4 packet can be
  uint64_t QueueFull = 0;        // no usable keys, and the queue waiting for them was full
  uint64_t GaveUp = 0;           // waiting for keys when the handshake was given up
  uint64_t Stale = 0;            // waited for keys longer than queueStaleAfter
  uint64_t SealFailed = 0;       // the cipher refused it
  uint64_t WriteFailed = 0;      // the socket refused it
  uint64_t BufferFull = 0;       // the socket's send buffer was full (never waited for under the lock)
};

struct Stats {
  uint64_t TxBytes = 0;              // packet lengths sent, before padding; keepalives add 0
  uint64_t RxBytes = 0;              // accepted plaintext lengths, padding included
  Clock::Mono LastHandshake{};       // when the last response was accepted
  Clock::Duration HandshakeRTT{};    // from building the last initiation to accepting its response
  Clock::Mono LastRx{};              // when the last transport message was accepted
  wg::Drops Dropped;
};

// Bytes of the plaintext that carries an L-byte packet: L rounded up to 16, unless a positive MTU
// lies between L and that (then the MTU, so a packet that fits the MTU never grows beyond it).
size_t paddedLength(size_t len, int mtu);

class Tunnel final : public route::Sender {
 public:
  // Each accepted IPv4 packet, on the receive task, in arrival order. The bytes are valid until
  // the callback returns (a buffer of the receive task, reused for later packets); the callee
  // may change them in place and must copy what it keeps.
  using RecvFunc = std::function<void(std::span<uint8_t> packet)>;
  // Each failure, on a task of its own.
  using ErrorFunc = std::function<void(const Error& err)>;
  // The relay stopped answering (errs::RelayLost), on a task of its own, once per silence. The
  // tunnel goes on trying; the handshake give-up still comes through ErrorFunc.
  using LostFunc = std::function<void(const Error& why)>;

  // Resolves the endpoint and opens the socket; sends nothing and starts no task.
  static Result<std::unique_ptr<Tunnel>> New(RecvFunc onRecv, ErrorFunc onError, const Config& cfg,
                                             Clock& clock = Clock::real());
  // Closes the tunnel and waits for its two tasks, so it must not run on the receive task (from
  // the receive callback); the error callback has a task of its own and may drop the tunnel.
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Set before Start().
  void OnLost(LostFunc f);
  // Starts the receive and timer tasks and sends the first initiation. Called once.
  void Start();
  // One IPv4 packet: encrypted and sent now (by this caller or a concurrent one), or queued
  // until keys are usable. Never fails; the bytes are copied before it returns.
  void Send(std::span<const uint8_t> pkt) override;
  // The same for several packets, in order.
  void SendBatch(std::span<const std::span<const uint8_t>> pkts) override;
  // Turns (route::Sender): a turn's packets enter the send ring after those of every earlier
  // turn. A turn that is not redeemed within kTurnWait stops holding the later ones back.
  uint64_t TakeTurn() override;
  void SendInTurn(uint64_t turn, std::span<const std::span<const uint8_t>> pkts) override;
  wg::Stats Stats();
  // Keys exist and are younger than the reject age.
  bool Up();
  // True except between a loss report and the next message accepted from the relay.
  bool Live();
  // Safe more than once and from any task (also from the callbacks).
  void Close();
  sys::UdpAddr RemoteAddr() const;
  // The local UDP port of the socket.
  int LocalPort() const;

 private:
  friend struct TunnelTestAccess;

  // One set of transport keys and the replay state of what arrived under them. Shared so that
  // the receive task can finish a message after mu_ was released and the keys rotated.
  struct session {
    keypair kp;
    replayWindow replay;
  };

  Tunnel(RecvFunc onRecv, ErrorFunc onError, const Config& cfg, Clock& clock, Key staticKey, PublicKey ourPub,
         std::unique_ptr<sys::UdpSocket> conn);

  void readLoop();
  // Datagrams from the server in arrival order, as one read of readLoop returned them. Decrypts
  // in place: the buffers are the receive task's.
  void receiveBatch(std::span<sys::UdpDatagram> msgs);
  // One handshake or cookie message.
  void receiveControl(std::span<const uint8_t> msg);
  // Consecutive transport messages of one batch.
  void handleData(std::span<sys::UdpDatagram> msgs);
  // Packets into the send ring (see SendRing::enqueue), then drained by this caller when it took
  // the drain role.
  void send(std::span<const std::span<const uint8_t>> pkts);
  // Seals and writes ring slots [first, first+n) (n ≤ the batch limit), taking mu_.
  void writeRun(size_t first, size_t n);
  // Caller holds mu_: the same.
  void sendSlotsLocked(size_t first, size_t n);
  void timerLoop(std::stop_token st);
  // One tick's rules, under mu_; what they send at once goes out, an initiation is only asked for.
  void tickOnce();
  void handleResponse(std::span<const uint8_t> msg);
  // The server's own initiation: answered, its keys held for receiving until the server sends
  // under them.
  void handleInitiation(std::span<const uint8_t> msg);
  // Caller holds mu_. New keys are current: `cur_` replaced by `k`, the attempt ended, and the
  // queue sent under them (or a keepalive when it is empty).
  void installKeysLocked(std::shared_ptr<session> k, Clock::Mono now);
  void handleCookieReply(std::span<const uint8_t> msg);
  // Caller holds mu_. Appends to the queue of packets waiting for keys, after dropping those that
  // waited too long, unless it is still full.
  void queueLocked(std::span<const uint8_t> pkt, Clock::Mono now);
  // Caller holds mu_. Drops the queue's packets that waited longer than queueStaleAfter at `now`.
  void dropStaleLocked(Clock::Mono now);
  // Caller holds mu_. `pkt` is not inside the tunnel's own scratch.
  void sendLocked(session& k, std::span<const uint8_t> pkt, Clock::Mono now);
  // Caller holds mu_. Turns the L-byte packet at msg + 16 (room for padding and tag behind it)
  // into a transport message under k: the message's length, or 0 when sealing failed. The
  // counter is spent either way.
  size_t sealLocked(session& k, uint8_t* msg, size_t len);
  // Caller holds mu_. Writes sealed messages in order, as few socket calls as the platform
  // allows; `lens` are the packets' own lengths (for TxBytes). Accounts each as sendLocked does,
  // as sent at `now`.
  void writeLocked(std::span<const std::span<const uint8_t>> msgs, std::span<const size_t> lens, Clock::Mono now);
  // A new initiation unless the one in flight is younger than the retransmit interval.
  void startHandshakeLocked(Clock::Mono now);
  // Asks for a new initiation, stamped `at` (when it was decided): `force` sends it even while
  // one younger than the retransmit interval is in flight (a check, a new socket's greeting).
  void requestInitiationLocked(Clock::Mono at, bool force);
  // Without mu_: builds and sends the initiation asked for, if any is still wanted. `spacing`:
  // waits out the server's flood spacing first and for another builder (the timer task and
  // Start); a sender skips when another task is building (that one serves).
  void initiateWanted(bool spacing);
  // Opens a new socket to the same server in place of conn_; false (conn_ kept) when it cannot.
  bool renewSocketLocked();
  // The same for a write that just failed hard, unless that was tried within the last period.
  bool renewNowLocked(Clock::Mono now);
  // The socket in use, for tasks that do not hold mu_.
  std::shared_ptr<sys::UdpSocket> currentConn() const;
  void fail(const Error& err);
  void reportLost();
  bool usableLocked(const session& k, Clock::Mono now) const;

  // Fixed after construction.
  const Config cfg_;
  Clock& clock_;
  const Key static_;
  const PublicKey ourPub_;
  const sys::UdpAddr remote_;  // the resolved endpoint; a renewed socket dials it again
  const RecvFunc onRecv_;
  const ErrorFunc onError_;
  LostFunc onLost_;  // set before Start, read-only afterwards

  // Held while an initiation is built and sent, so that they reach the server in the order of
  // their timestamps. Taken before mu_, never while holding it.
  std::mutex buildMu_;

  // Guards conn_ for readers without mu_; a leaf lock. conn_ is replaced (by renewSocketLocked)
  // only with both mu_ and connMu_ held, so holders of either may read it. Close and the receive
  // task take connMu_ alone.
  mutable std::mutex connMu_;

  // Guards every field from here to the send ring, and each session's kp.sendCounter and replay.
  std::mutex mu_;
  std::shared_ptr<sys::UdpSocket> conn_;
  SocketRenewal renewal_;
  std::shared_ptr<session> cur_;
  std::shared_ptr<session> prev_;  // the keys cur_ replaced; receive only
  // Keys from answering the server's initiation: receive only until the server sends under them
  // (then they become cur_), as a responder must not send first.
  std::shared_ptr<session> next_;
  Timestamp lastPeerTimestamp_{};  // of the last initiation of the server's that was answered
  std::optional<handshake> hs_;    // the initiation in flight (while timers_.inFlight())
  struct initiationRequest {
    Clock::Mono at;
    bool force;
  };
  std::optional<initiationRequest> wanted_;  // asked for, not yet built
  Timers timers_;
  cookieJar cookies_;              // the server's cookie for this socket: mac2 of our initiations
  // Packets waiting for keys: a ring of reused buffers, so that queueing allocates only until
  // each slot has grown to the packets it carries. Each holds the packet at offset 16 with room
  // for padding and tag, so that the flush seals it in place; queueLens_ are the packets' lengths.
  std::array<std::vector<uint8_t>, queueBound> queue_;
  std::array<size_t, queueBound> queueLens_{};
  std::array<Clock::Mono, queueBound> queuedAt_{};
  size_t queueHead_ = 0;
  size_t queueLen_ = 0;
  wg::Stats stats_;
  // Scratch of sendLocked: the whole datagram.
  std::vector<uint8_t> wire_;
  Liveness liveness_;
  // An initiation that cannot be built (a low-order server key) fails on every Send: it is
  // reported once, until one can be built again.
  bool initFailReported_ = false;

  // The packets on their way out; its own lock.
  SendRing ring_;

  // The receive task's buffers: one read fills several. Only the receive task (or a test on a
  // tunnel never started) uses them.
  static constexpr size_t rxBatch = 32;
  std::unique_ptr<uint8_t[]> rxSlots_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> started_{false};
  std::stop_source done_;
  std::unique_ptr<Ticker> ticker_;
  std::jthread reader_;
  std::jthread timer_;
};

}  // namespace orvik::wg
