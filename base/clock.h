// Time, behind one interface, so that everything with timers can be tested by moving time.
//
// Clock::real() is the system's clock. ManualClock stands still until a test advances it; its
// sleeps and tickers then wake as the moved time passes their deadlines. A stop ends a sleep or
// a ticker wait at once (base/stop_wake.h): stop a std::stop_source with requestStop, so that
// waits end at once on every platform.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

namespace orvik {

using namespace std::chrono_literals;

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick; false when `st` was stopped first. Missed ticks are dropped,
  // as a slow reader of a ticker channel drops them.
  virtual bool wait(std::stop_token st = {}) = 0;
};

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using Mono = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual Mono now() = 0;
  virtual Wall wallNow() = 0;
  // Sleeps for `d`; false when `st` was stopped first (a stop_source is the system's signal).
  virtual bool sleepFor(Duration d, std::stop_token st = {}) = 0;
  // Ticks every `period`, the first one `period` from now.
  virtual std::unique_ptr<Ticker> ticker(Duration period) = 0;

  static Clock& real();
};

class ManualClock final : public Clock {
 public:
  // Starts at a fixed wall time and a monotonic time well away from zero.
  ManualClock();

  Mono now() override;
  Wall wallNow() override;
  bool sleepFor(Duration d, std::stop_token st = {}) override;
  std::unique_ptr<Ticker> ticker(Duration period) override;

  // Moves both times forward and wakes every sleep whose deadline has passed.
  void advance(Duration d);
  // Moves only the wall-clock time, either way, as an adjustment of the system clock does.
  void stepWall(Duration d);
  // How many sleeps and ticker waits are blocked right now.
  size_t sleepers();
  // Waits (in real time, up to `timeout`) until at least `n` sleeps or ticker waits are blocked,
  // so that a test advances time only once the task under test is waiting on it.
  bool waitForSleepers(size_t n, std::chrono::milliseconds timeout = 10s);

 private:
  friend class ManualTicker;
  bool sleepUntil(Mono deadline, std::stop_token st);

  std::mutex mu_;  // guards mono_, wall_, sleepers_
  std::condition_variable moved_;
  std::condition_variable sleepersChanged_;
  Mono mono_;
  Wall wall_;
  size_t sleepers_ = 0;
};

}  // namespace orvik
