// A manual clock on which work takes time, for the tunnel's timer tests.
//
// On a plain ManualClock everything a tick does happens at the tick's own instant, so a time
// stamped after work (an initiation after its key agreements) looks as early as the tick and
// a rule that compares it with a later tick cannot be seen to slip. Here, once time has been
// moved, every reading lies `cost` after the one before it, until the next move: what a tick
// stamps after its first reading is later than the tick, as on a real machine. Readings before
// the first move cost nothing, so the tunnel starts on the tickers' own phase.
//
// Its tickers count their waits, so that a test can tell when the task of a ticker has handled a
// tick: it has once it waits for the next one (tickerWaits()).
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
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
  std::unique_ptr<Ticker> ticker(Duration period) override {
    return std::make_unique<countingTicker>(manual_.ticker(period), waits_);
  }
  // Waits begun by the tickers of this clock.
  uint64_t tickerWaits() const { return waits_.load(); }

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
  class countingTicker final : public Ticker {
   public:
    countingTicker(std::unique_ptr<Ticker> inner, std::atomic<uint64_t>& waits)
        : inner_(std::move(inner)), waits_(waits) {}
    bool wait(std::stop_token st) override {
      waits_++;
      return inner_->wait(st);
    }

   private:
    std::unique_ptr<Ticker> inner_;
    std::atomic<uint64_t>& waits_;
  };

  const Duration cost_;
  std::atomic<uint64_t> waits_{0};
  ManualClock manual_;
  std::mutex mu_;  // guards reads_, charging_
  int64_t reads_ = 0;
  bool charging_ = false;
};

}  // namespace orvik::wg::testing
