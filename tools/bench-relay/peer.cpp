#include "tools/bench-relay/peer.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "base/format.h"
#include "wg/crypto.h"

namespace orvik::benchrelay {

namespace {

constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv4TotalLength = 2;
constexpr size_t kIPv4Source = 12;

}  // namespace

Result<prefix4> parsePrefix4(std::string_view text) {
  std::string addr(text.substr(0, text.find('/')));
  prefix4 p;
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return fail(errorf("not an IPv4 prefix: %s", text));
  p.addr = ntohl(a.s_addr);
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    auto bits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), p.bits);
    if (ec != std::errc() || end != bits.data() + bits.size() || p.bits < 0 || p.bits > 32)
      return fail(errorf("not an IPv4 prefix: %s", text));
  }
  if (p.bits < 32) p.addr &= p.bits == 0 ? 0 : ~uint32_t(0) << (32 - p.bits);
  return p;
}

const char* verdictName(verdict v) {
  switch (v) {
    case verdict::delivered: return "delivered";
    case verdict::keepalive: return "keepalive";
    case verdict::malformed: return "malformed";
    case verdict::unknownIndex: return "unknown-index";
    case verdict::authFailed: return "auth-failed";
    case verdict::replayed: return "replayed";
    case verdict::notIPv4: return "not-ipv4";
    case verdict::sourceNotAllowed: return "source-not-allowed";
    case verdict::count_: break;
  }
  return "?";
}

Peer::Peer(const wg::Key& ourPriv, const wg::PublicKey& peerPub, const wg::Key& psk, std::vector<prefix4> allowed)
    : responder_(ourPriv, peerPub, psk), allowed_(std::move(allowed)) {}

Result<std::array<uint8_t, wg::messageResponseSize>> Peer::answer(std::span<const uint8_t> initiation) {
  auto r = responder_.respond(initiation);
  if (!r) return fail(r.error());
  // TAI64N is big-endian seconds then nanoseconds: byte order is time order.
  if (answered_ && std::memcmp(r->timestamp.data(), lastTimestamp_.data(), wg::timestampSize) <= 0)
    return fail("initiation replayed: its timestamp is not newer than the last one");
  answered_ = true;
  lastTimestamp_ = r->timestamp;
  auto s = std::make_shared<session>();
  s->send = r->keys.send;
  s->recv = r->keys.recv;
  s->localIndex = r->keys.localIndex;
  s->remoteIndex = r->keys.remoteIndex;
  {
    std::lock_guard lk(mu_);
    next_ = std::move(s);
  }
  return r->msg;
}

session* Peer::byIndex(uint32_t receiver) const {
  for (const auto* s : {&cur_, &next_, &prev_})
    if (*s && (*s)->localIndex == receiver) return s->get();
  return nullptr;
}

void Peer::promote() {
  std::lock_guard lk(mu_);
  prev_ = std::move(cur_);
  cur_ = std::move(next_);
}

opened Peer::open(std::span<uint8_t> msg) {
  if (msg.size() < wg::messageKeepaliveSize) return {verdict::malformed, {}};
  session* s = byIndex(loadLE32(msg.data() + 4));
  if (!s) return {verdict::unknownIndex, {}};
  uint64_t counter = loadLE64(msg.data() + 8);
  auto sealed = msg.subspan(wg::messageTransportHeaderSize);
  auto n = wg::aeadOpen(counter, sealed, {}, s->recv, sealed.first(sealed.size() - wg::aeadTagSize));
  if (!n) return {verdict::authFailed, {}};
  // Recorded only once authentic, so that forged counters cannot spend the window.
  if (!s->replay.check(counter)) return {verdict::replayed, {}};
  if (s == next_.get()) promote();
  if (*n == 0) return {verdict::keepalive, {}};
  auto p = sealed.first(*n);
  if ((p[0] >> 4) != 4 || p.size() < kIPv4MinHeader) return {verdict::notIPv4, {}};
  size_t total = loadBE16(&p[kIPv4TotalLength]);
  if (total < kIPv4MinHeader || total > p.size()) return {verdict::notIPv4, {}};
  p = p.first(total);  // the padding stays behind
  uint32_t src = loadBE32(&p[kIPv4Source]);
  for (const auto& a : allowed_)
    if (a.contains(src)) return {verdict::delivered, p};
  return {verdict::sourceNotAllowed, {}};
}

std::shared_ptr<session> Peer::sending() const {
  std::lock_guard lk(mu_);
  return cur_;
}

size_t Peer::seal(session& s, uint8_t* msg, size_t len) {
  size_t padded = (len + 15) / 16 * 16;
  uint8_t* plain = msg + wg::messageTransportHeaderSize;
  std::memset(plain + len, 0, padded - len);
  uint64_t counter = s.sendCounter++;
  msg[0] = wg::messageTransportType;
  msg[1] = msg[2] = msg[3] = 0;
  storeLE32(msg + 4, s.remoteIndex);
  storeLE32(msg + 8, uint32_t(counter));
  storeLE32(msg + 12, uint32_t(counter >> 32));
  std::span<uint8_t> out(plain, padded + wg::aeadTagSize);
  if (!wg::aeadSeal(counter, out.first(padded), {}, s.send, out)) return 0;
  return wg::messageTransportHeaderSize + padded + wg::aeadTagSize;
}

}  // namespace orvik::benchrelay
