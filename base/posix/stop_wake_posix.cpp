// Linux: a std::stop_callback per wait.
#include <functional>
#include <memory>

#include "base/stop_wake.h"

namespace orvik {

struct StopWake::node {
  struct wake {
    std::mutex* mu;
    std::condition_variable* cv;
    void operator()() const {
      std::lock_guard lk(*mu);
      cv->notify_all();
    }
  };
  std::stop_callback<wake> cb;
  node(std::stop_token st, std::mutex& mu, std::condition_variable& cv) : cb(std::move(st), wake{&mu, &cv}) {}
};

StopWake::StopWake(std::stop_token st, std::mutex& mu, std::condition_variable& cv) {
  if (st.stop_possible()) n_ = new node(std::move(st), mu, cv);
}

StopWake::~StopWake() { delete n_; }

std::chrono::nanoseconds StopWake::slice() { return std::chrono::nanoseconds::max(); }

void requestStop(std::stop_source& src) { src.request_stop(); }

}  // namespace orvik
