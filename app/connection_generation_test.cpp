#include "app/connection_generation.h"

#include <gtest/gtest.h>

namespace orvik::app {
namespace {

TEST(ConnectionGenerationTest, OnlyTheCurrentNumberCounts) {
  connectionGeneration g;
  EXPECT_FALSE(g.current(0));  // nothing current before the first attempt
  uint64_t a = g.begin();
  EXPECT_TRUE(g.current(a));
  uint64_t next = g.issue();  // the tunnel a failover moves to
  EXPECT_NE(next, a);
  EXPECT_TRUE(g.current(a)) << "a number handed out is not current before it is adopted";
  EXPECT_FALSE(g.current(next));
  g.adopt(next);
  EXPECT_FALSE(g.current(a)) << "reports of the replaced tunnel must be ignored";
  EXPECT_TRUE(g.current(next));
  g.cancel();
  EXPECT_FALSE(g.current(next));
  EXPECT_FALSE(g.current(0));
  uint64_t b = g.begin();
  EXPECT_TRUE(g.current(b));
  EXPECT_NE(b, a);
  EXPECT_NE(b, next);
}

TEST(ConnectionGenerationTest, CancelAndALaterAttemptRaiseTheStopSignal) {
  struct {
    const char* name;
    void (*act)(connectionGeneration&);
    bool stopped;
  } cases[] = {
      {"cancel", [](connectionGeneration& g) { g.cancel(); }, true},
      {"a later attempt", [](connectionGeneration& g) { g.begin(); }, true},
      {"a failover's tunnel adopted", [](connectionGeneration& g) { g.adopt(g.issue()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connectionGeneration g;
    g.begin();
    std::stop_token st = g.stopToken();
    EXPECT_FALSE(st.stop_requested());
    c.act(g);
    EXPECT_EQ(st.stop_requested(), c.stopped);
  }
  connectionGeneration g;
  g.cancel();
  g.begin();
  EXPECT_FALSE(g.stopToken().stop_requested()) << "a new attempt starts with a clear signal";
}

}  // namespace
}  // namespace orvik::app
