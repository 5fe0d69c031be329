// What each connection was worth to the player: at its end, a short summary (when, how long,
// which relay, the game's round trip it saved against the direct path, the loss on each path),
// the last kSessionsKept kept in the settings and reported as "sessions", newest first.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvik::app {

inline constexpr size_t kSessionsKept = 20;

// The route comparison's rounds over a connection: each round, per game server, the tunnel's
// and the direct path's newest try, and the round trip saved where both answered.
struct sessionTally {
  double savedSumMs = 0;  // direct minus tunnel, over the rounds where both answered
  int64_t savedRounds = 0;
  int64_t tunnelTries = 0, tunnelLost = 0;
  int64_t directTries = 0, directLost = 0;

  void add(const sessionTally& o);
};

struct sessionSummary {
  std::string start;  // "start": RFC 3339
  int64_t seconds = 0;
  std::string region;   // "region": the relay's exit name
  std::string linkID;   // "link_id"
  std::optional<int64_t> savedMs;  // "saved_ms": average round trip saved; null when unknown
  double loss = 0;        // "loss": the tunnel's, percent, one decimal
  double directLoss = 0;  // "direct_loss"
  friend bool operator==(const sessionSummary&, const sessionSummary&) = default;
};

// The summary of a connection from its tally.
sessionSummary summarize(std::string start, int64_t seconds, std::string region, std::string linkID,
                         const sessionTally& t);
// `s` in front, the oldest beyond kSessionsKept dropped.
void keepSession(std::vector<sessionSummary>& list, sessionSummary s);

nlohmann::json sessionsJson(const std::vector<sessionSummary>& list);
// The stored list; entries that are not objects of the right shape are skipped.
std::vector<sessionSummary> sessionsFromJson(const nlohmann::json& v);

}  // namespace orvik::app
