// A manual clock on which work takes time, for the tunnel's timer tests.
//
// On a plain ManualClock everything a tick does happens at the tick's own instant, so a time
// stamped after work (an initiation after its key agreements) looks as early as the tick and
// a rule that compares it with a later tick cannot be seen to slip. Here, once time has been
// moved, every reading lies `cost` after the one before it, until the next move: what a tick
// stamps after its first reading is later than the tick, as on a real machine. Readings before
// the first move cost nothing, so the tunnel starts on the tickers' own phase.
#pragma once

#include <algorithm>
#include <mutex>

#include "base/clock.h"

namespace orvik::wg::testing {

class BuildTimeClock final : public Clock {
 public:
  explicit BuildTimeClock(Duration cost = std::chrono::milliseconds(1)) : cost_(cost) {}

  Mono now() override {
    std::lock_guard lk(mu_);
    auto t = manual_.now();
    if (!charging_) return t;
    // Bounded well inside a tick, so that readings never pass the next move.
    auto extra = std::min(cost_ * reads_++, Duration(std::chrono::milliseconds(500)));
    return t + extra;
  }
  Wall wallNow() override { return manual_.wallNow(); }
  bool sleepFor(Duration d, std::stop_token st = {}) override { return manual_.sleepFor(d, st); }
  std::unique_ptr<Ticker> ticker(Duration period) override { return manual_.ticker(period); }

  // Under mu_, so that no reading falls between the move and the reset of its cost.
  void advance(Duration d) {
    std::lock_guard lk(mu_);
    charging_ = true;
    reads_ = 0;
    manual_.advance(d);
  }
  bool waitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return manual_.waitForSleepers(n, timeout);
  }

 private:
  const Duration cost_;
  ManualClock manual_;
  std::mutex mu_;  // guards reads_, charging_
  int64_t reads_ = 0;
  bool charging_ = false;
};

}  // namespace orvik::wg::testing
