#include "base/clock.h"

#include <thread>

namespace orvik {

namespace {

// Waits poll the stop token in short slices instead of registering a stop_callback: libstdc++'s
// callback deregistration can hang under MinGW (its semaphore wake is lost), and a slice this
// short costs nothing next to the waits it serves.
constexpr auto kStopSlice = 10ms;

// Waits on `cv` until `done()` or a stop; returns done().
template <class Pred>
bool waitSliced(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::stop_token st,
                Clock::Mono realDeadline, Pred done) {
  while (!done()) {
    if (st.stop_requested()) return false;
    auto slice = std::chrono::steady_clock::now() + kStopSlice;
    if (realDeadline != Clock::Mono::max() && realDeadline < slice) slice = realDeadline;
    if (realDeadline != Clock::Mono::max() && std::chrono::steady_clock::now() >= realDeadline) return done();
    cv.wait_until(lk, slice);
  }
  return true;
}

class RealTicker final : public Ticker {
 public:
  explicit RealTicker(Clock::Duration period) : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool wait(std::stop_token st) override {
    std::unique_lock lk(mu_);
    waitSliced(cv_, lk, st, next_, [] { return false; });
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
    std::unique_lock lk(m);
    waitSliced(cv, lk, st, now() + d, [] { return false; });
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
  std::unique_lock lk(mu_);
  if (mono_ >= deadline) return !st.stop_requested();
  sleepers_++;
  sleepersChanged_.notify_all();
  bool reached = waitSliced(moved_, lk, st, Mono::max(), [&] { return mono_ >= deadline; });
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
