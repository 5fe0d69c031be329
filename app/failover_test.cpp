#include "app/failover.h"

#include <gtest/gtest.h>

namespace orvik::app {
namespace {

using namespace std::chrono_literals;

TEST(FailoverBackoffTest, DoublesUpToTheCap) {
  failoverBackoff b;
  const Clock::Duration want[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (Clock::Duration w : want) EXPECT_EQ(b.next(), w);
}

TEST(FailoverCandidatesTest, Table) {
  AppConfig cfg;
  for (const char* link : {"a", "b", "c"}) {
    Region r;
    r.LinkID = link;
    cfg.Regions.push_back(r);
  }
  cfg.Regions[2].Online = false;  // a round's probe reports it off; it stays a candidate
  struct {
    const char* name;
    std::string leaveOut;
    std::vector<std::string> want;
  } cases[] = {
      {"every other relay, in order", "b", {"a", "c"}},
      {"nothing left out", "", {"a", "b", "c"}},
      {"links compare exactly", "B", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const Region& r : failoverCandidates(cfg, c.leaveOut)) got.push_back(r.LinkID);
    EXPECT_EQ(got, c.want);
  }
}

// A chosen server is preferred while it answers, never pinned.
TEST(PreferredAnswerTest, Table) {
  auto run = [](std::initializer_list<std::pair<const char*, bool>> rs) {
    std::vector<probeResult> out;
    for (auto [link, answered] : rs) {
      probeResult p;
      p.LinkID = link;
      if (!answered) p.Err = kNoAnswer;
      out.push_back(p);
    }
    return out;
  };
  struct {
    const char* name;
    std::vector<probeResult> results;
    std::string chosen;
    std::optional<size_t> want;
  } cases[] = {
      {"automatic: the best", run({{"a", true}, {"b", true}}), "", 0},
      {"the chosen one, though slower", run({{"a", true}, {"b", true}}), "b", 1},
      {"the chosen one is silent: the best other", run({{"a", true}, {"b", false}}), "b", 0},
      {"the best is silent: the next", run({{"a", false}, {"b", true}}), "", 1},
      {"a choice that matches no result: the best", run({{"a", true}}), "z", 0},
      {"nothing answered", run({{"a", false}, {"b", false}}), "a", std::nullopt},
      {"no results", {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preferredAnswer(c.results, c.chosen), c.want);
  }
}

// The session that takes a lost connection over: only one with keys whose relay is live, the
// lowest handshake round trip among them.
TEST(PickStandbyTest, TakesTheLiveSessionWithTheLowestHandshakeRoundTrip) {
  using std::chrono::milliseconds;
  struct {
    const char* name;
    std::vector<standbyCandidate> held;
    std::optional<uint8_t> want;
  } cases[] = {
      {"nothing held", {}, std::nullopt},
      {"the lowest round trip", {{1, true, true, milliseconds(40)}, {2, true, true, milliseconds(12)}}, 2},
      {"a lost relay is passed over though nearer", {{1, true, false, milliseconds(5)}, {2, true, true, milliseconds(60)}}, 2},
      {"no keys yet", {{1, false, true, milliseconds(5)}, {2, true, true, milliseconds(60)}}, 2},
      {"none live", {{1, true, false, milliseconds(5)}, {2, false, true, milliseconds(6)}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickStandby(c.held), c.want);
  }
}

// Two regions that name one relay peer are one relay: holding both would make the relay move
// its one session between them.
TEST(SameRelayTest, SameServerKeyWithOurSameKey) {
  const std::string ours = "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n";
  const std::string other = "PrivateKey = QFB8R5fH0lm6mNfPN7R5PsPQTpZE2jkz3zCj5TQCkGQ=\n";
  const std::string peerA = "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n";
  const std::string peerB = "PublicKey = TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=\n";
  const std::string addr = "Address = 10.7.0.2/32\n";
  const std::string rest = addr + "Endpoint = 198.18.1.2:51820\n";
  struct {
    const char* name;
    std::string a, b;
    bool want;
  } cases[] = {
      {"same peer, same key of ours, another endpoint", ours + peerA + rest, ours + peerA + addr + "Endpoint = relay.example:51820\n",
       true},
      {"another peer", ours + peerA + rest, ours + peerB + rest, false},
      {"same peer, another key of ours", ours + peerA + rest, other + peerA + rest, false},
      {"unreadable", "garbage", ours + peerA + rest, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameRelay(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace orvik::app
