#include "wg/tai64n.h"

#include "wg/constants.h"

namespace orvik::wg {

Timestamp TimestampSequence::next(Clock::Mono* chosenOut) {
  Clock::Mono chosen;
  Clock::Wall wall;
  {
    std::lock_guard lock(stampMu);
    Clock::Mono now = clock_.now();
    Clock::Wall wallNow = clock_.wallNow();
    Clock::Mono candidate = lastStamp + timestampSpacing;
    chosen = now < candidate ? candidate : now;
    lastStamp = chosen;
    wall = wallNow + std::chrono::duration_cast<Clock::Wall::duration>(chosen - now);
    auto floor = lastLabel + std::chrono::duration_cast<Clock::Wall::duration>(timestampSpacing);
    if (lastLabel != Clock::Wall{} && wall < floor) wall = floor;
    lastLabel = wall;
  }
  if (chosenOut) *chosenOut = chosen;
  return encodeTai64n(wall);
}

Timestamp encodeTai64n(Clock::Wall t) {
  auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  uint64_t label = 0x400000000000000AULL + uint64_t(secs.count());
  // Low 24 bits cleared: the label says no more than the time to about 16 ms.
  uint32_t nanos = uint32_t((sinceEpoch - secs).count()) & 0xFF000000u;
  Timestamp out;
  for (int i = 0; i < 8; i++) out[i] = uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

Timestamp nextTimestamp() {
  static TimestampSequence process(Clock::real());
  return process.next();
}

}  // namespace orvik::wg
