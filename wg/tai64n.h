// TAI64N labels for handshake initiations, from one process-wide sequence.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace orvik::wg {

using Timestamp = std::array<uint8_t, 12>;

// One sequence of chosen time points: each is the current monotonic time, but never less than
// 20 ms after the one before. The label carries the wall-clock time of the chosen point, but
// never less than 20 ms after the last label: servers refuse a label not above the last one they
// accepted, so a wall clock set back must not set the labels back.
class TimestampSequence {
 public:
  explicit TimestampSequence(Clock& clock) : clock_(clock) {}
  // The label, and through `chosen` the monotonic time point it stands for.
  Timestamp next(Clock::Mono* chosen = nullptr);

 private:
  Clock& clock_;
  std::mutex stampMu;  // guards lastStamp, lastLabel; a leaf lock (taken under a tunnel's mutex)
  Clock::Mono lastStamp{};
  Clock::Wall lastLabel{};  // the wall time of the last label handed out
};

// Encodes a wall-clock time as TAI64N with the low 24 bits of the nanoseconds cleared.
Timestamp encodeTai64n(Clock::Wall t);

// The process-wide sequence on the real monotonic clock, shared by every tunnel and probe.
Timestamp nextTimestamp();

}  // namespace orvik::wg
