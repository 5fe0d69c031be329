// Waits that end the moment their stop token is stopped, without polling it.
//
// A StopWake lives for one wait: it makes a stop of `st` lock `mu` and notify `cv`, so that a
// wait on `cv` under `mu` that looks at the token before each wait wakes at once. On Linux
// this is a std::stop_callback. MinGW's libstdc++ can hang in a stop_callback's deregistration
// (its semaphore wake is lost), so there a stop reaches the registered waits through
// requestStop; a stop requested any other way (a std::jthread's destructor) is seen within
// slice().
//
// Lock order: the wake's own lock (Windows) before `mu`. Make the StopWake before taking `mu`
// and let it go after releasing `mu`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace orvik {

class StopWake {
 public:
  StopWake(std::stop_token st, std::mutex& mu, std::condition_variable& cv);
  ~StopWake();
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;

  // How long a wait may go without looking at the token; max() where every stop notifies.
  static std::chrono::nanoseconds slice();

  // Platform part: the registration (a callback on Linux, a list entry on Windows).
  struct node;

 private:
  node* n_ = nullptr;
};

// Stops `src` and wakes every wait on its tokens.
void requestStop(std::stop_source& src);

}  // namespace orvik
