#include "wg/probe.h"


#include <algorithm>
#include <array>
#include <optional>

#include "sys/udp.h"
#include "wg/constants.h"
#include "wg/cookie.h"
#include "wg/crypto.h"
#include "wg/handshake.h"
#include "wg/initiation_pace.h"

namespace orvik::wg {

const Error ProbeNoResponse("no response");

namespace {

constexpr int kAttempts = 3;
constexpr auto kAttemptWait = std::chrono::milliseconds(1500);
constexpr size_t kBufferSize = 256;

}  // namespace

Result<Clock::Duration> Probe(Clock::Duration timeout, const Config& cfg, Clock& clock) {
  auto ourPub = publicKey(cfg.PrivateKey);
  if (!ourPub) return fail(ourPub.error());
  auto remote = sys::resolveUdp4(cfg.Endpoint);
  if (!remote) return fail(remote.error());
  auto conn = sys::UdpSocket::dial(*remote);  // closed when it goes out of scope
  if (!conn) return fail(conn.error());

  auto deadline = clock.now() + timeout;
  std::optional<Clock::Duration> best;
  std::array<uint8_t, kBufferSize> buf;
  cookieJar cookies(cfg.PeerPublic);  // the server binds a cookie to this socket's address
  for (int i = 1; i <= kAttempts && clock.now() < deadline; i++) {
    std::optional<initiation> init;
    {
      // Other probes of this server (regions that share it) take their turns around ours.
      initiationTurn turn(cfg.PeerPublic);
      if (clock.now() >= deadline) break;
      auto built = createInit(cfg.PrivateKey, cfg.PeerPublic, clock);
      if (!built) return fail(built.error());
      init = std::move(*built);
      cookies.stamp(init->msg, clock.now());
      (void)(*conn)->send(init->msg);  // a write error is ignored: the attempt waits as if it were lost
      turn.sent();
    }
    auto wait = std::min<Clock::Duration>(kAttemptWait, deadline - clock.now());
    auto waitEnd = clock.now() + wait;
    while (true) {
      auto left = waitEnd - clock.now();
      if (left <= Clock::Duration::zero()) break;
      auto n = (*conn)->recv(buf, left);
      if (!n) break;  // a time-out or any other read error ends this attempt's waiting
      std::span<const uint8_t> got(buf.data(), *n);
      // A server under load sends a cookie instead of an answer: this initiation gets none,
      // and the next one carries mac2.
      if (*n == messageCookieReplySize && got[0] == messageCookieReplyType) {
        if (cookies.consume(got, clock.now())) break;
        continue;
      }
      auto kp = consumeResponse(init->hs, cfg.PrivateKey, got, *ourPub, cfg.PSK, clock);
      if (!kp) continue;
      auto rtt = clock.now() - init->hs.sentAt;
      if (!best || rtt < *best) best = rtt;
      break;
    }
    if (best && i >= 2) break;
  }
  if (best) return *best;
  return fail(ProbeNoResponse);
}

}  // namespace orvik::wg
