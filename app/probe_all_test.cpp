#include "app/probe_all.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/hex.h"
#include "wg/crypto.h"

namespace orvik::app {
namespace {

using namespace std::chrono_literals;

std::string configFor(const std::string& endpoint) {
  auto priv = *wg::generatePrivateKey();
  auto peer = *wg::publicKey(*wg::generatePrivateKey());
  return "[Interface]\nPrivateKey = " + base64Encode(priv.bytes()) + "\nAddress = 10.7.0.2/32\n[Peer]\nPublicKey = " +
         base64Encode(peer) + "\nEndpoint = " + endpoint + "\n";
}

Region region(const std::string& name, bool online = true, std::string config = "") {
  Region r;
  r.Exit = name;
  r.LinkID = "link-" + name;
  r.Online = online;
  r.Endpoint = name + ":51820";
  r.Config = config.empty() ? configFor(r.Endpoint) : config;
  return r;
}

// Answers by endpoint: a round-trip time, or (negative) a failure.
class Scripted {
 public:
  explicit Scripted(std::map<std::string, int> ms) : ms_(std::move(ms)) {}
  Prober prober() {
    return [this](Clock::Duration timeout, const wg::Config& cfg) -> Result<Clock::Duration> {
      {
        std::lock_guard lk(mu_);
        probed_.insert(cfg.Endpoint);
        timeouts_.insert(timeout);
      }
      int v = ms_.at(cfg.Endpoint);
      if (v < 0) return fail("no response");
      return Clock::Duration(std::chrono::milliseconds(v));
    };
  }
  std::set<std::string> probed() {
    std::lock_guard lk(mu_);
    return probed_;
  }
  std::set<Clock::Duration> timeouts() {
    std::lock_guard lk(mu_);
    return timeouts_;
  }

 private:
  std::map<std::string, int> ms_;
  std::mutex mu_;  // guards probed_, timeouts_
  std::set<std::string> probed_;
  std::set<Clock::Duration> timeouts_;
};

std::vector<std::string> order(const std::vector<probeResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Exit + (r.Err.empty() ? "" : " " + r.Err));
  return out;
}

TEST(ProbeAllTest, EmptyListGivesEmptyResult) { EXPECT_TRUE(probeAll({}).empty()); }

TEST(ProbeAllTest, SuccessesFirstByRoundTripThenFailuresInInputOrder) {
  Scripted s({{"a:51820", 50}, {"b:51820", -1}, {"c:51820", 20}, {"e:51820", -1}, {"f:51820", 20}});
  auto rs = probeAll({region("a"), region("b"), region("c"), region("d", false), region("e"), region("f")}, s.prober());
  EXPECT_EQ(order(rs), (std::vector<std::string>{"c", "f", "a", "b جواب نداد", "d خاموش", "e جواب نداد"}));
  EXPECT_EQ(rs[0].RTT, 20ms);
  EXPECT_EQ(rs[2].RTT, 50ms);
  EXPECT_EQ(rs[3].RTT, Clock::Duration::zero());
  EXPECT_EQ(rs[4].RTT, Clock::Duration::zero());
  EXPECT_EQ(rs[0].LinkID, "link-c") << "the region is carried whole";
  EXPECT_FALSE(s.probed().count("d:51820")) << "an off region is never probed";
  EXPECT_EQ(s.timeouts(), (std::set<Clock::Duration>{kProbeTimeout}));
}

TEST(ProbeAllTest, ConfigurationErrorsAreKeptAsTheirText) {
  Scripted s({{"ok:51820", 5}});
  auto badKey = configFor("x:1") + "PrivateKey = not-base64\n";
  auto rs = probeAll({region("incomplete", true, "[Interface]\nAddress = 10.7.0.2\n"), region("badkey", true, badKey),
                      region("ok")},
                     s.prober());
  EXPECT_EQ(order(rs), (std::vector<std::string>{"ok", "incomplete incomplete WireGuard config", "badkey privatekey: bad key"}));
}

TEST(ProbeAllTest, ProbesRunAtOnce) {
  // Each probe waits for all the others to have started: run one by one, none would finish.
  constexpr int kServers = 10;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::vector<Region> regions;
  for (int i = 0; i < kServers; i++) regions.push_back(region("s" + std::to_string(i)));
  auto rs = probeAll(regions, [&](Clock::Duration, const wg::Config&) -> Result<Clock::Duration> {
    std::unique_lock lk(mu);
    started++;
    cv.notify_all();
    if (!cv.wait_for(lk, 10s, [&] { return started == kServers; })) return fail("not parallel");
    return Clock::Duration(1ms);
  });
  for (const auto& r : rs) EXPECT_EQ(r.Err, "") << r.Exit;
}

}  // namespace
}  // namespace orvik::app
