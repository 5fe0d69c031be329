#include "base/clock.h"

#include <thread>

#include "base/stop_wake.h"

namespace orvik {

namespace {

// Waits on `cv` until `done()`, a stop of `st` or the real deadline; returns done(). A StopWake
// for `st` on the same mutex and condition must be alive around the call, so that a stop
// notifies `cv`; the wait looks at the token again at least every StopWake::slice().
template <class Pred>
bool waitStoppable(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, const std::stop_token& st,
                   Clock::Mono realDeadline, Pred done) {
  const auto slice = StopWake::slice();
  while (!done()) {
    if (st.stop_requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (realDeadline != Clock::Mono::max() && now >= realDeadline) return done();
    Clock::Mono until = realDeadline;
    if (slice != Clock::Duration::max() && st.stop_possible() && (until == Clock::Mono::max() || until - now > slice))
      until = now + slice;
    if (until == Clock::Mono::max()) cv.wait(lk);
    else cv.wait_until(lk, until);
  }
  return true;
}

class RealTicker final : public Ticker {
 public:
  explicit RealTicker(Clock::Duration period) : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool wait(std::stop_token st) override {
    StopWake wake(st, mu_, cv_);
    std::unique_lock lk(mu_);
    waitStoppable(cv_, lk, st, next_, [] { return false; });
    if (st.stop_requested()) return false;
    auto now = std::chrono::steady_clock::now();
    while (next_ <= now) next_ += period_;
    return true;
  }

 private:
  Clock::Duration period_;
  Clock::Mono next_;
  std::mutex mu_;
  std::condition_variable cv_;
};

class RealClock final : public Clock {
 public:
  Mono now() override { return std::chrono::steady_clock::now(); }
  Wall wallNow() override { return std::chrono::system_clock::now(); }

  bool sleepFor(Duration d, std::stop_token st) override {
    if (d <= Duration::zero()) return !st.stop_requested();
    if (!st.stop_possible()) {
      std::this_thread::sleep_for(d);
      return true;
    }
    std::mutex m;
    std::condition_variable cv;
    StopWake wake(st, m, cv);
    std::unique_lock lk(m);
    waitStoppable(cv, lk, st, now() + d, [] { return false; });
    return !st.stop_requested();
  }

  std::unique_ptr<Ticker> ticker(Duration period) override { return std::make_unique<RealTicker>(period); }
};

}  // namespace

Clock& Clock::real() {
  static RealClock clock;
  return clock;
}

class ManualTicker final : public Ticker {
 public:
  ManualTicker(ManualClock& c, Clock::Duration period) : clock_(c), period_(period), next_(c.now() + period) {}

  bool wait(std::stop_token st) override {
    if (!clock_.sleepUntil(next_, st)) return false;
    auto now = clock_.now();
    while (next_ <= now) next_ += period_;
    return true;
  }

 private:
  ManualClock& clock_;
  Clock::Duration period_;
  Clock::Mono next_;
};

ManualClock::ManualClock()
    : mono_(Mono{} + std::chrono::hours(1000)),
      wall_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + std::chrono::hours(12)) {}

Clock::Mono ManualClock::now() {
  std::lock_guard lk(mu_);
  return mono_;
}

Clock::Wall ManualClock::wallNow() {
  std::lock_guard lk(mu_);
  return wall_;
}

bool ManualClock::sleepFor(Duration d, std::stop_token st) {
  Mono deadline;
  {
    std::lock_guard lk(mu_);
    deadline = mono_ + d;
  }
  return sleepUntil(deadline, st);
}

bool ManualClock::sleepUntil(Mono deadline, std::stop_token st) {
  StopWake wake(st, mu_, moved_);
  std::unique_lock lk(mu_);
  if (mono_ >= deadline) return !st.stop_requested();
  sleepers_++;
  sleepersChanged_.notify_all();
  bool reached = waitStoppable(moved_, lk, st, Mono::max(), [&] { return mono_ >= deadline; });
  sleepers_--;
  sleepersChanged_.notify_all();
  return reached && !st.stop_requested();
}

std::unique_ptr<Ticker> ManualClock::ticker(Duration period) { return std::make_unique<ManualTicker>(*this, period); }

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lk(mu_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<Wall::duration>(d);
  }
  moved_.notify_all();
}

void ManualClock::stepWall(Duration d) {
  std::lock_guard lk(mu_);
  wall_ += std::chrono::duration_cast<Wall::duration>(d);
}

size_t ManualClock::sleepers() {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool ManualClock::waitForSleepers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return sleepersChanged_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace orvik
