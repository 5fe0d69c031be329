// bench-relay-load: offers a relay bulk traffic as its peer would, to measure what the relay
// carries (bench/e2e_bench.sh).
//
//   bench-relay-load --private-key FILE --peer PUBLIC_KEY --endpoint A.B.C.D:PORT
//                    --from A.B.C.D --to A.B.C.D:PORT [--size 1420] [--mbit 0] [--seconds 3]
//
// Handshakes with the relay as the peer of --private-key, then sends transport messages, each
// carrying one IPv4/UDP packet of --size bytes from --from to --to, 64 per sendmmsg, paced to
// --mbit (0: as fast as it can) for --seconds. Prints "packets=N bytes=B secs=S mbit_s=X"
// (inner packets as sent; what arrived is the relay's to count).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sys/udp.h"
#include "wg/config.h"
#include "wg/crypto.h"
#include "wg/handshake.h"
#include "wg/testing/responder.h"

namespace {

using namespace orvik;
using Mono = std::chrono::steady_clock;

constexpr size_t kBatch = 64;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench-relay-load: %s\n", why.c_str());
  std::exit(1);
}

std::array<uint8_t, 4> ip4(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) die("not an IPv4 address: " + s);
  std::array<uint8_t, 4> b{};
  std::memcpy(b.data(), &a, 4);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyFile, peer, endpoint, from, to;
  long size = 1420, mbit = 0, seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--private-key") keyFile = v;
    else if (a == "--peer") peer = v;
    else if (a == "--endpoint") endpoint = v;
    else if (a == "--from") from = v;
    else if (a == "--to") to = v;
    else if (a == "--size") size = std::atol(v.c_str());
    else if (a == "--mbit") mbit = std::atol(v.c_str());
    else if (a == "--seconds") seconds = std::atol(v.c_str());
    else die("unknown option " + a);
  }
  if (keyFile.empty() || peer.empty() || endpoint.empty() || from.empty() || to.find(':') == std::string::npos)
    die("--private-key, --peer, --endpoint, --from and --to ADDR:PORT are needed");
  if (size < 28 || size > 65535 - 32 || mbit < 0 || seconds <= 0) die("bad --size, --mbit or --seconds");
  std::string keyText;
  std::getline(std::ifstream(keyFile), keyText);
  auto priv = wg::decodeKey(keyText);
  auto peerKey = wg::decodeKey(peer);
  if (!priv || !peerKey) die("bad key");
  wg::PublicKey peerPub{};
  std::copy(peerKey->bytes().begin(), peerKey->bytes().end(), peerPub.begin());
  auto ourPub = wg::publicKey(*priv);
  auto remote = sys::resolveUdp4(endpoint);
  if (!remote) die(remote.error().text());
  auto conn = sys::UdpSocket::dial(*remote);
  if (!conn) die(conn.error().text());

  // The handshake, retried a few times as a client would.
  std::optional<wg::keypair> kp;
  std::vector<uint8_t> buf(2048);
  for (int attempt = 0; attempt < 5 && !kp; attempt++) {
    auto init = wg::createInit(*priv, peerPub);
    if (!init || !(*conn)->send(init->msg)) die("cannot send the initiation");
    auto n = (*conn)->recv(buf, std::chrono::seconds(1));
    if (!n) continue;
    auto k = wg::consumeResponse(init->hs, *priv, std::span<const uint8_t>(buf.data(), *n), *ourPub, wg::Key());
    if (k) kp = *k;
  }
  if (!kp) die("no handshake with " + endpoint);

  auto colon = to.find(':');
  std::vector<uint8_t> payload(size_t(size) - 28, 0x5a);
  auto pkt = wg::testing::udpPacket(ip4(from), 40000, ip4(to.substr(0, colon)),
                                    uint16_t(std::atoi(to.c_str() + colon + 1)), payload);
  size_t padded = (pkt.size() + 15) / 16 * 16;
  size_t msgLen = wg::messageTransportHeaderSize + padded + wg::aeadTagSize;
  std::vector<uint8_t> slots(kBatch * msgLen);
  std::array<std::span<const uint8_t>, kBatch> msgs;
  uint64_t counter = 0, packets = 0;
  auto seal = [&](uint8_t* m) {
    std::memset(m, 0, wg::messageTransportHeaderSize);
    m[0] = wg::messageTransportType;
    for (int i = 0; i < 4; i++) m[4 + i] = uint8_t(kp->remoteIndex >> (8 * i));
    for (int i = 0; i < 8; i++) m[8 + i] = uint8_t(counter >> (8 * i));
    uint8_t* plain = m + wg::messageTransportHeaderSize;
    std::memset(plain, 0, padded);
    std::memcpy(plain, pkt.data(), pkt.size());
    std::span<uint8_t> out(plain, padded + wg::aeadTagSize);
    (void)wg::aeadSeal(counter++, out.first(padded), {}, kp->send, out);
  };
  // Batches a second at the asked rate; 0 paces nothing.
  double batchEvery = mbit > 0 ? double(kBatch * pkt.size() * 8) / (double(mbit) * 1e6) : 0;
  auto start = Mono::now(), end = start + std::chrono::seconds(seconds);
  for (uint64_t b = 0; Mono::now() < end; b++) {
    if (batchEvery > 0)
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Mono::duration>(std::chrono::duration<double>(b * batchEvery)));
    for (size_t i = 0; i < kBatch; i++) {
      seal(slots.data() + i * msgLen);
      msgs[i] = std::span<const uint8_t>(slots.data() + i * msgLen, msgLen);
    }
    for (size_t sent = 0; sent < kBatch;) {
      auto r = (*conn)->sendBatch(std::span(msgs).subspan(sent));
      sent += r ? *r : 1;  // a failed datagram is skipped, as a relay would lose it
      if (r) packets += *r;
    }
  }
  double secs = std::chrono::duration<double>(Mono::now() - start).count();
  std::printf("packets=%llu bytes=%llu secs=%.3f mbit_s=%.1f\n", (unsigned long long)packets,
              (unsigned long long)(packets * pkt.size()), secs, double(packets * pkt.size()) * 8 / secs / 1e6);
  return 0;
}
