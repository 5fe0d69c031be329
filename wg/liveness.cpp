#include "wg/liveness.h"

namespace orvik::wg {

void Liveness::dataSent(Clock::Mono now) {
  if (state_ == state::quiet) {
    state_ = state::waiting;
    unanswered_ = now;
  }
  lastData_ = now;
}

void Liveness::received() {
  // What answers a check (or ends a loss) proves the relay alive but not that the flow is
  // two-way; data says that (dataReceived), and it follows at once when the flow is.
  if (state_ == state::checking || state_ == state::lost) oneWay_ = true;
  state_ = state::quiet;
  checks_ = 0;
}

void Liveness::dataReceived() {
  received();
  oneWay_ = false;
}

Liveness::Action Liveness::peek(Clock::Mono now) const {
  switch (state_) {
    case state::quiet:
    case state::lost:
      return Action::none;
    case state::waiting: {
      // Traffic flows when data went out within the window, not only once at its start.
      bool flowing = now - lastData_ < livenessWindow && !oneWay_;
      if ((flowing && now - unanswered_ >= livenessWindow) || now - unanswered_ >= sparseDataWindow)
        return Action::initiate;
      return Action::none;
    }
    case state::checking:
      if (now - lastCheck_ < livenessInterval - tickSlack) return Action::none;
      return checks_ < livenessChecks ? Action::initiate : Action::lost;
  }
  return Action::none;
}

Liveness::Action Liveness::tick(Clock::Mono now) {
  Action a = peek(now);
  switch (a) {
    case Action::initiate:
      state_ = state::checking;
      checks_++;
      lastCheck_ = now;
      break;
    case Action::lost:
      state_ = state::lost;
      break;
    case Action::none:
      break;
  }
  return a;
}

}  // namespace orvik::wg
