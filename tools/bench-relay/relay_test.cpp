// bench-relay as a real server in a network namespace (Linux, root): our tunnel through it to
// the echo service behind its TUN device, and a replayed transport message.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string_view>

#include "base/testing/testing.h"
#include "wg/config.h"
#include "wg/crypto.h"
#include "wg/handshake.h"
#include "wg/testing/responder.h"
#include "wg/testing/wg_server.h"
#include "wg/tunnel.h"

namespace orvik::benchrelay {
namespace {

using namespace std::chrono_literals;
using wg::testing::WgServer;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

class BenchRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvik::testing::isRoot()) GTEST_SKIP() << "needs root: network namespaces and a TUN device";
    auto s = WgServer::start({.program = BENCH_RELAY});
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    auto c = wg::ParseConfig(server_->clientConfig());
    ASSERT_TRUE(c) << c.error().text();
    cfg_ = *c;
  }
  std::vector<uint8_t> echoRequest(std::string_view payload) {
    return wg::testing::udpPacket(*cfg_.Address, 4000, server_->tunnelAddr(), server_->echoPort(), bytes(payload));
  }

  std::unique_ptr<WgServer> server_;
  wg::Config cfg_;
};

TEST_F(BenchRelayTest, TunnelReachesTheEchoBehindIt) {
  std::mutex mu;  // guards got
  std::condition_variable cv;
  std::vector<std::string> got;
  auto t = wg::Tunnel::New(
      [&](std::span<uint8_t> p) {
        std::lock_guard lk(mu);
        got.push_back(text(wg::testing::udpPayload(p)));
        cv.notify_all();
      },
      [](const Error&) {}, cfg_);
  ASSERT_TRUE(t) << t.error().text();
  (*t)->Start();
  // Queued until the handshake is done, then sent in order.
  for (const char* s : {"one", "two", "three"}) (*t)->Send(echoRequest(s));
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return got.size() >= 3; }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  lk.unlock();
  (*t)->Close();
}

TEST_F(BenchRelayTest, ReplayedMessageIsNotDeliveredTwice) {
  auto conn = sys::UdpSocket::dial(server_->endpoint());
  ASSERT_TRUE(conn) << conn.error().text();
  auto init = wg::createInit(cfg_.PrivateKey, cfg_.PeerPublic);
  ASSERT_TRUE(init);
  ASSERT_TRUE((*conn)->send(init->msg));
  std::vector<uint8_t> buf(2048);
  auto n = (*conn)->recv(buf, 2s);
  ASSERT_TRUE(n) << n.error().text();
  auto pub = wg::publicKey(cfg_.PrivateKey);
  auto kp = wg::consumeResponse(init->hs, cfg_.PrivateKey, std::span<const uint8_t>(buf.data(), *n), *pub, cfg_.PSK);
  ASSERT_TRUE(kp) << kp.error().text();

  auto seal = [&](uint64_t c, std::span<const uint8_t> plain) {
    std::vector<uint8_t> m(16 + plain.size() + 16);
    m[0] = wg::messageTransportType;
    for (int i = 0; i < 4; i++) m[4 + i] = uint8_t(kp->remoteIndex >> (8 * i));
    for (int i = 0; i < 8; i++) m[8 + i] = uint8_t(c >> (8 * i));
    EXPECT_TRUE(wg::aeadSeal(c, plain, {}, kp->send, std::span<uint8_t>(m).subspan(16)));
    return m;
  };
  auto nextEcho = [&]() -> std::string {
    auto r = (*conn)->recv(buf, 2s);
    if (!r || *r < 32 || buf[0] != wg::messageTransportType) return "(nothing)";
    uint64_t c = 0;
    for (int i = 7; i >= 0; i--) c = c << 8 | buf[8 + i];
    auto plain = wg::aeadOpen(c, std::span<const uint8_t>(buf.data() + 16, *r - 16), {}, kp->recv);
    return plain ? text(wg::testing::udpPayload(*plain)) : "(unauthentic)";
  };

  auto once = seal(0, echoRequest("once"));
  ASSERT_TRUE((*conn)->send(once));
  EXPECT_EQ(nextEcho(), "once");
  // The same message again, then a fresh one: the link keeps their order, so the next echo is
  // the fresh one's unless the replay got through.
  ASSERT_TRUE((*conn)->send(once));
  ASSERT_TRUE((*conn)->send(seal(1, echoRequest("fresh"))));
  EXPECT_EQ(nextEcho(), "fresh");
}

}  // namespace
}  // namespace orvik::benchrelay
