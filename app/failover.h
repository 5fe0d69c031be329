// Moving a running connection to another relay when its relay stops answering, and the waits
// between rounds in which no relay answered. The Core's members that run a failover live in
// failover.cpp beside these; the rules here do no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/probe_all.h"
#include "app/records.h"
#include "base/clock.h"

namespace orvik::app {

// A configuration younger than this serves a failover as it is; the panel is asked afterwards.
// An older one is refreshed first (and used as it is when the panel cannot be reached).
inline constexpr auto kFailoverConfigAge = std::chrono::minutes(10);
// Per relay in a failover round: a relay that is alive answers within one round trip, and a
// dead one must not hold the round up for long.
inline constexpr auto kFailoverProbeTimeout = std::chrono::seconds(2);
// The waits between rounds in which no relay answered.
inline constexpr auto kFailoverFirstWait = std::chrono::seconds(1);
inline constexpr auto kFailoverMaxWait = std::chrono::seconds(30);

// Each wait twice the one before, from kFailoverFirstWait up to kFailoverMaxWait.
class failoverBackoff {
 public:
  Clock::Duration next();

 private:
  Clock::Duration wait_ = kFailoverFirstWait;
};

// The relays a failover round may move to: every region of the configuration, in its order,
// without `leaveOut` (a link; empty leaves nothing out). A server the player chose is preferred,
// not pinned: when it dies the connection moves to the best other one.
std::vector<Region> failoverCandidates(const AppConfig& cfg, const std::string& leaveOut);

// Which of a probe run's results (best first) to connect to: the chosen link's while it
// answers, else the best that answered; none when nothing answered.
std::optional<size_t> preferredAnswer(const std::vector<probeResult>& results, const std::string& chosen);

// A session held beside the connection, as a lost connected relay's stand-by sees it.
struct standbyCandidate {
  uint8_t path;
  bool up;    // its tunnel has keys
  bool live;  // its relay has not been declared lost
  Clock::Duration handshakeRTT;
};

// Which held session takes the connection over when the connected relay is declared lost: a
// live one with keys, the lowest handshake round trip first; none when no such session is held.
std::optional<uint8_t> pickStandby(const std::vector<standbyCandidate>& held);

// Whether two regions' configurations reach the same relay peer: the same server key with the
// same key of ours. Two sessions of one peer would fight (the relay keeps one endpoint and one
// session per peer), so such a region is never held beside the other. Unreadable: not the same.
bool sameRelay(std::string_view configA, std::string_view configB);

}  // namespace orvik::app
