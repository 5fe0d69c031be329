#include "wg/probe.h"


#include <algorithm>
#include <array>
#include <optional>

#include "sys/udp.h"
#include "wg/crypto.h"
#include "wg/handshake.h"
#include "wg/initiation_pace.h"

namespace orvik::wg {

const Error ProbeNoResponse("no response");

namespace {

constexpr int kAttempts = 3;
constexpr auto kAttemptWait = std::chrono::milliseconds(1500);
constexpr size_t kBufferSize = 256;
// Servers treat a second initiation from the same peer within 20 ms as a flood and drop it
// unanswered, so a prompt answer is followed by a short pause.
constexpr auto kInitSpacing = initiationSpacing;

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
  std::optional<Clock::Mono> lastSent;
  for (int i = 1; i <= kAttempts && clock.now() < deadline; i++) {
    if (lastSent && clock.now() - *lastSent < kInitSpacing) {
      clock.sleepFor(std::min<Clock::Duration>(kInitSpacing - (clock.now() - *lastSent), deadline - clock.now()));
      if (clock.now() >= deadline) break;
    }
    auto init = createInit(cfg.PrivateKey, cfg.PeerPublic, clock);
    if (!init) return fail(init.error());
    lastSent = init->hs.sentAt;
    noteInitiation(cfg.PeerPublic);
    (void)(*conn)->send(init->msg);
    auto wait = std::min<Clock::Duration>(kAttemptWait, deadline - clock.now());
    auto waitEnd = clock.now() + wait;
    while (true) {
      auto left = waitEnd - clock.now();
      if (left <= Clock::Duration::zero()) break;
      auto n = (*conn)->recv(buf, left);
      if (!n) break;  // a time-out or any other read error ends this attempt's waiting
      auto kp = consumeResponse(init->hs, cfg.PrivateKey, std::span<const uint8_t>(buf.data(), *n), *ourPub, cfg.PSK, clock);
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
