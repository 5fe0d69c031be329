#include "app/session_history.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvik::app {
namespace {

using nlohmann::json;

TEST(SessionSummaryTest, FromTheTally) {
  struct {
    const char* name;
    sessionTally t;
    std::optional<int64_t> saved;
    double loss, directLoss;
  } cases[] = {
      {"no game traffic measured", {}, std::nullopt, 0, 0},
      {"saved on average, rounded", {.savedSumMs = 100.4, .savedRounds = 3, .tunnelTries = 3, .directTries = 3}, 33, 0, 0},
      {"the tunnel slower: a negative saving", {.savedSumMs = -20, .savedRounds = 2, .tunnelTries = 2, .directTries = 2}, -10, 0, 0},
      {"loss to one decimal", {.tunnelTries = 3, .tunnelLost = 1, .directTries = 8, .directLost = 1}, std::nullopt, 33.3, 12.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessionSummary s = summarize("2027-01-04T18:00:00+03:30", 75, "Frankfurt", "de1", c.t);
    EXPECT_EQ(s.savedMs, c.saved);
    EXPECT_DOUBLE_EQ(s.loss, c.loss);
    EXPECT_DOUBLE_EQ(s.directLoss, c.directLoss);
    EXPECT_EQ(s.seconds, 75);
  }
}

TEST(SessionHistoryTest, NewestFirstAndTwentyKept) {
  std::vector<sessionSummary> list;
  for (int i = 0; i < 25; i++) keepSession(list, summarize("t" + std::to_string(i), i, "R", "r", {}));
  ASSERT_EQ(list.size(), kSessionsKept);
  EXPECT_EQ(list.front().start, "t24");
  EXPECT_EQ(list.back().start, "t5");
}

TEST(SessionHistoryTest, JsonRoundTripAndJunkSkipped) {
  std::vector<sessionSummary> list;
  sessionTally t{.savedSumMs = 37, .savedRounds = 1, .tunnelTries = 10, .tunnelLost = 1, .directTries = 10};
  keepSession(list, summarize("2027-01-04T18:00:00+03:30", 1800, "Frankfurt", "de1", t));
  keepSession(list, summarize("2027-01-04T19:00:00+03:30", 60, "Istanbul", "tr1", {}));
  const json j = sessionsJson(list);
  EXPECT_EQ(j[1], json::parse(R"({"start": "2027-01-04T18:00:00+03:30", "seconds": 1800, "region": "Frankfurt",
                                  "link_id": "de1", "saved_ms": 37, "loss": 10.0, "direct_loss": 0.0})"));
  EXPECT_EQ(j[0]["saved_ms"], nullptr);
  EXPECT_EQ(sessionsFromJson(j), list);

  json junk = j;
  junk.push_back(7);
  junk.push_back({{"seconds", 3}});  // no start
  junk.push_back({{"start", "x"}, {"seconds", "long"}, {"loss", "much"}});
  auto back = sessionsFromJson(junk);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[2].seconds, 0);
  EXPECT_EQ(back[2].loss, 0);
  EXPECT_TRUE(sessionsFromJson(json("not a list")).empty());
}

}  // namespace
}  // namespace orvik::app
