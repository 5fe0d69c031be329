#include "app/pinger.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/testing.h"
#include "sys/icmp.h"

namespace orvik::app {
namespace {

constexpr double kLost = -1;

std::vector<pingSample> rtts(const std::vector<double>& v) {
  std::vector<pingSample> out;
  for (size_t i = 0; i < v.size(); i++) out.push_back({int64_t(1767268800 + i), v[i]});
  return out;
}

std::vector<double> repeat(std::vector<double> pattern, size_t n) {
  std::vector<double> out;
  for (size_t i = 0; i < n; i++) out.push_back(pattern[i % pattern.size()]);
  return out;
}

std::vector<double> withLost(std::vector<double> v, std::vector<size_t> at) {
  for (size_t i : at) v[i] = kLost;
  return v;
}

TEST(QualityTest, GradesTheNewest60Samples) {
  struct {
    const char* name;
    std::vector<double> samples;
    int sent;
    std::optional<double> loss, avg, jitter;
    std::optional<std::string> grade;
  } cases[] = {
      {"9 lost", repeat({kLost}, 9), 9, 100, {}, {}, "measuring"},
      {"alternating 40/50", repeat({40, 50}, 60), 60, 0, 45, 10, "fair"},
      {"steady, one lost", withLost(repeat({40}, 60), {30}), 60, 100.0 / 60, 40, 0, "fair"},
      {"steady, two lost", withLost(repeat({40}, 60), {3, 40}), 60, 200.0 / 60, 40, 0, "bad"},
      {"jitter exactly 5", repeat({40, 45}, 20), 20, 0, 42.5, 5, "fair"},
      {"jitter exactly 15", repeat({40, 55}, 20), 20, 0, 47.5, 15, "bad"},
      {"jitter 4.9", repeat({40, 44.9}, 20), 20, 0, 42.45, 4.9, "good"},
      {"loss breaks no chain", {40, kLost, 60}, 3, 100.0 / 3, 50, 20, "measuring"},
      {"nothing received", repeat({kLost}, 12), 12, 100, {}, {}, "bad"},
      {"one received", {kLost, kLost, kLost, kLost, 30, kLost, kLost, kLost, kLost, kLost}, 10, 90, 30, {}, "bad"},
      {"only the window counts", withLost(repeat({40}, 70), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 60, 0, 40, 0, "good"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = rtts(c.samples);
    linkQuality q = quality(s);
    EXPECT_EQ(q.pts, s);
    EXPECT_EQ(q.sent, c.sent);
    ASSERT_EQ(q.loss.has_value(), c.loss.has_value());
    if (c.loss) {
      EXPECT_NEAR(*q.loss, *c.loss, 1e-9);
    }
    ASSERT_EQ(q.avg.has_value(), c.avg.has_value());
    if (c.avg) {
      EXPECT_NEAR(*q.avg, *c.avg, 1e-9);
    }
    ASSERT_EQ(q.jitter.has_value(), c.jitter.has_value());
    if (c.jitter) {
      EXPECT_NEAR(*q.jitter, *c.jitter, 1e-9);
    }
    EXPECT_EQ(q.grade, c.grade);
  }
}

TEST(QualityTest, MapHoldsOnlyThePresentKeys) {
  EXPECT_EQ(nlohmann::json(quality({})), nlohmann::json::parse(R"({"pts": null, "sent": 0})"));
  EXPECT_EQ(nlohmann::json(quality(rtts({kLost, 30}))), nlohmann::json::parse(R"({
    "pts": [{"t": 1767268800, "rtt": -1.0}, {"t": 1767268801, "rtt": 30.0}],
    "sent": 2, "loss": 50.0, "avg": 30.0, "grade": "measuring"})"));
}

// IcmpSendEcho as a test scripts it: each call takes the next answer.
class scriptedEcho final : public echoSource {
 public:
  struct answer {
    uint32_t replies;
    uint32_t status;
    uint32_t rtt;
  };
  std::vector<answer> answers;
  bool createFails = false;

  std::mutex mu;  // guards the fields below
  int calls = 0, closes = 0;
  std::atomic<int> creates{0};
  std::vector<uint8_t> dst, data;
  uint32_t replySize = 0, timeout = 0;

  uintptr_t create() override {
    creates++;
    return createFails ? sys::kIcmpInvalidHandle : 0x77;
  }
  uint32_t sendEcho(uintptr_t h, const uint8_t d[4], const void* req, uint16_t size, void* reply, uint32_t rs,
                    uint32_t t) override {
    std::lock_guard lk(mu);
    EXPECT_EQ(h, 0x77u);
    dst.assign(d, d + 4);
    data.assign(static_cast<const uint8_t*>(req), static_cast<const uint8_t*>(req) + size);
    replySize = rs, timeout = t;
    answer a = answers.empty() ? answer{1, 0, 25} : answers[size_t(calls) % answers.size()];
    calls++;
    auto* r = static_cast<uint8_t*>(reply);
    memcpy(r, d, 4);
    memcpy(r + 4, &a.status, 4);
    memcpy(r + 8, &a.rtt, 4);
    return a.replies;
  }
  void close(uintptr_t) override {
    std::lock_guard lk(mu);
    closes++;
  }
};

class PingerTest : public ::testing::Test {
 protected:
  // Advances one period and waits (real time, bounded) for the sample of that tick, the
  // `n`th since the start.
  void tick(livePinger& p, int64_t n) {
    ASSERT_TRUE(clk.waitForSleepers(1));
    clk.advance(1s);
    auto done = [&] {
      auto pts = p.Snapshot().pts;
      return !pts.empty() && pts.back().T == t0 + n;
    };
    for (int i = 0; i < 5000 && !done(); i++) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done());
  }
  int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(clk.wallNow().time_since_epoch()).count();
  }
  ManualClock clk;
  scriptedEcho echo;
  const int64_t t0 = unixNow();
};

TEST_F(PingerTest, SamplesOncePerSecondTowardTheServer) {
  echo.answers = {{1, 0, 40}, {0, 0, 0}, {1, 11010, 7}};  // a reply, a timeout, a failed status
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 9};
  auto p = startPinger(mapped, clk, echo);
  for (int64_t i = 1; i <= 3; i++) tick(*p, i);

