#include "wg/tunnel.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "base/format.h"
#include "base/stop_wake.h"
#include "sys/thread_priority.h"
#include "wg/constants.h"
#include "wg/crypto.h"
#include "wg/errors.h"
#include "wg/initiation_pace.h"
#include "wg/transport.h"

namespace orvik::wg {

namespace {

// The socket's buffers: the system's default receive buffer holds a few hundred datagrams, and
// under bulk traffic the relay's bursts (the acknowledgements, and a game's answers among them)
// overflowed it before the receive task came round; this holds several thousand.
constexpr size_t kSocketBuffer = 4 << 20;

// Writes under mu_ never wait for room in the socket's buffer.
constexpr sys::UdpSocket::Duration noWait = sys::UdpSocket::Duration::zero();

// IPv4 header fields looked at on delivery.
constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv4TotalLength = 2;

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
  (*conn)->growBuffers(kSocketBuffer);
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
      timers_(cfg.Keepalive),
      cookies_(cfg.PeerPublic),
      wire_(maxTransportMessage),
      rxSlots_(std::make_unique_for_overwrite<uint8_t[]>(rxBatch * receiveBufferSize)) {}

Tunnel::~Tunnel() {
  Close();
  // The jthreads join here: the receive task ends with its read, the timer task at its wait.
}

void Tunnel::OnLost(LostFunc f) { onLost_ = std::move(f); }

void Tunnel::Start() {
  if (started_.exchange(true) || closed_) return;
  // The first initiation is stamped before the ticker begins: its retransmission is due at the
  // fifth tick, not the sixth.
  const auto startAt = clock_.now();
  // Made here, not on the timer task, so that its first tick is one period after Start.
  ticker_ = clock_.ticker(timerPeriod);
  reader_ = std::jthread([this] { readLoop(); });
  timer_ = std::jthread([this](std::stop_token) { timerLoop(done_.get_token()); });
  {
    std::lock_guard lk(mu_);
    startHandshakeLocked(startAt);
  }
  initiateWanted(true);  // after the spacing: the server's probe may have just gone out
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

bool Tunnel::renewNowLocked(Clock::Mono now) {
  if (closed_ || !renewal_.mayRenewNow(now)) return false;
  return renewSocketLocked();
}

bool Tunnel::renewSocketLocked() {
  auto fresh = sys::UdpSocket::dial(remote_);
  if (!fresh) return false;
  (*fresh)->growBuffers(kSocketBuffer);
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

void Tunnel::Send(std::span<const uint8_t> pkt) { send(std::span(&pkt, 1)); }

void Tunnel::SendBatch(std::span<const std::span<const uint8_t>> pkts) { send(pkts); }

void Tunnel::send(std::span<const std::span<const uint8_t>> pkts) {
  if (std::any_of(pkts.begin(), pkts.end(), [](auto p) { return p.size() > maxPacket; })) {
    // Cannot be IPv4 packets; the ring passes them by.
    std::lock_guard lk(mu_);
    for (auto p : pkts) stats_.Dropped.Oversize += p.size() > maxPacket;
  }
  bool drainer = false;
  auto write = [this](size_t first, size_t n) { writeRun(first, n); };
  ring_.enqueue(pkts, drainer, write);
  if (drainer) ring_.drain(write);
}

void Tunnel::writeRun(size_t first, size_t n) {
  bool asked;
  {
    std::lock_guard lk(mu_);
    sendSlotsLocked(first, n);
    asked = wanted_.has_value();
  }
  if (asked) initiateWanted(false);
}

uint64_t Tunnel::TakeTurn() { return ring_.takeTurn(); }

void Tunnel::SendInTurn(uint64_t turn, std::span<const std::span<const uint8_t>> pkts) {
  // The earlier turns' tasks are only deciding their packets: a few microseconds. The bound is
  // for a turn that is never redeemed (a task that ended between its read and its send).
  constexpr auto kTurnWait = std::chrono::milliseconds(10);
  ring_.awaitTurn(turn, kTurnWait);
  bool drainer = false;
  auto write = [this](size_t first, size_t n) { writeRun(first, n); };
  ring_.enqueue(pkts, drainer, write);
  ring_.turnDone(turn);
  if (drainer) ring_.drain(write);
}

void Tunnel::sendSlotsLocked(size_t first, size_t n) {
  std::array<std::span<const uint8_t>, SendRing::slotCount> msgs;
  std::array<size_t, SendRing::slotCount> lens;
  size_t m = 0;
  auto now = clock_.now();
  for (size_t i = first; i < first + n; i++) {
    uint8_t* slot = ring_.slot(i);
    const size_t len = ring_.length(i);
    if (cur_ && usableLocked(*cur_, now)) {
      if (size_t total = sealLocked(*cur_, slot, len)) {
        msgs[m] = {slot, total};
        lens[m++] = len;
      }
      continue;
    }
    queueLocked(std::span<const uint8_t>(slot + transportLayout::packet, len), now);
    timers_.packetWaiting();
    startHandshakeLocked(now);
  }
  if (m == 0) return;
  writeLocked(std::span(msgs.data(), m), std::span(lens.data(), m), now);
  if (now - cur_->kp.created >= rekeyAfterTime) startHandshakeLocked(now);
}

void Tunnel::dropStaleLocked(Clock::Mono now) {
  // Oldest first: the queue is in the order the packets came.
  while (queueLen_ > 0 && now - queuedAt_[queueHead_] > queueStaleAfter) {
    queue_[queueHead_].clear();
    queueHead_ = (queueHead_ + 1) % queueBound;
    queueLen_--;
    stats_.Dropped.Stale++;
  }
  if (queueLen_ == 0) queueHead_ = 0;
}

void Tunnel::queueLocked(std::span<const uint8_t> pkt, Clock::Mono now) {
  dropStaleLocked(now);
  if (queueLen_ == queueBound) {
    stats_.Dropped.QueueFull++;
    return;
  }
  size_t i = (queueHead_ + queueLen_) % queueBound;
  auto& slot = queue_[i];
  slot.resize(transportLayout::packet + paddedLength(pkt.size(), cfg_.MTU) + aeadTagSize);
  if (!pkt.empty()) std::memcpy(slot.data() + transportLayout::packet, pkt.data(), pkt.size());
  queueLens_[i] = pkt.size();
  queuedAt_[i] = now;
  queueLen_++;
}

size_t Tunnel::sealLocked(session& k, uint8_t* msg, size_t len) {
  size_t padded = paddedLength(len, cfg_.MTU);
  uint8_t* plain = msg + transportLayout::packet;
  std::memset(plain + len, 0, padded - len);
  uint64_t counter = k.kp.sendCounter;
  putTransportHeader(msg, k.kp.remoteIndex, counter);
  auto sealed = aeadSeal(counter, std::span<const uint8_t>(plain, padded), {}, k.kp.send,
                         std::span<uint8_t>(plain, padded + aeadTagSize));
  // The counter is spent whatever happens next: it must never carry two different messages.
  k.kp.sendCounter++;
  if (!sealed) {
    stats_.Dropped.SealFailed++;
    return 0;
  }
  return transportLayout::packet + padded + aeadTagSize;
}

void Tunnel::sendLocked(session& k, std::span<const uint8_t> pkt, Clock::Mono now) {
  if (!pkt.empty()) std::memcpy(wire_.data() + transportLayout::packet, pkt.data(), pkt.size());
  size_t total = sealLocked(k, wire_.data(), pkt.size());
  if (total == 0) return;
  const std::span<const uint8_t> msg(wire_.data(), total);
  const size_t len = pkt.size();
  writeLocked(std::span(&msg, 1), std::span(&len, 1), now);
}

void Tunnel::writeLocked(std::span<const std::span<const uint8_t>> msgs, std::span<const size_t> lens,
                         Clock::Mono now) {
  // Handed to the network, answered or not: a send that fails is as unanswered as a lost one.
  if (std::any_of(lens.begin(), lens.end(), [](size_t l) { return l > 0; })) liveness_.dataSent(now);
  size_t done = 0;
  while (done < msgs.size()) {
    // Never waits for room: under mu_ a wait would hold up the receive task and every sender.
    auto n = conn_->sendBatch(msgs.subspan(done), noWait);
    if (!n) {
      renewal_.sendFailed(n.error());
      if (n.error().is(sys::UdpBufferFull)) {
        // The rest would meet the same full buffer: dropped, as a full link drops them.
        stats_.Dropped.BufferFull += msgs.size() - done;
        return;
      }
      // The network under the socket changed (its address went): a new socket takes the same
      // message at once, instead of losing everything until the next tick's look.
      if (renewal_.failedHard() && renewNowLocked(now)) continue;
      stats_.Dropped.WriteFailed++;
      done++;  // that one is lost; the rest are tried
      continue;
    }
    for (size_t i = done; i < done + *n; i++) stats_.TxBytes += lens[i];
    timers_.sent(now);
    done += *n;
  }
}

void Tunnel::startHandshakeLocked(Clock::Mono now) {
  if (timers_.initiationDue(now)) requestInitiationLocked(now, false);
}

void Tunnel::requestInitiationLocked(Clock::Mono at, bool force) {
  // Requests not built yet merge: one initiation serves them all, stamped with the latest.
  if (wanted_)
    wanted_ = initiationRequest{std::max(wanted_->at, at), wanted_->force || force};
  else
    wanted_ = initiationRequest{at, force};
}

void Tunnel::initiateWanted(bool spacing) {
  std::unique_lock build(buildMu_, std::defer_lock);
  if (spacing)
    build.lock();
  else if (!build.try_lock())
    return;
  std::optional<initiationRequest> w;
  {
    std::lock_guard lk(mu_);
    w = std::exchange(wanted_, std::nullopt);
  }
  if (!w) return;
  // The wait is real time (the servers' flood rule); senders do not take it.
  if (spacing) awaitInitiationSpacing(cfg_.PeerPublic);
  auto init = createInit(static_, ourPub_, cfg_.PeerPublic, clock_);
  std::lock_guard lk(mu_);
  if (!init) {
    if (!initFailReported_) fail(init.error());
    initFailReported_ = true;
    return;
  }
  initFailReported_ = false;
  if (closed_) return;
  // Another task's initiation since this one was asked for serves; an ordinary one is still
  // due only when what is in flight is old enough.
  if (timers_.inFlight() && timers_.lastInitiation() >= w->at) return;
  if (!w->force && !timers_.initiationDue(w->at)) return;
  const auto at = w->at;
  // Stamped with the time it was decided (a tick's own time), not after its key agreements:
  // a later stamp would push the retransmission at the fifth tick on to the sixth.
  init->hs.sentAt = at;
  cookies_.stamp(init->msg, at);
  // Replaces any earlier initiation: only a response to the newest one can match.
  hs_ = std::move(init->hs);
  timers_.initiationSent(at);
  noteInitiation(cfg_.PeerPublic);
  if (auto n = conn_->send(init->msg, noWait); !n) renewal_.sendFailed(n.error());
}

void Tunnel::fail(const Error& err) {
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
  std::array<sys::UdpDatagram, rxBatch> msgs;
  for (size_t i = 0; i < rxBatch; i++) msgs[i].buf = {rxSlots_.get() + i * receiveBufferSize, receiveBufferSize};
  auto conn = currentConn();
  while (true) {
    auto n = conn->recvBatch(msgs);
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
    receiveBatch(std::span(msgs.data(), *n));
  }
}

void Tunnel::receiveBatch(std::span<sys::UdpDatagram> msgs) {
  auto isData = [](const sys::UdpDatagram& d) { return d.len >= 4 && d.buf[0] == messageTransportType; };
  size_t i = 0;
  while (i < msgs.size()) {
    if (!isData(msgs[i])) {
      receiveControl(std::span<const uint8_t>(msgs[i].buf.data(), msgs[i].len));
      i++;
      continue;
    }
    // A run of transport messages goes through together; a response between two runs changes
    // the keys for the messages behind it, as it would one datagram at a time.
    size_t j = i + 1;
    while (j < msgs.size() && j - i < rxBatch && isData(msgs[j])) j++;
    handleData(msgs.subspan(i, j - i));
    i = j;
  }
}

void Tunnel::receiveControl(std::span<const uint8_t> msg) {
  if (msg.size() == messageInitiationSize && msg[0] == messageInitiationType) {
    handleInitiation(msg);
    return;
  }
  if (msg.size() >= 4 && msg[0] == messageResponseType) {
    std::vector<uint8_t> copy(msg.begin(), msg.end());
    handleResponse(copy);
    return;
  }
  if (msg.size() == messageCookieReplySize && msg[0] == messageCookieReplyType) {
    handleCookieReply(msg);
    return;
  }
  std::lock_guard lk(mu_);
  stats_.Dropped.Malformed++;
}

void Tunnel::handleResponse(std::span<const uint8_t> msg) {
  // The key agreements run on a copy of the initiation in flight, without mu_; the keys are
  // taken only if that initiation is still the one in flight afterwards.
  std::optional<handshake> hs;
  {
    std::lock_guard lk(mu_);
    hs = hs_;
  }
  if (!hs) return;
  auto kp = consumeResponse(*hs, static_, msg, ourPub_, cfg_.PSK, clock_);
  if (!kp) return;  // not an answer to the initiation in flight; it stays in flight
  std::lock_guard lk(mu_);
  if (!hs_ || hs_->localIndex != hs->localIndex || hs_->sentAt != hs->sentAt) return;  // replaced meanwhile
  auto now = clock_.now();
  stats_.HandshakeRTT = now - hs_->sentAt;
  stats_.LastHandshake = now;
  // The keys' age counts from their initiation, a tick's time, so that the rekey after them
  // falls on the tick 120 s later rather than the one after (and they retire a round trip
  // before the server's copy does).
  kp->created = hs_->sentAt;
  liveness_.received();
  installKeysLocked(std::make_shared<session>(session{std::move(*kp), {}}), now);
}

void Tunnel::handleInitiation(std::span<const uint8_t> msg) {
  // The key agreements outside mu_: they need only what is fixed after construction.
  auto in = consumeInitiation(static_, ourPub_, cfg_.PeerPublic, msg);
  Result<responseOut> out = in ? createResponse(*in, cfg_.PeerPublic, cfg_.PSK, clock_) : orvik::fail(in.error());
  std::lock_guard lk(mu_);
  // An initiation is answered only when its timestamp is above that of the last one answered:
  // a replayed or delayed one must not make the server's keys ours again.
  if (!out || !(lastPeerTimestamp_ < in->timestamp)) {
    stats_.Dropped.RefusedInitiation++;
    return;
  }
  lastPeerTimestamp_ = in->timestamp;
  next_ = std::make_shared<session>(session{std::move(out->kp), {}});
  liveness_.received();
  if (auto n = conn_->send(out->msg, noWait); !n) renewal_.sendFailed(n.error());
}

void Tunnel::installKeysLocked(std::shared_ptr<session> k, Clock::Mono now) {
  timers_.keysMade(k->kp.created);
  hs_.reset();
  prev_ = std::move(cur_);
  cur_ = std::move(k);
  dropStaleLocked(now);
  if (queueLen_ == 0) {
    sendLocked(*cur_, {}, now);
    return;
  }
  // Sealed in place and written in batches, in queue order.
  std::array<std::span<const uint8_t>, sys::kUdpBatchMax> msgs;
  std::array<size_t, sys::kUdpBatchMax> lens;
  for (size_t i = 0; i < queueLen_;) {
    size_t m = 0;
    for (; i < queueLen_ && m < msgs.size(); i++) {
      size_t q = (queueHead_ + i) % queueBound;
      if (size_t total = sealLocked(*cur_, queue_[q].data(), queueLens_[q])) {
        msgs[m] = {queue_[q].data(), total};
        lens[m++] = queueLens_[q];
      }
    }
    writeLocked(std::span(msgs.data(), m), std::span(lens.data(), m), now);
  }
  for (size_t i = 0; i < queueLen_; i++) queue_[(queueHead_ + i) % queueBound].clear();
  queueHead_ = queueLen_ = 0;
}

// A server under load answered our initiation with a cookie instead: it stays in flight, and
// its retransmission and every initiation while the cookie is fresh carry mac2.
void Tunnel::handleCookieReply(std::span<const uint8_t> msg) {
  std::lock_guard lk(mu_);
  if (!hs_) return;
  (void)cookies_.consume(msg, clock_.now());
}

void Tunnel::handleData(std::span<sys::UdpDatagram> msgs) {
  // What became of each message: opened by which keys, or why it is dropped.
  enum class fate : uint8_t { byPrev, byCur, byNext, malformed, unknownReceiver, expiredKeys, unauthentic };
  std::array<fate, rxBatch> fates;
  std::array<size_t, rxBatch> plainLen;
  const size_t n = std::min(msgs.size(), rxBatch);
  std::shared_ptr<session> prev, cur, next;
  bool prevFresh = false, curFresh = false;
  {
    std::lock_guard lk(mu_);
    auto now = clock_.now();
    prev = prev_;
    cur = cur_;
    next = next_;
    prevFresh = prev && now - prev->kp.created < rejectAfterTime;
    curFresh = cur && now - cur->kp.created < rejectAfterTime;
  }
  auto keysOf = [&](fate f) -> session& { return f == fate::byPrev ? *prev : f == fate::byCur ? *cur : *next; };
  // A keypair's indices and keys never change once made: read here without mu_.
  for (size_t i = 0; i < n; i++) {
    auto& d = msgs[i];
    if (d.len < messageKeepaliveSize) {
      fates[i] = fate::malformed;
      continue;
    }
    uint8_t* p = d.buf.data();
    uint32_t receiver = transportReceiver(p);
    // When both keys carry the index, the older ones are taken.
    if (prev && prev->kp.localIndex == receiver)
      fates[i] = prevFresh ? fate::byPrev : fate::expiredKeys;
    else if (cur && cur->kp.localIndex == receiver)
      fates[i] = curFresh ? fate::byCur : fate::expiredKeys;
    else if (next && next->kp.localIndex == receiver)
      fates[i] = fate::byNext;  // just made
    else
      fates[i] = fate::unknownReceiver;
    if (fates[i] != fate::byPrev && fates[i] != fate::byCur && fates[i] != fate::byNext) continue;
    const Key& key = keysOf(fates[i]).kp.recv;
    uint8_t* sealed = p + transportLayout::packet;
    size_t sealedLen = d.len - transportLayout::packet;
    auto opened = aeadOpen(transportCounter(p), std::span<const uint8_t>(sealed, sealedLen), {}, key,
                           std::span<uint8_t>(sealed, sealedLen - aeadTagSize));
    if (!opened) {
      fates[i] = fate::unauthentic;
      continue;
    }
    plainLen[i] = *opened;
  }
  // Which opened messages are delivered: the replay check first (an accepted message counts as
  // received whatever it carries), then what it carries must be an IPv4 packet.
  std::array<bool, rxBatch> deliver{};
  {
    std::lock_guard lk(mu_);
    auto now = clock_.now();
    auto& dropped = stats_.Dropped;
    for (size_t i = 0; i < n; i++) {
      switch (fates[i]) {
        case fate::malformed: dropped.Malformed++; continue;
        case fate::unknownReceiver: dropped.UnknownReceiver++; continue;
        case fate::expiredKeys: dropped.ExpiredKeys++; continue;
        case fate::unauthentic: dropped.Unauthentic++; continue;
        case fate::byPrev:
        case fate::byCur:
        case fate::byNext: break;
      }
      session& k = keysOf(fates[i]);
      if (!k.replay.check(transportCounter(msgs[i].buf.data()))) {
        dropped.Replayed++;
        continue;
      }
      // The server sent under the keys of its handshake: they are ours to send with now.
      if (fates[i] == fate::byNext && next_ == next) {
        next_.reset();
        installKeysLocked(next, now);
      }
      stats_.LastRx = now;
      stats_.RxBytes += plainLen[i];
      if (plainLen[i] == 0) {  // a keepalive
        liveness_.received();
        continue;
      }
      liveness_.dataReceived();
      timers_.dataReceived(now);
      const uint8_t* plain = msgs[i].buf.data() + transportLayout::packet;
      if ((plain[0] >> 4) != 4 || plainLen[i] < kIPv4MinHeader) {
        dropped.NotIPv4++;
        continue;
      }
      deliver[i] = true;
    }
  }
  for (size_t i = 0; i < n; i++) {
    if (!deliver[i]) continue;
    std::span<uint8_t> plain(msgs[i].buf.data() + transportLayout::packet, plainLen[i]);
    size_t total = loadBE16(plain.data() + kIPv4TotalLength);
    if (total >= kIPv4MinHeader && total <= plain.size()) plain = plain.first(total);
    onRecv_(plain);
  }
  if (msgs.size() > n) handleData(msgs.subspan(n));
}

void Tunnel::timerLoop(std::stop_token st) {
  while (ticker_->wait(st)) {
    tickOnce();
    // Without mu_: the key agreements, and the spacing wait, which is real time.
    initiateWanted(true);
  }
}

void Tunnel::tickOnce() {
  // The tick's own time: every rule below judges by it, and what it sends is stamped with it.
  const auto now = clock_.now();
  // Outside mu_ (a socket opened and closed): where the system would send from now.
  auto route = routeSource(remote_);
  std::lock_guard lk(mu_);
  // A new socket handshakes at once, from its new address; so does one a failed write
  // opened since the last tick.
  if (!closed_ && renewal_.due(route, conn_->localAddr().ip)) renewSocketLocked();
  if (renewal_.handshakeDue()) {
    renewal_.greeted();
    requestInitiationLocked(now, true);
  }
  switch (liveness_.tick(now)) {
    case Liveness::Action::initiate:
      requestInitiationLocked(now, true);
      break;
    case Liveness::Action::lost:
      reportLost();
      break;
    case Liveness::Action::none:
      break;
  }
  const auto due = timers_.tick(now, cur_ && usableLocked(*cur_, now));
  if (due.giveUp) {
    hs_.reset();
    wanted_.reset();
    stats_.Dropped.GaveUp += queueLen_;
    for (auto& slot : queue_) slot.clear();
    queueHead_ = queueLen_ = 0;
    fail(errs::HandshakeTimedOut);
  }
  if (due.zeroKeys) {
    // Their destructors wipe them (a receive still under way holds its own reference).
    cur_.reset();
    prev_.reset();
    next_.reset();
  }
  if (due.initiate) requestInitiationLocked(now, false);
  // No keepalive while an initiation is asked for: its answer brings one.
  if (due.keepalive && !wanted_ && cur_) sendLocked(*cur_, {}, now);
}

}  // namespace orvik::wg
