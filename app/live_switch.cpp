// What the player asks of a running connection: another server, and a measurement of the
// others. Both go around the live tunnel: the probes use sockets of their own and never the
// connected relay, since a second handshake with the same key would move the relay's session,
// and its answers, to the probe's socket.
#include <algorithm>

#include "app/core.h"
#include "app/failover.h"
#include "base/errors.h"
#include "base/log.h"
#include "wg/probe.h"
#include "wg/tunnel.h"

namespace orvik::app {

namespace {

// A failover round's probe: a relay that is alive answers within a round trip.
std::vector<probeResult> probeQuickly(const std::vector<Region>& regions) {
  return probeAll(regions, [](Clock::Duration, const wg::Config& tc) { return wg::Probe(kFailoverProbeTimeout, tc); });
}

// Successes first by round trip, failures after them, each group in its order.
void sortBestFirst(std::vector<probeResult>& rs) {
  std::stable_sort(rs.begin(), rs.end(), [](const probeResult& a, const probeResult& b) {
    if (a.Err.empty() != b.Err.empty()) return a.Err.empty();
    return a.Err.empty() && a.RTT < b.RTT;
  });
}

// `fresh` in place of the results for the same links, the others kept.
void mergeProbes(std::vector<probeResult>& into, const std::vector<probeResult>& fresh) {
  std::erase_if(into, [&](const probeResult& p) {
    return std::any_of(fresh.begin(), fresh.end(), [&](const probeResult& f) { return f.LinkID == p.LinkID; });
  });
  into.insert(into.end(), fresh.begin(), fresh.end());
  sortBestFirst(into);
}

}  // namespace

void Core::switchLive(const std::string& linkID) {
  uint64_t g;
  AppConfig c;
  Region target;
  // A hand-picked server takes every flow, as after a connect with that choice: the sessions
  // held beside the connection close, and the next best relays of the last probe are held
  // again as stand-by. One of them that is the chosen server becomes the connection at once
  // (a probe or a second tunnel with its key would disturb it).
  std::vector<heldSession> gone;
  std::shared_ptr<livePinger> oldPinger;
  bool promoted = false;
  {
    std::lock_guard lk(mu_);
    // A failover in progress takes the choice at its next round; idle, the next connect does.
    if (conn_ != connState::connected || !cfg_ || !region_ || linkID.empty() || region_->LinkID == linkID) return;
    auto it = std::find_if(cfg_->Regions.begin(), cfg_->Regions.end(), [&](const Region& r) { return r.LinkID == linkID; });
    if (it == cfg_->Regions.end()) return;
    for (uint8_t p = route::kPathPrimary; p < route::kMaxPaths && !promoted; p++) {
      if (held_[p].id == 0 || held_[p].region.LinkID != linkID || !router_ || !sender_) continue;
      gone.push_back(promoteLocked(p, oldPinger));
      notice_.clear();  // the player's own switch is no news
      promoted = true;
    }
    if (promoted) {
      for (heldSession& s : takeSessionsLocked()) gone.push_back(std::move(s));
    } else {
      target = *it;
      c = *cfg_;
      g = gen_.currentNumber();
      conn_ = connState::switching;
    }
  }
  if (promoted) {
    oldPinger.reset();  // joins its sampling task, which may sit in one echo
    stopSessions(gone);
    log::logf("switched to %s, held beside the connection, as the player chose", linkID);
    reopenSessions("");
    return;
  }
  log::logf("switching to %s as the player chose", target.Exit);
  std::vector<probeResult> results = probeQuickly({target});
  {
    std::lock_guard lk(mu_);
    if (!gen_.current(g)) return;
    mergeProbes(probes_, results);
  }
  if (!results.empty() && results.front().Err.empty()) {
    auto r = switchTo(g, results.front(), c, "");
    if (r) {
      {
        std::lock_guard lk(mu_);
        if (gen_.current(*r)) gone = takeSessionsLocked();
      }
      stopSessions(gone);
      reopenSessions("");
      return;
    }
    log::logf("switch: %v", r.error());
  } else {
    log::logf("switch: %s does not answer; the connection stays where it is", target.Exit);
  }
  bool lost;
  {
    std::lock_guard lk(mu_);
    if (!gen_.current(g) || conn_ != connState::switching) return;
    // The live relay may have gone silent meanwhile; its loss report found a switch running.
    lost = !(tun_ && tun_->Live());
    conn_ = lost ? connState::lost : connState::connected;
  }
  if (lost) tasks_.go([this, g](std::stop_token st) { onRelayLost(g, st); });
}

Result<> Core::ProbeServers() {
  AppConfig c;
  std::vector<std::string> held;  // relays with a tunnel of ours: never probed
  {
    std::lock_guard lk(mu_);
    if (conn_ == connState::connecting) return fail(ConnectInProgress);
    if (!cfg_) return fail(errs::WrongKey);
    c = *cfg_;
    if (connectedLocked() && region_ && tun_) {
      held.push_back(region_->LinkID);
      for (const heldSession& h : held_)
        if (h.id != 0) held.push_back(h.region.LinkID);
    }
  }
  if (held.empty()) {
    SetProbes(probeAll(c.Regions));
    return {};
  }
  auto isHeld = [&](const std::string& link) { return std::find(held.begin(), held.end(), link) != held.end(); };
  std::vector<Region> others;
  for (const Region& r : c.Regions)
    if (!isHeld(r.LinkID)) others.push_back(r);
  std::vector<probeResult> results = probeAll(others);
  std::lock_guard lk(mu_);
  if (!connectedLocked()) return {};  // disconnected meanwhile: these figures are of no use now
  // A relay with a tunnel of ours reads as that tunnel: its last handshake's round trip while it
  // answers, no answer once it is lost; before its first handshake the figure it had stays.
  auto fromTunnel = [&](const Region& r, wg::Tunnel& t) {
    probeResult p;
    static_cast<Region&>(p) = r;
    if (!t.Live()) {
      p.Err = kNoAnswer;
    } else if (t.Up()) {
      p.RTT = t.Stats().HandshakeRTT;
    } else {
      return;
    }
    results.push_back(p);
  };
  if (region_ && tun_) fromTunnel(*region_, *tun_);
  for (const heldSession& h : held_)
    if (h.id != 0 && h.tun) fromTunnel(h.region, *h.tun);
  mergeProbes(probes_, results);
  return {};
}

}  // namespace orvik::app
