// WireGuard's timers for one tunnel: when to send an initiation, when a keepalive, when to give
// a handshake up and when to forget keys.
//
// Pure state, as wg/liveness is: no I/O, no clock and no keys of its own. The tunnel tells it
// what happened, with the times of its injected clock, under its mutex, and acts on what tick()
// returns; each rule in timers.cpp sits under the protocol rule it implements. Times are handed
// in, so that what a tick starts is stamped with the tick's own time: a rule that compares it
// with a later tick then falls on that tick and not on the one after.
#pragma once

#include <optional>

#include "base/clock.h"
#include "wg/constants.h"

namespace orvik::wg {

class Timers {
 public:
  // `keepalive`: the configured interval of persistent keepalives; zero or less: none.
  explicit Timers(Clock::Duration keepalive) : keepalive_(keepalive) {}

  struct Actions {
    bool giveUp = false;     // the attempt failed: report it and drop the queue
    bool initiate = false;   // send a new initiation (a new attempt or a retransmission)
    bool keepalive = false;  // send an empty transport message under the current keys
    bool zeroKeys = false;   // forget every keypair
  };

  // An initiation built at `at`: the first of an attempt or a retransmission.
  void initiationSent(Clock::Mono at);
  // New keys, made by the handshake whose initiation was built at `made` (a response accepted,
  // or an initiation of the server's answered). Ends the attempt.
  void keysMade(Clock::Mono made);
  // Any transport message went out (data or keepalive).
  void sent(Clock::Mono at);
  // An authenticated transport message with data came in.
  void dataReceived(Clock::Mono at);
  // A packet wants to go and no keys can carry it: after a give-up, attempts start again.
  void packetWaiting();

  // Whether a packet that found no usable keys (or old ones) starts an initiation now: none is
  // in flight, or the one in flight is due for a retransmission.
  bool initiationDue(Clock::Mono now) const;
  // The keys' age at `now` (none without keys).
  std::optional<Clock::Duration> keysAge(Clock::Mono now) const;
  bool inFlight() const { return inFlight_; }
  // When the latest initiation was built.
  Clock::Mono lastInitiation() const { return lastInitiation_; }
  // When the current attempt began.
  Clock::Mono attemptStarted() const { return attemptStarted_; }

  // The timer task's look, once a period. `canKeepalive`: the current keys may send.
  Actions tick(Clock::Mono now, bool canKeepalive);

 private:
  const Clock::Duration keepalive_;
  bool inFlight_ = false;
  Clock::Mono attemptStarted_{};
  Clock::Mono lastInitiation_{};
  std::optional<Clock::Mono> keysMade_;
  Clock::Mono lastSent_{};
  // The first data received since the last message sent: a passive keepalive is due
  // keepaliveTimeout after it.
  std::optional<Clock::Mono> unansweredRx_;
  // After a give-up: no new attempt by age until a packet wants to go.
  bool idleAfterGiveUp_ = false;
};

}  // namespace orvik::wg
