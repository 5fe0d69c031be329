#include "base/duration.h"

#include <gtest/gtest.h>

#include "base/tasks.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, ShortForm) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {999ns, "999ns"},     {1500ns, "1.5\xC2\xB5s"},  {23400us, "23.4ms"},
      {1ms, "1ms"},         {1500ms, "1.5s"},     {120s, "2m0s"},            {3723s, "1h2m3s"},
      {-23400us, "-23.4ms"}, {61001ms, "1m1.001s"}, {3600s, "1h0m0s"},
  };
  for (auto& c : cases) EXPECT_EQ(durationString(c.d), c.want);
}

TEST(TaskGroupTest, JoinsAndStops) {
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 5; i++) g.go([&](std::stop_token) { ran++; });
    g.go([&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::yield();
      ran++;
    });
  }  // destructor stops the spinning task and joins all
  EXPECT_EQ(ran, 6);
}

}  // namespace
}  // namespace orvik
