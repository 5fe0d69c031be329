// Which path a game server's new flows take, from the round trips measured to it through each
// held relay session (and, with the player's setting, on the direct path). Pure: no I/O and no
// clock of its own; the Core asks after each round of the route comparison.
//
// Hysteresis: the flows stay where they are unless another path is better by both 10 % and 5 ms
// over the last 30 s of samples, so that two relays about as far from the server do not take
// turns. A current path with no figure (its recent echoes lost) keeps the flows: loss and short
// outages are the liveness's to judge; a path that is no longer a candidate gives way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace orvik::app {

inline constexpr double kPathBetterShare = 0.10;
inline constexpr double kPathBetterMs = 5;
// The window of samples the choice looks at: the last 30 s of 5 s rounds.
inline constexpr size_t kPathSamples = 6;

struct pathFigures {
  uint8_t path = 0;            // a session (route::kPathPrimary …) or route::kPathDirect
  std::optional<double> rtt;   // mean round trip in ms over the window; none when unanswered
  double loss = 0;             // percent of the window's echoes lost
};

// The path for new flows: `current` unless a path of `candidates` is clearly better. The direct
// path, when offered, is taken only when it loses nothing and is clearly better too.
uint8_t choosePath(uint8_t current, std::span<const pathFigures> candidates);

}  // namespace orvik::app
