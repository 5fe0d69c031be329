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
    std::string chosen, leaveOut;
    std::vector<std::string> want;
  } cases[] = {
      {"automatic: every other relay, in order", "", "b", {"a", "c"}},
      {"automatic, nothing left out", "", "", {"a", "b", "c"}},
      {"a chosen relay that was lost leaves none", "b", "b", {}},
      {"a chosen relay in a later round", "b", "", {"b"}},
      {"a choice that matches no relay", "z", "", {}},
      {"links compare exactly", "A", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const Region& r : failoverCandidates(cfg, c.chosen, c.leaveOut)) got.push_back(r.LinkID);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace orvik::app
