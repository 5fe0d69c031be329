#include "wg/probe.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "sys/udp.h"
#include "wg/constants.h"
#include "wg/testing/responder.h"

namespace orvik::wg {
namespace {

using namespace std::chrono_literals;
using testing::Responder;

// A scripted server on a loopback socket: `script` sees each initiation (numbered from 1) and
// returns the datagrams to send back, in order.
class ProbeTest : public ::testing::Test {
 protected:
  using Script = std::function<std::vector<std::vector<uint8_t>>(int n, std::span<const uint8_t> init)>;

  void SetUp() override {
    auto s = sys::UdpSocket::listen({{127, 0, 0, 1}, 0});
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    cfg_.PrivateKey = client_.priv;
    cfg_.PeerPublic = serverKeys_.pub;
    cfg_.Address = std::array<uint8_t, 4>{10, 7, 0, 2};
    cfg_.Endpoint = server_->localAddr().str();
  }
  void TearDown() override { finish(); }
  // Ends the server task; a test whose script holds locals calls it before they go.
  void finish() {
    server_->close();
    if (thread_.joinable()) thread_.join();
  }

  void serve(Script script) {
    thread_ = std::thread([this, script] {
      std::vector<uint8_t> buf(2048);
      for (int n = 1;; n++) {
        sys::UdpAddr from;
        auto got = server_->recvFrom(buf, from);
        if (!got) return;
        inits_++;
        for (const auto& d : script(n, std::span<const uint8_t>(buf.data(), *got))) (void)server_->sendTo(d, from);
      }
    });
  }
  std::vector<uint8_t> answer(std::span<const uint8_t> init) {
    auto r = responder_.respond(init);
    EXPECT_TRUE(r) << r.error().text();
    return std::vector<uint8_t>(r->msg.begin(), r->msg.end());
  }

  testing::x25519KeyPair client_ = testing::newX25519KeyPair();
  testing::x25519KeyPair serverKeys_ = testing::newX25519KeyPair();
  Responder responder_{serverKeys_.priv, client_.pub};
  Config cfg_;
  std::unique_ptr<sys::UdpSocket> server_;
  std::thread thread_;
  std::atomic<int> inits_{0};
};

TEST_F(ProbeTest, PromptServerIsMeasuredTwice) {
  serve([&](int, std::span<const uint8_t> init) { return std::vector<std::vector<uint8_t>>{answer(init)}; });
  auto rtt = Probe(4s, cfg_);
  ASSERT_TRUE(rtt) << rtt.error().text();
  EXPECT_GT(*rtt, Clock::Duration::zero());
  EXPECT_EQ(inits_, 2);
}

TEST_F(ProbeTest, LateAnswerToEarlierInitiationIsSkipped) {
  std::vector<uint8_t> first;
  serve([&](int n, std::span<const uint8_t> init) -> std::vector<std::vector<uint8_t>> {
    if (n == 1) {
      first.assign(init.begin(), init.end());
      return {};
    }
    std::vector<uint8_t> junk(92, 0);
    junk[0] = messageResponseType;
    return {answer(first), junk, answer(init)};
  });
  auto rtt = Probe(4s, cfg_);
  finish();
  ASSERT_TRUE(rtt) << rtt.error().text();
  EXPECT_LT(*rtt, 1500ms) << "timed from the second initiation";
  EXPECT_EQ(inits_, 2);
}

TEST_F(ProbeTest, SilentServerGetsNoResponseWithinTimeout) {
  struct Case {
    std::chrono::milliseconds timeout;
    int inits;
  } cases[] = {{200ms, 1}, {1700ms, 2}};
  serve([](int, std::span<const uint8_t>) { return std::vector<std::vector<uint8_t>>{}; });
  for (const auto& c : cases) {
    inits_ = 0;
    auto rtt = Probe(c.timeout, cfg_);
    ASSERT_FALSE(rtt);
    EXPECT_TRUE(rtt.error().is(ProbeNoResponse));
    EXPECT_EQ(rtt.error().text(), "no response");
    std::this_thread::sleep_for(50ms);  // the last initiation has reached the server
    EXPECT_EQ(inits_, c.inits) << "timeout " << c.timeout.count() << " ms";
  }
}

TEST_F(ProbeTest, WrongPresharedKeyIsNoResponse) {
  Responder other(serverKeys_.priv, client_.pub, [] {
    Key k;
    k.data()[0] = 1;
    return k;
  }());
  serve([&](int, std::span<const uint8_t> init) {
    auto r = other.respond(init);
    return std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(r->msg.begin(), r->msg.end())};
  });
  auto rtt = Probe(200ms, cfg_);
  finish();
  ASSERT_FALSE(rtt);
  EXPECT_TRUE(rtt.error().is(ProbeNoResponse));
}

TEST_F(ProbeTest, ServerUnderLoadIsMeasuredWithItsCookie) {
  // Answers only initiations that prove the cookie; the others get the cookie.
  const testing::Cookie cookie{0xaa, 1, 2, 3};
  std::vector<bool> mac2;
  serve([&](int, std::span<const uint8_t> init) -> std::vector<std::vector<uint8_t>> {
    mac2.push_back(testing::hasMac2Of(init, cookie));
    if (!mac2.back()) return {testing::cookieReply(serverKeys_.pub, init, cookie)};
    return {answer(init)};
  });
  // Less than one attempt's 1.5 s: the cookie itself ends the first attempt's wait.
  auto rtt = Probe(1400ms, cfg_);
  finish();
  ASSERT_TRUE(rtt) << rtt.error().text();
  EXPECT_EQ(mac2, (std::vector<bool>{false, true}));
}

TEST_F(ProbeTest, ProbesOfOneServerTakeTurns) {
  // Regions that name one server probe it at once with one client key. The server drops, as
  // WireGuard servers do, an initiation within 20 ms of the last one it took from that peer and
  // one whose timestamp is not above that one's.
  std::optional<std::chrono::steady_clock::time_point> lastAt;
  std::array<uint8_t, timestampSize> lastStamp{};
  int dropped = 0;
  serve([&](int, std::span<const uint8_t> init) -> std::vector<std::vector<uint8_t>> {
    auto at = std::chrono::steady_clock::now();
    auto r = responder_.respond(init);
    if (!r) return {};
    if ((lastAt && at - *lastAt < 20ms) || r->timestamp <= lastStamp) {
      dropped++;
      return {};
    }
    lastAt = at;
    lastStamp = r->timestamp;
    return {std::vector<uint8_t>(r->msg.begin(), r->msg.end())};
  });
  constexpr int kRegions = 3;
  std::vector<Result<Clock::Duration>> rtts(kRegions);
  {
    std::vector<std::jthread> probes;
    for (int i = 0; i < kRegions; i++) probes.emplace_back([&, i] { rtts[i] = Probe(4s, cfg_); });
  }
  finish();
  for (int i = 0; i < kRegions; i++) EXPECT_TRUE(rtts[i]) << "region " << i;
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(inits_, 2 * kRegions) << "each measured twice, none retried";
}

TEST_F(ProbeTest, UnresolvableEndpointFailsWithItsOwnError) {
  cfg_.Endpoint = "127.0.0.1:51820 # comment";
  auto rtt = Probe(200ms, cfg_);
  ASSERT_FALSE(rtt);
  EXPECT_FALSE(rtt.error().is(ProbeNoResponse));
}

}  // namespace
}  // namespace orvik::wg