  auto q = p->Snapshot();
  EXPECT_EQ(q.pts, (std::vector<pingSample>{{t0 + 1, 40}, {t0 + 2, -1}, {t0 + 3, -1}}));
  {
    std::lock_guard lk(echo.mu);
    EXPECT_EQ(echo.dst, (std::vector<uint8_t>{203, 0, 113, 9}));
    EXPECT_EQ(std::string(echo.data.begin(), echo.data.end()), "orviklane-quality");
    EXPECT_EQ(echo.replySize, 128u);
    EXPECT_EQ(echo.timeout, 1000u);
  }
  p->Stop();
  p->Stop();  // harmless
  p.reset();
  EXPECT_EQ(echo.closes, 1);
}

// While the tunnel is not live a second is a lost sample and no echo goes out, whatever the
// relay's host would answer.
TEST_F(PingerTest, SecondsWithoutALiveTunnelAreLost) {
  std::atomic<bool> live{true};
  echo.answers = {{1, 0, 40}, {1, 0, 40}, {1, 0, 40}, {1, 0, 40}};
  auto p = startPinger(std::vector<uint8_t>{198, 51, 100, 1}, clk, echo, [&] { return live.load(); });
  tick(*p, 1);
  live = false;
  tick(*p, 2);
  tick(*p, 3);
  live = true;
  tick(*p, 4);
  EXPECT_EQ(p->Snapshot().pts, (std::vector<pingSample>{{t0 + 1, 40}, {t0 + 2, -1}, {t0 + 3, -1}, {t0 + 4, 40}}));
  p.reset();
  EXPECT_EQ(echo.calls, 2);
}

TEST_F(PingerTest, Keeps180SamplesAndGradesTheNewest60) {
  auto p = startPinger(std::vector<uint8_t>{198, 51, 100, 1}, clk, echo);
  for (int64_t i = 1; i <= 200; i++) tick(*p, i);
  auto q = p->Snapshot();
  ASSERT_EQ(q.pts.size(), 180u);
  EXPECT_EQ(q.sent, 60);
  EXPECT_EQ(q.pts.front().T, t0 + 21);  // the oldest 20 were dropped
}

TEST_F(PingerTest, NoIPv4FormNoSamples) {
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 0x20, v6[1] = 0x01, v6[15] = 1;
  auto p = startPinger(v6, clk, echo);
  EXPECT_EQ(nlohmann::json(p->Snapshot()), nlohmann::json::parse(R"({"pts": null, "sent": 0})"));
  p.reset();
  EXPECT_EQ(echo.calls, 0);
}

TEST_F(PingerTest, NoHandleNoSamples) {
  echo.createFails = true;
  auto p = startPinger(std::vector<uint8_t>{198, 51, 100, 1}, clk, echo);
  p.reset();  // the task ended by itself
  EXPECT_EQ(echo.creates, 1) << "the sampling task ran and asked for a handle";
  EXPECT_EQ(echo.calls, 0);
  EXPECT_EQ(echo.closes, 0);
}

// The system's own ICMP echo (Wine's IcmpSendEcho in the Windows lane), to the loopback address.
TEST(SystemEchoTest, LoopbackAnswers) {
  echoSource& e = systemEcho();
  uintptr_t h = e.create();
  if (h == 0 || h == sys::kIcmpInvalidHandle) {
    if (!testing::isRoot()) GTEST_SKIP() << "needs root: no ICMP socket without it here";
    FAIL() << "no ICMP handle";
  }
  const uint8_t loopback[4] = {127, 0, 0, 1};
  uint8_t reply[128] = {};
  uint32_t n = e.sendEcho(h, loopback, "orviklane-quality", 17, reply, sizeof(reply), 1000);
  e.close(h);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(memcmp(reply, loopback, 4), 0);
  uint32_t status;
  memcpy(&status, reply + 4, 4);
  EXPECT_EQ(status, 0u);
}

}  // namespace
}  // namespace orvik::app
