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
  {
    std::lock_guard lk(mu_);
    // A failover in progress takes the choice at its next round; idle, the next connect does.
    if (conn_ != connState::connected || !cfg_ || !region_ || linkID.empty() || region_->LinkID == linkID) return;
    auto it = std::find_if(cfg_->Regions.begin(), cfg_->Regions.end(), [&](const Region& r) { return r.LinkID == linkID; });
    if (it == cfg_->Regions.end()) return;
    target = *it;
    c = *cfg_;
    g = gen_.currentNumber();
    conn_ = connState::switching;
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
    if (r) return;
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
  std::string live;
  {
    std::lock_guard lk(mu_);
    if (conn_ == connState::connecting) return fail(ConnectInProgress);
    if (!cfg_) return fail(errs::WrongKey);
    c = *cfg_;
    if (connectedLocked() && region_) live = region_->LinkID;
  }
  if (live.empty()) {
    SetProbes(probeAll(c.Regions));
    return {};
  }
  std::vector<Region> others;
  for (const Region& r : c.Regions)
    if (r.LinkID != live) others.push_back(r);
  std::vector<probeResult> results = probeAll(others);
  std::lock_guard lk(mu_);
  if (connectedLocked() && region_ && region_->LinkID == live && tun_) {
    // The live relay's figure is its tunnel's: the last handshake's round trip while it answers.
    probeResult cur;
    static_cast<Region&>(cur) = *region_;
    if (tun_->Up() && tun_->Live()) {
      cur.RTT = tun_->Stats().HandshakeRTT;
    } else {
      cur.Err = kNoAnswer;
    }
    results.push_back(cur);
  }
  mergeProbes(probes_, results);
  return {};
}

}  // namespace orvik::app
