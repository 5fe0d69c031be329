// Which connect attempt, and which tunnel, is the current one.
//
// Each connect attempt takes a number, and so does each tunnel a connection moves to; only the
// current number's results and reports are kept, so a late answer from a replaced tunnel or an
// abandoned attempt changes nothing. Disconnect (and with it sign-out) cancels: the current
// number moves on to one that nobody holds, and the stop signal of whatever was running (a
// connect between its steps, a failover in its waits) is raised.
//
// Not synchronised: the Core's mutex guards it.
#pragma once

#include <cstdint>
#include <stop_token>

namespace orvik::app {

class connectionGeneration {
 public:
  // A new attempt: a fresh number, current at once, with a fresh stop signal.
  uint64_t begin();
  // A number for a tunnel that is not current yet; adopt makes it so.
  uint64_t issue() { return ++last_; }
  // Makes g current and keeps the stop signal: the same attempt moved on to a new tunnel.
  void adopt(uint64_t g) { current_ = g; }
  // Ends whatever is current.
  void cancel();

  bool current(uint64_t g) const { return g != 0 && g == current_; }
  // The current number, 0 while nothing is current.
  uint64_t currentNumber() const { return current_; }
  // Raised by cancel, and by the begin of a later attempt.
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  uint64_t last_ = 0;     // the last number handed out; 0 is never one
  uint64_t current_ = 0;  // 0 while nothing is current
  std::stop_source stop_;
};

}  // namespace orvik::app
