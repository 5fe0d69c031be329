// Notices a relay that stopped answering, from what the tunnel sends and receives.
//
// WireGuard's own rule starts a new handshake when data was sent and nothing came back for
// 15 s (keepalive timeout + rekey timeout). A player cannot wait that long, so while traffic
// flows the window is 2 s: a live relay answers a fresh initiation within one round trip.
// Unanswered, the check repeats once a second; after the last one the relay counts as lost until
// anything arrives from it again. So a silent relay sees at most one extra initiation per second.
//
// A flow may be one-way (a game that only reports, a relay with nothing to say): the relay
// answers the check, and still no data comes back. Once a check was answered, the flow counts as
// one-way until data arrives, and the window is WireGuard's own 15 s again: at most one extra
// handshake per 15 s instead of one every 3 s for as long as the flow lasts. A dead relay is
// still found within 5 s on a flow that data comes back on; on a one-way one within 15 s and
// the checks. (The relay's own keepalives, 10 s after our data, keep it quiet altogether.)
//
// Pure state: no I/O, no clock of its own. The tunnel calls it under its mutex with the times of
// its injected clock and acts on what tick() returns.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace orvik::wg {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds livenessWindow = 2s;    // silence while traffic flows
inline constexpr std::chrono::seconds sparseDataWindow = 15s; // WireGuard's rule: 10 s + 5 s
inline constexpr std::chrono::seconds livenessInterval = 1s;  // between the checking initiations
inline constexpr int livenessChecks = 3;                      // unanswered ones before "lost"
// A real ticker wakes a little early or late; a check due at the next tick must not wait for
// the one after because that tick came a few milliseconds short of the interval.
inline constexpr std::chrono::milliseconds tickSlack = 100ms;

class Liveness {
 public:
  enum class Action {
    none,
    initiate,  // send a fresh initiation now
    lost,      // the relay stopped answering: report it (once per silence)
  };

  // A data packet (not a keepalive) went out.
  void dataSent(Clock::Mono now);
  // Something authenticated came from the relay: data, a keepalive or a handshake response.
  void received();
  // Of that, data (not a keepalive, not a handshake): the flow is two-way.
  void dataReceived();
  // The timer's once-a-second look.
  Action tick(Clock::Mono now);
  // What tick(now) would return, without changing anything (so the caller can wait out the
  // initiation spacing before it acts).
  Action peek(Clock::Mono now) const;
  // False from a loss until something arrives again.
  bool live() const { return state_ != state::lost; }
  // A check was answered and no data came back since.
  bool oneWay() const { return oneWay_; }

 private:
  enum class state {
    quiet,     // nothing sent since the last receive
    waiting,   // data sent since then, no answer yet
    checking,  // initiations sent, `checks_` of them so far
    lost,
  };

  state state_ = state::quiet;
  Clock::Mono unanswered_{};  // first data sent since the last receive
  Clock::Mono lastData_{};    // latest data sent
  Clock::Mono lastCheck_{};   // latest checking initiation
  int checks_ = 0;
  bool oneWay_ = false;
};

}  // namespace orvik::wg
