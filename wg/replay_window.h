// Anti-replay state of the counters received under one set of transport keys.
#pragma once

#include <array>
#include <cstdint>

#include "wg/constants.h"

namespace orvik::wg {

// 2048 bits in 32 words; the bit for counter c is bit c % 64 of word (c / 64) % 32. A counter up to
// 1983 below the highest accepted one can still be accepted once (one word of the ring is always
// being recycled, so the usable depth is 2048 - 64 - 1).
struct replayWindow {
  static constexpr uint64_t kBits = replayWindowBits;
  static constexpr uint64_t kWords = replayWindowWords;
  static constexpr uint64_t kMaxAge = replayWindowAccept;  // last - c of this or more is too old
  static constexpr uint64_t kCounterLimit = sendCounterLimit;

  uint64_t last = 0;                 // highest counter accepted
  std::array<uint64_t, kWords> bits{};
  bool init = false;                 // false until the first counter is accepted

  // True when counter c is new and now recorded; false for a replayed, too old or too large one.
  bool check(uint64_t c);
};

}  // namespace orvik::wg
