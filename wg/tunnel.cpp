#include "wg/tunnel.h"


#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/stop_wake.h"
#include "sys/thread_priority.h"
#include "wg/constants.h"
#include "wg/crypto.h"
#include "wg/errors.h"
#include "wg/initiation_pace.h"

namespace orvik::wg {

namespace {

// Largest packet Send can carry: an IPv4 total length is 16 bits.
constexpr size_t kMaxPacket = 65535;
constexpr size_t kMaxPadded = (kMaxPacket + 15) / 16 * 16;

// IPv4 header fields looked at on delivery.
constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv4TotalLength = 2;

void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLE32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
uint64_t getLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

}  // namespace

size_t paddedLength(size_t len, int mtu) {
  size_t p = (len + 15) / 16 * 16;
  if (mtu > 0 && static_cast<size_t>(mtu) < p && static_cast<size_t>(mtu) >= len) return static_cast<size_t>(mtu);
  return p;
}

Result<std::unique_ptr<Tunnel>> Tunnel::New(RecvFunc onRecv, ErrorFunc onError, const Config& cfg, Clock& clock) {
  if (!onRecv) return orvik::fail("tunnel: receive callback required");
  auto pub = publicKey(cfg.PrivateKey);
  if (!pub) return orvik::fail(pub.error());
  auto remote = sys::resolveUdp4(cfg.Endpoint);
  if (!remote) return orvik::fail(remote.error());
  auto conn = sys::UdpSocket::dial(*remote);
  if (!conn) return orvik::fail(conn.error());
  return std::unique_ptr<Tunnel>(
      new Tunnel(std::move(onRecv), std::move(onError), cfg, clock, cfg.PrivateKey, *pub, std::move(*conn)));
}

Tunnel::Tunnel(RecvFunc onRecv, ErrorFunc onError, const Config& cfg, Clock& clock, Key staticKey, PublicKey ourPub,
               std::unique_ptr<sys::UdpSocket> conn)
    : cfg_(cfg),
      clock_(clock),
      static_(staticKey),
      ourPub_(ourPub),
      remote_(conn->remoteAddr()),
      onRecv_(std::move(onRecv)),
      onError_(std::move(onError)),
      conn_(std::move(conn)),
      cookies_(cfg.PeerPublic),
      plain_(kMaxPadded),
      wire_(messageTransportHeaderSize + kMaxPadded + aeadTagSize) {}

Tunnel::~Tunnel() {
  Close();
  // The jthreads join here: the receive task ends with its read, the timer task at its wait.
}

void Tunnel::OnLost(LostFunc f) { onLost_ = std::move(f); }

void Tunnel::Start() {
  if (started_.exchange(true) || closed_) return;
  // Made here, not on the timer task, so that its first tick is one period after Start.
  ticker_ = clock_.ticker(timerPeriod);
  reader_ = std::jthread([this] { readLoop(); });
  timer_ = std::jthread([this](std::stop_token) { timerLoop(done_.get_token()); });
  awaitInitiationSpacing(cfg_.PeerPublic);  // the server's probe may have just gone out
  std::lock_guard lk(mu_);
  startHandshakeLocked();
}

void Tunnel::Close() {
  if (closed_.exchange(true)) return;
  requestStop(done_);  // wakes the timer task's wait at once on every platform
  // A renewal that swaps the socket after this sees closed_ and closes the new one itself.
  currentConn()->close();
}

sys::UdpAddr Tunnel::RemoteAddr() const { return remote_; }
int Tunnel::LocalPort() const { return currentConn()->localAddr().port; }

std::shared_ptr<sys::UdpSocket> Tunnel::currentConn() const {
  std::lock_guard lk(connMu_);
  return conn_;
}

bool Tunnel::renewSocketLocked() {
  auto fresh = sys::UdpSocket::dial(remote_);
  if (!fresh) return false;
  std::shared_ptr<sys::UdpSocket> old;
  {
    std::lock_guard lk(connMu_);
    old = std::exchange(conn_, std::shared_ptr<sys::UdpSocket>(std::move(*fresh)));
  }
  if (closed_) conn_->close();
  old->close();  // the receive task's read on it ends, and it moves to the new one
  renewal_.renewed();
  cookies_.forget();  // the server's cookie named the old socket's address
  return true;
}

wg::Stats Tunnel::Stats() {
  std::lock_guard lk(mu_);
  return stats_;
}

bool Tunnel::Up() {
  std::lock_guard lk(mu_);
  return cur_ && clock_.now() - cur_->kp.created < rejectAfterTime;
}

bool Tunnel::Live() {
  std::lock_guard lk(mu_);
  return liveness_.live();
}

bool Tunnel::usableLocked(const session& k, Clock::Mono now) const {
  return now - k.kp.created < rejectAfterTime && k.kp.sendCounter < sendCounterLimit;
}

void Tunnel::Send(std::span<const uint8_t> pkt) {
  if (pkt.size() > kMaxPacket) return;  // cannot be an IPv4 packet
  std::lock_guard lk(mu_);
  auto now = clock_.now();
  if (cur_ && usableLocked(*cur_, now)) {
    sendLocked(*cur_, pkt);
    if (now - cur_->kp.created >= rekeyAfterTime) startHandshakeLocked();
    return;
  }
  if (queueLen_ < queueBound) {
    queue_[(queueHead_ + queueLen_) % queueBound].assign(pkt.begin(), pkt.end());
    queueLen_++;
  }
  startHandshakeLocked();
}

void Tunnel::sendLocked(session& k, std::span<const uint8_t> pkt) {
  size_t padded = paddedLength(pkt.size(), cfg_.MTU);
  if (!pkt.empty()) std::memcpy(plain_.data(), pkt.data(), pkt.size());
  std::memset(plain_.data() + pkt.size(), 0, padded - pkt.size());

  uint64_t counter = k.kp.sendCounter;
  uint8_t* w = wire_.data();
  w[0] = messageTransportType;
  w[1] = w[2] = w[3] = 0;
  putLE32(w + 4, k.kp.remoteIndex);
  putLE64(w + 8, counter);
  size_t total = messageTransportHeaderSize + padded + aeadTagSize;
  auto sealed = aeadSeal(counter, std::span<const uint8_t>(plain_.data(), padded), {}, k.kp.send,
                         std::span<uint8_t>(w + messageTransportHeaderSize, padded + aeadTagSize));
  // The counter is spent whatever happens next: it must never carry two different messages.
  k.kp.sendCounter++;
  if (!sealed) return;
  // One clock reading per packet, for both: the write is quick next to a tick.
  auto now = clock_.now();
  // Handed to the network, answered or not: a send that fails is as unanswered as a lost one.
  if (!pkt.empty()) liveness_.dataSent(now);
  if (auto n = conn_->send(std::span<const uint8_t>(w, total)); !n) {
    renewal_.sendFailed(n.error());
    return;
  }
  stats_.TxBytes += pkt.size();
  lastTx_ = now;
}

void Tunnel::startHandshakeLocked() {
  if (hs_ && clock_.now() - hs_->sentAt < rekeyTimeout) return;
  initiateLocked();
}

void Tunnel::initiateLocked() {
  if (!hs_) hsStarted_ = clock_.now();
  auto init = createInit(static_, cfg_.PeerPublic, clock_);
  if (!init) {
    if (!initFailReported_) fail(init.error());
    initFailReported_ = true;
    return;
  }
  initFailReported_ = false;
  cookies_.stamp(init->msg, clock_.now());
  // Replaces any earlier initiation: only a response to the newest one can match.
  hs_ = std::move(init->hs);
  noteInitiation(cfg_.PeerPublic);
  if (auto n = conn_->send(init->msg); !n) renewal_.sendFailed(n.error());
}

void Tunnel::fail(const Error& err) {
  reports_++;
  if (!onError_) return;
  std::thread([cb = onError_, err] { cb(err); }).detach();
}

void Tunnel::reportLost() {
  if (!onLost_) return;
  std::thread([cb = onLost_] { cb(errs::RelayLost); }).detach();
}

void Tunnel::readLoop() {
  // The receive task also injects the replies: both ahead of the game's own threads.
  (void)sys::raiseThreadPriority();
  std::vector<uint8_t> buf(receiveBufferSize);
  auto conn = currentConn();
  while (true) {
    auto n = conn->recv(buf);
    if (!n) {
      if (closed_) return;
      if (auto now = currentConn(); now != conn) {  // re-opened: read the new socket
        conn = std::move(now);
        continue;
      }
      if (n.error().is(sys::UdpTimeout)) continue;
      // This socket was closed under the read while the tunnel goes on: its replacement is
      // about to be current. A real pause, not the injected clock's: nothing else moves it.
      if (n.error().is(sys::UdpClosed)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      clock_.sleepFor(readErrorPause, done_.get_token());
      continue;
    }
    receive(std::span<const uint8_t>(buf.data(), *n));
  }
}

void Tunnel::receive(std::span<const uint8_t> msg) {
  if (msg.size() < 4) return;
  switch (msg[0]) {
    case messageResponseType: {
      std::vector<uint8_t> copy(msg.begin(), msg.end());
      handleResponse(copy);
      break;
    }
    case messageCookieReplyType:
      if (msg.size() == messageCookieReplySize) handleCookieReply(msg);
      break;
    case messageTransportType:
      if (msg.size() >= messageKeepaliveSize) handleData(msg);
      break;
    default:
      break;
  }
}

void Tunnel::handleResponse(std::span<const uint8_t> msg) {
  std::lock_guard lk(mu_);
  if (!hs_) return;
  auto kp = consumeResponse(*hs_, static_, msg, ourPub_, cfg_.PSK, clock_);
  if (!kp) return;  // not an answer to the initiation in flight; it stays in flight
  auto now = clock_.now();
  stats_.HandshakeRTT = now - hs_->sentAt;
  stats_.LastHandshake = now;
  hs_.reset();
  liveness_.received();
  prev_ = std::move(cur_);
  cur_ = std::make_shared<session>(session{std::move(*kp), {}});
  if (queueLen_ == 0) {
    sendLocked(*cur_, {});
    return;
  }
  for (size_t i = 0; i < queueLen_; i++) {
    auto& slot = queue_[(queueHead_ + i) % queueBound];
    sendLocked(*cur_, slot);
    slot.clear();
  }
  queueHead_ = queueLen_ = 0;
}

// A server under load answered our initiation with a cookie instead: it stays in flight, and
// its retransmission and every initiation while the cookie is fresh carry mac2.
void Tunnel::handleCookieReply(std::span<const uint8_t> msg) {
  std::lock_guard lk(mu_);
  if (!hs_) return;
  (void)cookies_.consume(msg, clock_.now());
}

void Tunnel::handleData(std::span<const uint8_t> msg) {
  uint32_t receiver = getLE32(msg.data() + 4);
  uint64_t counter = getLE64(msg.data() + 8);
  std::shared_ptr<session> k;
  Key recvKey;
  {
    std::lock_guard lk(mu_);
    if (prev_ && prev_->kp.localIndex == receiver)
      k = prev_;
    else if (cur_ && cur_->kp.localIndex == receiver)
      k = cur_;
    if (!k || clock_.now() - k->kp.created >= rejectAfterTime) return;
    recvKey = k->kp.recv;
  }
  auto sealed = msg.subspan(messageTransportHeaderSize);
  std::vector<uint8_t> plain(sealed.size() - aeadTagSize);
  if (!aeadOpen(counter, sealed, {}, recvKey, plain)) return;
  {
    std::lock_guard lk(mu_);
    if (!k->replay.check(counter)) return;
    liveness_.received();
    stats_.LastRx = clock_.now();
    stats_.RxBytes += plain.size();
  }
  if (plain.empty()) return;  // keepalive
  if ((plain[0] >> 4) != 4 || plain.size() < kIPv4MinHeader) return;
  size_t total = (size_t{plain[kIPv4TotalLength]} << 8) | plain[kIPv4TotalLength + 1];
  if (total >= kIPv4MinHeader && total <= plain.size()) plain.resize(total);
  onRecv_(std::move(plain));
}

void Tunnel::timerLoop(std::stop_token st) {
  while (ticker_->wait(st)) {
    // The tick's own time: the checks below are one tick apart only if what happens before they
    // run (the route lookup, the spacing wait) does not push their time past the next tick's.
    const auto tickAt = clock_.now();
    // Outside mu_ (a socket opened and closed): where the system would send from now.
    auto route = routeSource(remote_);
    bool initiationDue;
    {
      std::lock_guard lk(mu_);
      initiationDue = liveness_.peek(tickAt) == Liveness::Action::initiate ||
                      renewal_.due(route, conn_->localAddr().ip);
    }
    // Outside mu_: the wait is real time (the servers' flood rule) and senders must not stall.
    if (initiationDue) awaitInitiationSpacing(cfg_.PeerPublic);
    std::lock_guard lk(mu_);
    ticks_++;
    auto now = clock_.now();
    // A new socket handshakes at once, from its new address.
    bool initiated = !closed_ && renewal_.due(route, conn_->localAddr().ip) && renewSocketLocked();
    if (initiated) initiateLocked();
    switch (liveness_.tick(tickAt)) {
      case Liveness::Action::initiate:
        if (!initiated) initiateLocked();
        break;
      case Liveness::Action::lost:
        reportLost();
        break;
      case Liveness::Action::none:
        break;
    }
    if (!hs_) {
      if (!cur_ || now - cur_->kp.created >= rekeyAfterTime) {
        startHandshakeLocked();
      } else if (cfg_.Keepalive > std::chrono::seconds::zero() && now - lastTx_ >= cfg_.Keepalive &&
                 cur_->kp.sendCounter < sendCounterLimit) {
        sendLocked(*cur_, {});
      }
      continue;
    }
    if (now - hsStarted_ > rekeyAttemptTime) {
      hs_.reset();
      for (auto& slot : queue_) slot.clear();
      queueHead_ = queueLen_ = 0;
      fail(errs::HandshakeTimedOut);
    } else if (now - hs_->sentAt >= rekeyTimeout) {
      startHandshakeLocked();
    }
  }
}

}  // namespace orvik::wg
