#include "wg/timers.h"

namespace orvik::wg {

void Timers::initiationSent(Clock::Mono at) {
  if (!inFlight_) attemptStarted_ = at;
  inFlight_ = true;
  lastInitiation_ = at;
}

void Timers::keysMade(Clock::Mono made) {
  inFlight_ = false;
  idleAfterGiveUp_ = false;
  keysMade_ = made;
}

void Timers::sent(Clock::Mono at) {
  lastSent_ = at;
  // Anything sent tells the server we are there: no passive keepalive is owed.
  unansweredRx_.reset();
}

void Timers::dataReceived(Clock::Mono at) {
  if (!unansweredRx_) unansweredRx_ = at;
}

void Timers::packetWaiting() { idleAfterGiveUp_ = false; }

bool Timers::initiationDue(Clock::Mono now) const { return !inFlight_ || now - lastInitiation_ >= rekeyTimeout; }

std::optional<Clock::Duration> Timers::keysAge(Clock::Mono now) const {
  if (!keysMade_) return std::nullopt;
  return now - *keysMade_;
}

Timers::Actions Timers::tick(Clock::Mono now, bool canKeepalive) {
  Actions a;
  // Key material is wiped once it is three times REJECT_AFTER_TIME old: nothing may be sent or
  // accepted under it long before, and a dead relay must not leave it in memory for the session.
  if (keysMade_ && now - *keysMade_ >= zeroKeysAfter) {
    keysMade_.reset();
    a.zeroKeys = true;
  }
  if (inFlight_) {
    // A handshake is given up after REKEY_ATTEMPT_TIME of retries without a response.
    if (now - attemptStarted_ > rekeyAttemptTime) {
      inFlight_ = false;
      // ...and not started again until there is new data to send.
      idleAfterGiveUp_ = true;
      a.giveUp = true;
      return a;
    }
    // An initiation without a response is retried after REKEY_TIMEOUT, as a new initiation.
    if (now - lastInitiation_ >= rekeyTimeout) a.initiate = true;
    // No keepalive goes out while an initiation is in flight.
    return a;
  }
  // The initiator starts a new handshake once its keys are REKEY_AFTER_TIME old (or it has none),
  // unless it gave up and nothing has wanted to go since.
  if (!idleAfterGiveUp_ && (!keysMade_ || now - *keysMade_ >= rekeyAfterTime)) {
    a.initiate = true;
    return a;
  }
  if (!canKeepalive) return a;
  // Persistent keepalive: an empty message once the interval passed without anything sent.
  if (keepalive_ > Clock::Duration::zero() && now - lastSent_ >= keepalive_) a.keepalive = true;
  // Passive keepalive: data was received and nothing has been sent for KEEPALIVE_TIMEOUT, so the
  // server learns that it arrived (else it would start handshakes itself).
  if (unansweredRx_ && now - *unansweredRx_ >= keepaliveTimeout) a.keepalive = true;
  return a;
}

}  // namespace orvik::wg
