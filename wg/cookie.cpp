#include "wg/cookie.h"

#include <cstring>

#include "base/bytes.h"
#include "base/secret.h"
#include "wg/errors.h"
#include "wg/handshake.h"
#include "wg/xchacha20.h"

namespace orvik::wg {
namespace {

constexpr uint8_t cookieLabel[8] = {'c', 'o', 'o', 'k', 'i', 'e', '-', '-'};

}  // namespace

Result<Cookie> consumeCookieReply(std::span<const uint8_t> msg, const PublicKey& serverPub, const Mac& lastMac1) {
  namespace L = cookieReplyLayout;
  if (msg.size() != messageCookieReplySize || msg[L::type] != messageCookieReplyType)
    return fail(errs::BadCookieReply);
  Hash k = Blake2s256({cookieLabel, serverPub});
  Key key(k);
  wipe(k.data(), k.size());
  Cookie cookie;
  auto opened = xchachaPolyOpen(msg.subspan<L::nonce, xchachaNonceSize>(), msg.subspan(L::cookie), lastMac1, key,
                                cookie);
  if (!opened) {
    wipe(cookie.data(), cookie.size());
    return fail(errs::BadCookieReply);
  }
  return cookie;
}

void setMac2(std::span<uint8_t, messageInitiationSize> msg, const Cookie& cookie) {
  namespace L = initiationLayout;
  Mac mac2 = mac16(cookie, msg.first(L::mac2));
  std::memcpy(msg.data() + L::mac2, mac2.data(), macSize);
}

cookieJar::~cookieJar() { wipe(cookie_.data(), cookie_.size()); }

bool cookieJar::holds(Clock::Mono now) const { return have_ && now - receivedAt_ < cookieRefreshTime; }

void cookieJar::forget() {
  wipe(cookie_.data(), cookie_.size());
  have_ = false;
  sent_ = false;
}

void cookieJar::stamp(std::span<uint8_t, messageInitiationSize> msg, Clock::Mono now) {
  namespace L = initiationLayout;
  if (holds(now)) {
    setMac2(msg, cookie_);
  } else {
    std::memset(msg.data() + L::mac2, 0, macSize);
  }
  lastIndex_ = loadLE32(msg.data() + L::sender);
  std::memcpy(lastMac1_.data(), msg.data() + L::mac1, macSize);
  sent_ = true;
}

Result<> cookieJar::consume(std::span<const uint8_t> msg, Clock::Mono now) {
  namespace L = cookieReplyLayout;
  // The index first: a reply to an earlier initiation costs no decryption.
  if (!sent_ || msg.size() != messageCookieReplySize || loadLE32(msg.data() + L::receiver) != lastIndex_)
    return fail(errs::BadCookieReply);
  auto c = consumeCookieReply(msg, serverPub_, lastMac1_);
  if (!c) return fail(c.error());
  cookie_ = *c;
  wipe(c->data(), c->size());
  receivedAt_ = now;
  have_ = true;
  sent_ = false;  // a replayed reply does not renew the cookie's time
  return {};
}

}  // namespace orvik::wg
