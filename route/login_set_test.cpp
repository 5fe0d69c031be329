#include "route/login_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvik::route {
namespace {

using namespace std::chrono_literals;

// One step on a set: learn `addr` until t0 + `at` seconds, expire at t0 + `at`, or carry the set
// over into a copy (as a router that takes another's flows does) and go on with the copy.
struct step {
  enum { learn, expire, carry } op;
  uint32_t addr = 0;
  int at = 0;
};

TEST(LoginSetTest, LearnRenewExpireCapAndCarry) {
  struct testCase {
    std::string name;
    size_t cap;
    std::vector<step> steps;
    std::set<uint32_t> held;
  };
  const std::vector<testCase> cases = {
      {"expired ones go, later ones stay", 8, {{step::learn, 1, 10}, {step::learn, 2, 20}, {step::expire, 0, 15}}, {2}},
      {"an expiry equal to now stays", 8, {{step::learn, 1, 10}, {step::expire, 0, 10}}, {1}},
      {"renewed outlives its first expiry", 8, {{step::learn, 1, 10}, {step::learn, 1, 30}, {step::expire, 0, 15}}, {1}},
      {"the cap drops the soonest expiry", 2,
       {{step::learn, 1, 10}, {step::learn, 2, 20}, {step::learn, 3, 30}}, {2, 3}},
      {"a renewed address escapes the cap", 2,
       {{step::learn, 1, 10}, {step::learn, 2, 20}, {step::learn, 1, 40}, {step::learn, 3, 30}}, {1, 3}},
      {"carried, then renewed", 8,
       {{step::learn, 1, 10}, {step::learn, 2, 20}, {step::carry}, {step::learn, 1, 30}, {step::expire, 0, 25}}, {1}},
      {"carried, then expired", 8, {{step::learn, 1, 10}, {step::learn, 2, 20}, {step::carry}, {step::expire, 0, 15}}, {2}},
      {"carried, then capped", 2,
       {{step::learn, 1, 10}, {step::learn, 2, 20}, {step::carry}, {step::learn, 3, 30}}, {2, 3}},
  };
  const Clock::Mono t0 = Clock::Mono{} + 1h;
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<loginSet> s(std::in_place, c.cap);
    for (const step& st : c.steps) {
      switch (st.op) {
        case step::learn: s->learn(st.addr, t0 + std::chrono::seconds(st.at)); break;
        case step::expire: s->expire(t0 + std::chrono::seconds(st.at)); break;
        case step::carry: {
          loginSet copy = *s;
          s.reset();  // nothing of the copy may lean on the original
          s.emplace(copy);
          break;
        }
      }
    }
    EXPECT_EQ(s->size(), c.held.size());
    for (uint32_t a : {1u, 2u, 3u}) EXPECT_EQ(s->contains(a), c.held.contains(a)) << a;
    // The expiry order holds every entry the map holds: in the end all of them expire.
    s->expire(t0 + 1h);
    EXPECT_EQ(s->size(), 0u);
  }
}

}  // namespace
}  // namespace orvik::route
