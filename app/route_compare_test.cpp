#include "app/route_compare.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "route/echo4.h"
#include "sys/icmp.h"

namespace orvik::app {
namespace {

using nlohmann::json;

const route::Addr4 kTun = {10, 7, 0, 2};
const route::Addr4 kGame = {203, 0, 113, 7};
const route::Addr4 kQuiet = {203, 0, 113, 9};  // drops ICMP

TEST(EchoHistoryTest, AverageLossAndSilence) {
  struct Case {
    const char* name;
    std::vector<double> rtts;
    std::optional<double> avg;
    double loss;
  } cases[] = {
      {"nothing tried", {}, std::nullopt, 0},
      {"all answered", {70, 72, 74}, 72, 0},
      {"one lost among answers", {70, -1, 74}, 72, 100.0 / 3},
      {"two silent, then an answer", {-1, -1, 40}, 40, 200.0 / 3},
      {"the newest three silent", {70, 71, -1, -1, -1}, std::nullopt, 60},
      {"fewer than three, all silent", {-1, -1}, std::nullopt, 100},
      {"only the newest 12 kept", {500, 500, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    echoHistory h;
    for (double r : c.rtts) h.add(r);
    ASSERT_EQ(h.average().has_value(), c.avg.has_value());
    if (c.avg) {
      EXPECT_DOUBLE_EQ(*h.average(), *c.avg);
    }
    EXPECT_DOUBLE_EQ(h.loss(), c.loss);
  }
}

TEST(EchoHistoryTest, Jitter) {
  struct Case {
    const char* name;
    std::vector<double> rtts;
    std::optional<double> jitter;
  } cases[] = {
      {"nothing tried", {}, std::nullopt},
      {"one answer", {40}, std::nullopt},
      {"alternating", {40, 50, 40, 50}, 10},
      {"a lost try keeps the chain", {40, -1, 60}, 20},
      {"steady", {70, 70, 70}, 0},
      {"the newest three silent", {40, 50, -1, -1, -1}, std::nullopt},
      {"only the newest 12 kept", {500, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 12}, 2.0 / 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    echoHistory h;
    for (double r : c.rtts) h.add(r);
    ASSERT_EQ(h.jitter().has_value(), c.jitter.has_value());
    if (c.jitter) {
      EXPECT_DOUBLE_EQ(*h.jitter(), *c.jitter);
    }
  }
}

// The path choice looks at the newest tries only.
TEST(EchoHistoryTest, NewestTriesOnly) {
  echoHistory h;
  for (double r : {500.0, -1.0, 40.0, 42.0, -1.0, 44.0}) h.add(r);
  EXPECT_DOUBLE_EQ(*h.average(4), 42);
  EXPECT_DOUBLE_EQ(h.loss(4), 25);
  EXPECT_DOUBLE_EQ(*h.average(100), *h.average());
  echoHistory silent;
  for (double r : {40.0, -1.0, -1.0, -1.0}) silent.add(r);
  EXPECT_FALSE(silent.average(4)) << "the newest three silent";
  EXPECT_DOUBLE_EQ(silent.loss(4), 75);
}

TEST(RouteCompareTest, ReportIsNullUntilSomethingIsKnown) {
  EXPECT_EQ(routesJson({}), json(nullptr));
}

// The tunnel as the comparison sees it: records what was sent.
class recordingSender final : public route::Sender {
 public:
  void Send(std::span<const uint8_t> pkt) override {
    std::lock_guard lk(mu);
    sent.emplace_back(pkt.begin(), pkt.end());
  }
  std::vector<std::vector<uint8_t>> take() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
  std::mutex mu;  // guards sent
  std::vector<std::vector<uint8_t>> sent;
};

// The system's ICMP as a test scripts it: a fixed round trip per destination, none for kQuiet.
class scriptedEcho final : public echoSource {
 public:
  uintptr_t create() override { return 0x77; }
  uint32_t sendEcho(uintptr_t, const uint8_t d[4], const void*, uint16_t, void* reply, uint32_t, uint32_t) override {
    calls++;
    if (std::memcmp(d, kQuiet.data(), 4) == 0) return 0;
    uint32_t status = 0, rtt = 71;
    auto* r = static_cast<uint8_t*>(reply);
    std::memcpy(r, d, 4);
    std::memcpy(r + 4, &status, 4);
    std::memcpy(r + 8, &rtt, 4);
    return 1;
  }
  void close(uintptr_t) override {}
  std::atomic<int> calls{0};
};

// The server's answer to one of our requests.
std::vector<uint8_t> answer(std::vector<uint8_t> req) {
  std::swap_ranges(req.begin() + 12, req.begin() + 16, req.begin() + 16);
  req[20] = 0;  // echo reply; the checksum moves by the type's difference
  uint32_t sum = uint32_t(req[22] << 8 | req[23]) + 0x0800;
  sum = (sum & 0xFFFF) + (sum >> 16);
  req[22] = uint8_t(sum >> 8), req[23] = uint8_t(sum);
  return req;
}

class RouteCompareRun : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel = std::make_shared<recordingSender>();
    rc = std::make_unique<routeCompare>(
        [this] {
          std::lock_guard lk(mu);
          serverCalls++;
          return servers;
        },
        *tunnel, kTun, clk, echo);
    rc->Start();
  }
  // One period, then waits (real time, bounded) until the round is over and the task waits again.
  void round() {
    ASSERT_TRUE(clk.waitForSleepers(1));
    const int before = serverCalls;
    clk.advance(routeCompare::kPeriod);
    for (int i = 0; i < 5000 && serverCalls == before; i++) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(clk.waitForSleepers(1));
  }
  std::mutex mu;  // guards servers
  std::vector<route::busyRemote> servers;
  std::atomic<int> serverCalls{0};
  ManualClock clk;
  scriptedEcho echo;
  std::shared_ptr<recordingSender> tunnel;
  std::unique_ptr<routeCompare> rc;
};

TEST_F(RouteCompareRun, BothPathsSideBySideAndSilenceIsNull) {
  {
    std::lock_guard lk(mu);
    servers = {{kGame, "game.exe", 90}, {kQuiet, "game.exe", 10}};
  }
  for (int i = 0; i < 3; i++) {
    round();
    auto sent = tunnel->take();
    ASSERT_EQ(sent.size(), 2u);
    for (auto& req : sent) {
      ASSERT_EQ(req.size(), route::kEcho4Size);
      EXPECT_TRUE(std::equal(kTun.begin(), kTun.end(), req.begin() + 12)) << "from the tunnel address";
      if (!std::equal(kGame.begin(), kGame.end(), req.begin() + 16)) continue;
      clk.advance(38ms);
      EXPECT_TRUE(rc->TakeReply(answer(req)));
      EXPECT_TRUE(rc->TakeReply(answer(req))) << "a repeat is still ours, never routed";
    }
  }
  round();  // closes the third round's unanswered echo
  const json r = rc->Report();
  ASSERT_EQ(r.size(), 2u) << r.dump();
  EXPECT_EQ(r[0], json::parse(R"({"ip": "203.0.113.7", "program": "game.exe", "direct_ms": 71.0,
                                  "tunnel_ms": 38.0, "direct_loss": 0.0, "tunnel_loss": 0.0,
                                  "direct_jitter_ms": 0, "tunnel_jitter_ms": 0})"));
  EXPECT_EQ(r[1]["ip"], "203.0.113.9");
  EXPECT_EQ(r[1]["direct_ms"], nullptr);
  EXPECT_EQ(r[1]["tunnel_ms"], nullptr);
  EXPECT_EQ(r[1]["direct_loss"], 100.0);
  EXPECT_EQ(r[1]["direct_jitter_ms"], nullptr);
  // The three completed rounds, for the connection's summary: 33 ms saved each time at the
  // server that answers on both paths; the quiet one lost on both.
  const sessionTally t = rc->Tally();
  EXPECT_EQ(t.savedRounds, 3);
  EXPECT_DOUBLE_EQ(t.savedSumMs, 3 * (71 - 38));
  EXPECT_EQ(t.tunnelTries, 6);
  EXPECT_EQ(t.tunnelLost, 3);
  EXPECT_EQ(t.directTries, 6);
  EXPECT_EQ(t.directLost, 3);
}

TEST_F(RouteCompareRun, OnlyOurRepliesAreTaken) {
  {
    std::lock_guard lk(mu);
    servers = {{kGame, "game.exe", 1}};
  }
  round();
  auto sent = tunnel->take();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<uint8_t> other = answer(sent[0]);
  other[24] ^= 0xFF;  // another program's identifier
  EXPECT_FALSE(rc->TakeReply(other));
  std::vector<uint8_t> udp = answer(sent[0]);
  udp[9] = 17;
  EXPECT_FALSE(rc->TakeReply(udp));
  // A reply later than the timeout counts as lost.
  clk.advance(std::chrono::milliseconds(routeCompare::kTimeoutMs + 1));
  EXPECT_TRUE(rc->TakeReply(answer(sent[0])));
  EXPECT_EQ(rc->Report()[0]["tunnel_loss"], 100.0);
}

TEST_F(RouteCompareRun, NoServersNothingSent) {
  round();
  EXPECT_TRUE(tunnel->take().empty());
  EXPECT_EQ(rc->Report(), json(nullptr));
  EXPECT_EQ(echo.calls, 0);
}

}  // namespace
}  // namespace orvik::app
